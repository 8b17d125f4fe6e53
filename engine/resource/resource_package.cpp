/*
 * Turns a list of (type, name) entries into references held in the ResourceManager, and gives
 * those references back later. Entries come from a bundle's contents or from a decoded "package"
 * resource whose entries are added singly. Loading a part queues its entries and closes them with
 * one marker; the part's state and that marker then decide what polling, flushing and unloading
 * may do. The package forwards these calls to its parts in list order, so the order built while
 * opening bundles is also the load order. Entries must be in place before load, and the manager
 * must outlive the package, because destroying a part can still release resources.
 */
#include "resource/resource_package.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"
#include "resource/resource_manager.h"

#include <cstdio>

namespace korvalin {

namespace {

const char* id_text(u64 id) {
    return IdHash64::to_string(IdHash64(id));
}

// Smallest stored entry: type, name and the word count.
constexpr u64 min_package_entry_bytes = 2 * sizeof(u64) + sizeof(u32);

} // namespace

ResourcePackagePart::ResourcePackagePart(Allocator& backing, ResourceManager* manager)
    : allocator_("ResourcePackage", backing), manager_(manager), entries_(allocator_),
      holds_(allocator_) {}

ResourcePackagePart::~ResourcePackagePart() {
    // A part still loading is unloaded too: its bundle may not go while the loader reads it.
    if (waiting() || state_ == PackagePartState::online)
        unload();
    // Freed after unload, which still passes this pointer to release to name the stream slot.
    delete_object(allocator_, bundle_);
}

void ResourcePackagePart::add_resource(const u64* type, const u64* name,
                                       const EntryProperties* properties) {
    PackageEntry entry{};
    entry.type = *type;
    entry.name = *name;
    if (properties)
        entry.properties = *properties;
    entries_.push_back(entry);
}

bool ResourcePackagePart::open_bundle(FileSystem& fs, const char* bundle_path,
                                      const char* stream_path, const Array<u64>* properties,
                                      CorruptBlock on_corrupt) {
    delete_object(allocator_, bundle_);
    bundle_ =
        make_object<Bundle>(allocator_, &fs, bundle_path, stream_path, allocator_, on_corrupt);
    if (!bundle_)
        return false;
    bool opened = bundle_->open(entries_);
    if (properties)
        bundle_->set_property_order(*properties);
    return opened;
}

// Limited to the created state because load sizes holds_ to match entries_ index by index;
// emptying the list later would lose the references still to be released.
void ResourcePackagePart::clear_resources() {
    if (state_ == PackagePartState::created)
        entries_.clear();
}

void ResourcePackagePart::load() {
    if (state_ != PackagePartState::created) {
        log_info("ResourcePackage", "A package part is loaded only once (it is in state %u)",
                 u32(state_));
        return;
    }
    if (!holds_.resize(entries_.size()))
        show_fatal_error("Out of memory for the holds of a package part of %u resources",
                         entries_.size());
    for (u32 i = 0; i < entries_.size(); ++i) {
        const PackageEntry& entry = entries_[i];
        holds_[i] = 0;
        // The type is tested first because queue_load does nothing for an unregistered type, and a
        // hold noted for it would have no reference behind it. A part with a bundle skips the data
        // source query.
        if (manager_->has_type(entry.type) &&
            (bundle_ || manager_->data_source_has(entry.type, entry.name))) {
            manager_->queue_load(&entry.type, &entry.name, bundle_, &entry.properties);
            // Noted when queued, although the reference is taken at completion; unload clears it
            // again if the request is cancelled in between.
            holds_[i] = 1;
        } else {
            log_info("ResourcePackage", "Failed loading %s named %s", id_text(entry.type),
                     id_text(entry.name));
        }
    }
    // Closes the group even when nothing was queued, so an empty part passes through the same
    // states as a full one.
    marker_ = manager_->marker();
    state_ = PackagePartState::loading;
}

bool ResourcePackagePart::has_loaded() {
    if (state_ == PackagePartState::loaded || state_ == PackagePartState::online)
        return true;
    if (state_ != PackagePartState::loading)
        return false;
    manager_->poll();
    // A marker is done when its id is below the completed count: marker 3 is done once the count
    // reaches 4. The poll above lets that count advance without blocking.
    if (!manager_->marker_done(marker_))
        return false;
    state_ = PackagePartState::loaded;
    return true;
}

void ResourcePackagePart::wait() {
    if (waiting())
        manager_->wait(marker_);
}

void ResourcePackagePart::bring_online() {
    if (!waiting())
        return;
    // Returns with nothing left to wait for after a package flush, but gives a direct caller the
    // same guarantee before online runs and the bundle closes.
    manager_->wait(marker_);
    for (const PackageEntry& entry : entries_)
        manager_->online(entry.type, entry.name);
    state_ = PackagePartState::online;
    // Everything is loaded: the bundle's data is no longer needed.
    if (bundle_)
        bundle_->close();
}

// Cancels what it can, waits for the rest, then releases the holds that remain. A request too late
// to cancel still completes and takes its reference, so releasing before the wait would miss it.
void ResourcePackagePart::unload() {
    if (waiting()) {
        for (u32 i = 0; i < entries_.size(); ++i) {
            const PackageEntry& entry = entries_[i];
            // A request stopped before it took its reference leaves nothing to release.
            if (holds_[i] && manager_->cancel(entry.type, entry.name, marker_))
                holds_[i] = 0;
        }
        manager_->wait(marker_);
        // Set without calling online on the resources, just to let the release step below accept
        // the part.
        state_ = PackagePartState::online;
        if (bundle_)
            bundle_->close();
    }
    if (state_ != PackagePartState::online)
        return;
    // Holds are per entry, so a resource listed twice took two references and gives back two.
    for (u32 i = 0; i < entries_.size(); ++i) {
        if (holds_[i])
            manager_->release(entries_[i].type, entries_[i].name, bundle_);
        holds_[i] = 0;
    }
    state_ = PackagePartState::unloaded;
}

u64 ResourcePackagePart::size_in_bytes() const {
    return bundle_ ? bundle_->size() : 1;
}

u64 ResourcePackagePart::loaded_bytes() {
    if (bundle_)
        return bundle_->bytes_read();
    if (state_ == PackagePartState::loaded || state_ == PackagePartState::online)
        return 1;
    // Reads the marker without polling, so progress shows here only after something else has
    // polled or waited on the manager.
    return state_ == PackagePartState::loading && manager_->marker_done(marker_) ? 1 : 0;
}

ResourcePackage::ResourcePackage(Allocator& backing, ResourceManager* manager)
    : allocator_("ResourcePackage", backing), manager_(manager), parts_(backing) {}

ResourcePackage::~ResourcePackage() {
    for (ResourcePackagePart* part : parts_)
        delete_object(allocator_, part);
}

ResourcePackagePart* ResourcePackage::add_part(bool first) {
    ResourcePackagePart* part = make_object<ResourcePackagePart>(allocator_, allocator_, manager_);
    if (!part)
        return nullptr;
    // The list's growth is judged by its size, since neither insert nor push_back gives a result
    // that is checked here.
    u32 before = parts_.size();
    if (first)
        parts_.insert(parts_.begin(), part);
    else
        parts_.push_back(part);
    if (parts_.size() == before) {
        // A part the list could not take would never be freed.
        delete_object(allocator_, part);
        return nullptr;
    }
    return part;
}

ResourcePackagePart* ResourcePackage::new_part() {
    return add_part(false);
}

// For name 0xab the base is "00000000000000ab" and its first patch "00000000000000ab.patch_0",
// each with a ".stream" companion. A returned name comes from a part's bundle, so use it before
// the package is destroyed.
const char* ResourcePackage::open_bundles(FileSystem& fs, const u64* name,
                                          const Array<u64>* properties, PackageOpenHook* hook) {
    char bundle_path[32];
    char stream_path[48];
    std::snprintf(bundle_path, sizeof bundle_path, "%016llx", (unsigned long long)*name);
    std::snprintf(stream_path, sizeof stream_path, "%s.stream", bundle_path);
    // Separates a base that is absent, which is allowed, from one that is present but fails to
    // open.
    bool base_exists = fs.exists(bundle_path);
    if (ResourcePackagePart* part = add_part(false)) {
        if (!part->open_bundle(fs, bundle_path, stream_path, properties) && base_exists &&
            part->bundle())
            return part->bundle()->name();
    }
    for (i32 n = 0;; ++n) {
        char patch_path[64];
        char patch_stream_path[80];
        std::snprintf(patch_path, sizeof patch_path, "%s.patch_%i", bundle_path, n);
        std::snprintf(patch_stream_path, sizeof patch_stream_path, "%s.stream", patch_path);
        if (!fs.exists(patch_path))
            break;
        // Inserting at the front turns patches 0, 1, 2 into the order 2, 1, 0, base.
        ResourcePackagePart* part = add_part(true);
        if (!part)
            break;
        // A patch left unread would have the game run what it replaces as if nothing were wrong.
        if (!part->open_bundle(fs, patch_path, patch_stream_path, properties) && part->bundle())
            return part->bundle()->name();
    }
    // The hook gets the list itself, so parts it adds or reorders are what load will walk.
    if (hook)
        hook->bundles_opened(name, properties, this, parts_);
    return nullptr;
}

void ResourcePackage::load() {
    // Each part closes its own marker, so a later part's requests wait in the manager until the
    // earlier part's group has come back.
    for (ResourcePackagePart* part : parts_)
        part->load();
}

void ResourcePackage::unload() {
    for (ResourcePackagePart* part : parts_)
        part->unload();
}

bool ResourcePackage::has_loaded() {
    for (ResourcePackagePart* part : parts_) {
        if (!part->has_loaded())
            return false;
    }
    return true;
}

void ResourcePackage::flush() {
    // Waiting for all parts first means an online callback, which receives the manager, can look
    // up resources from another part of the package.
    for (ResourcePackagePart* part : parts_)
        part->wait();
    for (ResourcePackagePart* part : parts_)
        part->bring_online();
}

u64 ResourcePackage::size_in_bytes() const {
    u64 total = 0;
    for (const ResourcePackagePart* part : parts_)
        total += part->size_in_bytes();
    return total;
}

// Parts without a bundle count as 1 each, so three of them with two loaded report 2 of 3.
u64 ResourcePackage::loaded_bytes() {
    u64 total = 0;
    for (ResourcePackagePart* part : parts_)
        total += part->loaded_bytes();
    return total;
}

void* load_package_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                            RenderResourceContext*, const EntryProperties*) {
    PackageResource* resource = make_object<PackageResource>(allocator, allocator);
    if (!resource)
        return nullptr;
    u32 count = archive.read_u32();
    // An entry takes at least 20 bytes (8 + 8 + 4), so a damaged count is refused before the list
    // is sized from it.
    bool ok = archive.fits(count, min_package_entry_bytes);
    if (ok) {
        resource->entries.resize(count);
        ok = resource->entries.size() == count;
    }
    for (u32 i = 0; ok && i < count; ++i) {
        PackageEntry& entry = resource->entries[i];
        entry = PackageEntry{};
        entry.type = archive.read_value<u64>();
        entry.name = archive.read_value<u64>();
        u32 words = archive.read_u32();
        // Checked before the words are read, because they go into a fixed array inside the entry.
        if (words > 12) {
            log_info("ResourcePackage", "Package %s: entry %u has %u property words (at most 12)",
                     id_text(*name), i, words);
            ok = false;
            break;
        }
        entry.properties.count = words;
        archive.read_values(entry.properties.words, words);
        ok = !archive.failed();
    }
    if (ok)
        resource->flag = archive.read_value<u8>();
    // The archive is asked again because the loop does not cover the flag byte, nor the count
    // itself when it reads as zero.
    if (!ok || archive.failed()) {
        log_info("ResourcePackage", "Package %s is damaged: its entry list cannot be read",
                 id_text(*name));
        delete_object(allocator, resource);
        return nullptr;
    }
    return resource;
}

// Needed because the resource owns an array: with no unload callback the manager would just free
// the data through the allocator.
void unload_package_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<PackageResource*>(data));
}

} // namespace korvalin

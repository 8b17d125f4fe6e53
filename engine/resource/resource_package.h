// ResourcePackage: the unit in which the game asks for resources, a named list of (type, name)
// pairs loaded, flushed and unloaded as one. A package is made of parts: from bundles, one part
// per bundle file (the newest patch first, the base bundle last); from the unpacked data
// directory, one part filled from the compiled "package" resource. Each part queues its
// resources in the ResourceManager, closes its load with a marker, and later brings them online
// and releases them.
//
// Ownership: the application (or the mod manager) creates packages and destroys them when the
// script lets go. A package owns its parts through its "ResourcePackage" proxy; a part owns its
// bundle and its entry list through a proxy of the same name.
//
// Threads: main thread only; a part's bundle is read by the loader thread through the requests
// that name it, so a part closes or frees its bundle only once its marker has come back.
//
// Part states: new -> load -> loading -> (marker back) loaded -> flush -> online -> unload ->
// unloaded. A part releases exactly the references its own load took: unload of a part that is
// new or already unloaded does nothing; unload of a loading part cancels what is still queued and
// waits for its marker; a part destroyed while loading is unloaded that way first. Loading a part
// that is not new logs and does nothing.
//
// Failure: an entry that neither the part's bundle nor the data source can provide is logged
// ("Failed loading %s named %s") and left out; a bundle that cannot be opened gives a part with
// no entries; a damaged "package" resource loads as no data.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_archive.h"
#include "foundation/memory/proxy_allocator.h"
#include "resource/compressed_input_stream.h"
#include "resource/file_system.h"
#include "resource/package_entry.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Bundle;
class RenderResourceContext;
class ResourceManager;
class ResourcePackage;
class ResourcePackagePart;

// Told once the bundles of a package are open, with the parts in load order.
class PackageOpenHook {
public:
    virtual ~PackageOpenHook() = default;
    virtual void bundles_opened(const u64* name, const Array<u64>* properties,
                                ResourcePackage* package, Array<ResourcePackagePart*>& parts) = 0;
};

enum class PackagePartState : u32 {
    created = 0,
    loading = 1,
    loaded = 2,
    online = 3,
    unloaded = 4,
};

class ResourcePackagePart {
public:
    ResourcePackagePart(Allocator& backing, ResourceManager* manager);
    ~ResourcePackagePart();
    ResourcePackagePart(const ResourcePackagePart&) = delete;
    ResourcePackagePart& operator=(const ResourcePackagePart&) = delete;

    // properties may be null (none).
    void add_resource(const u64* type, const u64* name, const EntryProperties* properties);
    // Opens the part's bundle and appends every resource it holds; properties (most preferred
    // first) may be null. False, with nothing appended, when the bundle cannot be opened.
    // on_corrupt: what a corrupt block of the bundle does (resource/bundle.h).
    bool open_bundle(FileSystem& fs, const char* bundle_path, const char* stream_path,
                     const Array<u64>* properties, CorruptBlock on_corrupt = CorruptBlock::fatal);
    // Drops the entries listed so far, for a part that takes only some of its bundle's
    // resources; nothing once the part is loaded.
    void clear_resources();

    void load();
    // Polls the manager; true once the part's marker has come back.
    bool has_loaded();
    // The first half of a package's flush: blocks until the part's marker has come back.
    void wait();
    // The second half: brings every resource online and closes the bundle.
    void bring_online();
    void unload();

    // The bundle's size, or 1 without a bundle.
    u64 size_in_bytes() const;
    // The bundle's bytes read, or without a bundle 1 once loaded and 0 before.
    u64 loaded_bytes();

    PackagePartState state() const { return state_; }
    // The marker that closes the part's load; ~0u before load.
    u32 marker() const { return marker_; }
    const Array<PackageEntry>& entries() const { return entries_; }
    Bundle* bundle() const { return bundle_; }

private:
    bool waiting() const {
        return state_ == PackagePartState::loading || state_ == PackagePartState::loaded;
    }

    ProxyAllocator allocator_;
    ResourceManager* manager_;
    PackagePartState state_ = PackagePartState::created;
    u32 marker_ = ~0u;
    Array<PackageEntry> entries_;
    Bundle* bundle_ = nullptr;
    // One per entry: 1 while the part holds (or will hold) a reference to it.
    PodArray<u8> holds_;
};

class ResourcePackage {
public:
    ResourcePackage(Allocator& backing, ResourceManager* manager);
    ~ResourcePackage();
    ResourcePackage(const ResourcePackage&) = delete;
    ResourcePackage& operator=(const ResourcePackage&) = delete;

    // A new empty part appended to the parts; null when there is no memory for it.
    ResourcePackagePart* new_part();
    // The bundle named by the name id ("%016llx", with ".stream" for its companion) and every
    // patch after it (".patch_0", ".patch_1", ... until one is absent), newest patch first; then
    // the hook, which may be null. A bundle file that exists but cannot be read stops it: the
    // result is that file's name (the hook is not called), which callers treat as damaged data;
    // null when every bundle there is opened. A base bundle that is absent leaves its part empty.
    const char* open_bundles(FileSystem& fs, const u64* name, const Array<u64>* properties,
                             PackageOpenHook* hook);

    void load();
    void unload();
    bool has_loaded();
    // Blocks until every part has loaded, then brings them online part by part.
    void flush();
    u64 size_in_bytes() const;
    u64 loaded_bytes();

    Array<ResourcePackagePart*>& parts() { return parts_; }

    // The IdHash64 of the name the package was asked for by, for messages; 0 for none.
    u64 name = 0;

private:
    // A new part listed first or last; null, with nothing kept, when either allocation fails.
    ResourcePackagePart* add_part(bool first);

    ProxyAllocator allocator_;
    ResourceManager* manager_;
    Array<ResourcePackagePart*> parts_;
};

// The loaded "package" resource: its entries and the flag byte stored after them.
struct PackageResource {
    explicit PackageResource(Allocator& allocator) : entries(allocator) {}
    Array<PackageEntry> entries;
    u8 flag = 1;
};

template <> struct ResourceTypeOf<PackageResource> {
    static constexpr const char* name = "package";
};

// The "package" type's callbacks. The data: u32 count, count entries {u64 type, u64 name, u32 n,
// n u32 property words (n at most 12)}, one flag byte; byte-swapped as the archive says.
void* load_package_resource(void* user, const u64* name, InputArchive& archive,
                            Allocator& allocator, RenderResourceContext* context,
                            const EntryProperties* properties);
void unload_package_resource(void* user, void* data, Allocator& allocator,
                             RenderResourceContext* context);

} // namespace korvalin

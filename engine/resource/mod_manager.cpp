/*
 * Finds the mods in a folder and builds resource packages from them and the game's bundles.
 * start_scan posts a ModScanCommand, whose execute fills its own lists on the command thread;
 * update, on the main thread, lets the command complete, and scan_finished swaps those lists into
 * the manager. Until then scanning_ makes mod_count 0, which also turns away every index given to
 * mod_info and resource_package. A package gets one part in data mode, or in bundle mode the mod's
 * part and those of greedily chosen game bundles, and stays in handed_out_ until released.
 */
#include "resource/mod_manager.h"

#include "foundation/containers/hash_set.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"
#include "foundation/text/string_helpers.h"
#include "foundation/threads/command_thread.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/resource_package.h"

namespace korvalin {

namespace {

enum class ModMode : u32 { data = 0, bundles = 1 };

const char* id_text(u64 id) {
    return IdHash64::to_string(IdHash64(id));
}

// A plain value that does not free list: the ModRecord holding it owns the list, and
// destroy_record deletes it.
struct ModPackage {
    u64 name;
    PackageResource* list;
};

// Delete one only through destroy_record, since its own destructor leaves the package lists
// behind.
struct ModRecord {
    explicit ModRecord(Allocator& allocator)
        : path(allocator), resources(allocator), info(allocator), packages(allocator) {}
    String path; // the file name inside the mods folder
    Array<PackageEntry> resources;
    PodArray<u8> info; // the whole "mod" resource
    Array<ModPackage> packages;
};

// One of the game's own bundles and what it holds.
struct BundleIndex {
    explicit BundleIndex(Allocator& allocator) : path(allocator), resources(allocator) {}
    String path;
    Array<PackageEntry> resources;
};

struct ResourceKey {
    u64 type;
    u64 name;
    friend bool operator==(const ResourceKey& a, const ResourceKey& b) {
        return a.type == b.type && a.name == b.name;
    }
};

using ResourceSet = HashSet<ResourceKey, XorHalvesHash>;

void destroy_record(Allocator& allocator, ModRecord* record) {
    for (ModPackage& package : record->packages)
        delete_object(allocator, package.list);
    delete_object(allocator, record);
}

void destroy_all(Allocator& allocator, Array<ModRecord*>& mods) {
    for (ModRecord* record : mods)
        destroy_record(allocator, record);
    mods.clear();
}

void destroy_all(Allocator& allocator, Array<BundleIndex*>& bundles) {
    for (BundleIndex* index : bundles)
        delete_object(allocator, index);
    bundles.clear();
}

// The game's bundles are named by the id of their package: exactly 16 lower-case hexadecimal
// digits. Patches, companions and anything else in the folder are not indexed.
bool is_game_bundle_name(const String& name) {
    // Checking the length first also keeps the index below inside the text.
    if (name.length() != 16)
        return false;
    for (u32 i = 0; i < 16; ++i) {
        char c = name.c_str()[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// What one scan finds; the scan's command owns it until the manager takes it over.
struct ScanResult {
    explicit ScanResult(Allocator& allocator) : mods(allocator), bundles(allocator) {}
    Array<ModRecord*> mods;
    Array<BundleIndex*> bundles;
};

class ModManagerImpl;

// Carries one scan across the two threads: execute fills result_ without touching the manager's
// lists, and complete hands it over on the main thread, so the lists need no lock.
class ModScanCommand final : public Command {
public:
    ModScanCommand(ModManagerImpl& owner, bool index_bundles);
    ~ModScanCommand() override;
    void execute() override;
    bool complete() override;

private:
    void index_bundles();
    void read_mods();
    ModRecord* read_mod(const String& path);

    ModManagerImpl& owner_;
    bool index_bundles_;
    ScanResult result_;
};

class ModManagerImpl final : public ModManager {
public:
    ModManagerImpl(ThreadRegistry& registry, const char* directory, ModMode mode)
        : allocator_("mod_manager", default_allocator()), mode_(mode), mods_(allocator_),
          bundles_(allocator_), handed_out_(allocator_),
          commands_(allocator_, registry, 16, "ModManager") {
        String mods = path_join(directory, "mods", allocator_);
        mods_folder_ = make_object<DiskFileSystem>(allocator_, mods.c_str());
        if (mode == ModMode::bundles)
            base_folder_ = make_object<DiskFileSystem>(allocator_, directory);
    }

    ~ModManagerImpl() override {
        // A scan still running reads the folders: it finishes first.
        commands_.stop();
        // A scan command's destructor frees its lists through this manager, so leftover commands
        // must go while the manager's members still stand.
        commands_.clear();
        // Parts of these packages were opened through the two folders, so the packages go before
        // the folders do.
        for (ResourcePackage* package : handed_out_)
            delete_object(allocator_, package);
        handed_out_.clear();
        destroy_all(allocator_, mods_);
        destroy_all(allocator_, bundles_);
        delete_object(allocator_, mods_folder_);
        delete_object(allocator_, base_folder_);
    }

    // base_folder_ is null by design in data mode; only in bundle mode does a null there mean that
    // the constructor ran out of memory.
    bool valid() const { return mods_folder_ && (mode_ == ModMode::data || base_folder_); }

    bool start_scan() override {
        if (scanning_)
            return false;
        // The old mods go before the command is made, so a scan that then fails to start leaves
        // the manager with no mods. ModInfo data taken earlier dies here too.
        destroy_all(allocator_, mods_);
        // The game's bundles are indexed once and kept from scan to scan; only while none has been
        // found does a new scan look for them again.
        bool index = mode_ == ModMode::bundles && bundles_.empty();
        auto* command = make_object<ModScanCommand>(commands_.allocator(), *this, index);
        if (!command)
            return false;
        scanning_ = true;
        if (!commands_.post(command)) {
            log_info("mod_manager", "The mod scan cannot start: the ModManager thread is not "
                                    "running");
            // A refused command was not taken over by the thread, so it is deleted here, on the
            // allocator it was made from.
            delete_object(commands_.allocator(), command);
            scanning_ = false;
        }
        return scanning_;
    }

    // A scan completed inside this call has already cleared scanning_ through scan_finished, so
    // the same call returns false and the new mods can be read at once.
    bool update() override {
        commands_.update();
        return scanning_;
    }

    u32 mod_count() override { return scanning_ ? 0 : mods_.size(); }

    ModInfo mod_info(u32 index) override {
        if (index >= mod_count())
            return {nullptr, 0};
        const PodArray<u8>& info = mods_[index]->info;
        // A description shorter than its 16 reserved bytes has no text.
        if (info.size() < 16)
            return {nullptr, 0};
        // The text points into the record and lasts until the next start_scan. Nothing here ends
        // it with a NUL, so callers go by size: a resource of 20 bytes gives 4 bytes of text, one
        // of 16 gives a size of 0.
        return {reinterpret_cast<const char*>(info.data()) + 16, info.size() - 16};
    }

    ResourcePackage* resource_package(ResourceManager* manager, const Array<u64>* properties,
                                      u32 index, u64 package_name) override {
        if (index >= mod_count())
            return nullptr;
        const ModRecord& mod = *mods_[index];
        const PackageResource* list = nullptr;
        // If the mod offers the same name twice, the first one listed is used.
        for (const ModPackage& offered : mod.packages) {
            if (offered.name == package_name) {
                list = offered.list;
                break;
            }
        }
        if (!list)
            return nullptr;
        auto* package = make_object<ResourcePackage>(allocator_, allocator_, manager);
        if (!package)
            return nullptr;
        // push_back reports no failure itself; an unchanged size means there was no memory. An
        // unlisted package could be neither released nor destroyed with the manager, so it is
        // deleted at once.
        u32 listed = handed_out_.size();
        handed_out_.push_back(package);
        if (handed_out_.size() == listed) {
            delete_object(allocator_, package);
            return nullptr;
        }
        // The unpacked data needs no bundle: one part simply lists every entry of the package.
        if (mode_ == ModMode::data) {
            if (ResourcePackagePart* part = package->new_part()) {
                for (const PackageEntry& entry : list->entries)
                    part->add_resource(&entry.type, &entry.name, &entry.properties);
            }
        } else {
            assemble_from_bundles(*package, mod, *list, properties, package_name);
        }
        return package;
    }

    void release_resource_package(ResourcePackage* package) override {
        for (ResourcePackage*& listed : handed_out_) {
            if (listed == package) {
                // Erasing ends the use of the reference listed, so the delete goes through the
                // parameter, and returning at once keeps the loop off the changed array.
                handed_out_.erase(&listed);
                delete_object(allocator_, package);
                return;
            }
        }
    }

    // Compares addresses only and does not read the package, so the pointer need not lead to a
    // live one.
    bool made(const ResourcePackage* package) override {
        for (const ResourcePackage* listed : handed_out_) {
            if (listed == package)
                return true;
        }
        return false;
    }

    // On the main thread, inside update: the scan's lists become the manager's.
    void scan_finished(ScanResult& result) {
        // start_scan emptied mods_, so the swap leaves the command nothing to free. bundles_ is
        // filled only when empty; otherwise the scan did not index and its list is empty as well.
        mods_.swap(result.mods);
        if (bundles_.empty())
            bundles_.swap(result.bundles);
        scanning_ = false;
    }

    Allocator& allocator() { return allocator_; }
    DiskFileSystem* mods_folder() { return mods_folder_; }
    DiskFileSystem* base_folder() { return base_folder_; }

private:
    // The mod first, then the game bundle that holds most of what is left (the earlier one on a
    // tie), until nothing is left or no bundle holds any of it.
    void assemble_from_bundles(ResourcePackage& package, const ModRecord& mod,
                               const PackageResource& list, const Array<u64>* properties,
                               u64 package_name) {
        // The resources no part holds yet. A resource listed twice in the package is one key here,
        // so it is looked for once.
        ResourceSet remaining(allocator_);
        for (const PackageEntry& entry : list.entries) {
            if (remaining.get_or_insert({entry.type, entry.name}) == hash_no_entry) {
                log_info("mod_manager", "No memory to assemble package %s of mod '%s'",
                         id_text(package_name), mod.path.c_str());
                return;
            }
        }
        // Taking the mod first makes its own copy of a resource win over a game bundle's, because
        // each key taken leaves remaining.
        if (!take_part(package, *mods_folder_, mod.path, mod.resources, remaining, properties))
            return;
        // Counts are taken afresh each round against what is still left. With 5 resources left and
        // bundles holding 2, 3 and 3 of them, the second bundle is taken; the next round counts
        // only the other 2. The chosen bundle holds at least one remaining key, so every round
        // shrinks the set and the loop ends.
        while (!remaining.empty()) {
            const BundleIndex* best = nullptr;
            u32 best_count = 0;
            for (const BundleIndex* bundle : bundles_) {
                u32 count = 0;
                for (const PackageEntry& entry : bundle->resources)
                    count += remaining.find({entry.type, entry.name}) != hash_no_entry;
                // Starting from 0 with a strict comparison leaves best null when no bundle holds
                // anything that is left, which is what ends the search below.
                if (count > best_count) {
                    best = bundle;
                    best_count = count;
                }
            }
            if (!best) {
                // Looking further would find nothing: the package keeps the parts found so far.
                for (const auto& entry : remaining)
                    log_info("mod_manager", "Package %s of mod '%s': %s named %s is in no bundle",
                             id_text(package_name), mod.path.c_str(), id_text(entry.key.type),
                             id_text(entry.key.name));
                return;
            }
            if (!take_part(package, *base_folder_, best->path, best->resources, remaining,
                           properties))
                return;
        }
    }

    // A part over the source's bundle holding, in index order, the resources of the source that
    // are still to be found. False when there was no memory for the part.
    bool take_part(ResourcePackage& package, FileSystem& folder, const String& path,
                   const Array<PackageEntry>& resources, ResourceSet& remaining,
                   const Array<u64>* properties) {
        ResourcePackagePart* part = package.new_part();
        if (!part)
            return false;
        // A mod is the user's data: damage in it makes its resources missing, not the game end.
        CorruptBlock on_corrupt =
            &folder == mods_folder_ ? CorruptBlock::fail : CorruptBlock::fatal;
        part->open_bundle(folder, path.c_str(), "", properties, on_corrupt);
        // From here the part lists only what the loop adds, so it does not offer resources that an
        // earlier part already covers.
        part->clear_resources();
        for (const PackageEntry& entry : resources) {
            ResourceKey key{entry.type, entry.name};
            if (remaining.find(key) == hash_no_entry)
                continue;
            // Erasing the key keeps later sources from adding the resource again, and also a
            // second entry for it in this same source.
            remaining.erase(key);
            part->add_resource(&entry.type, &entry.name, &entry.properties);
        }
        return true;
    }

    // Declared first, so it is built before the members that allocate from it and destroyed after
    // them.
    ProxyAllocator allocator_;
    DiskFileSystem* mods_folder_ = nullptr;
    DiskFileSystem* base_folder_ = nullptr;
    ModMode mode_;
    // A mod's index for callers is its position here; the manager owns the records.
    Array<ModRecord*> mods_;
    Array<BundleIndex*> bundles_;
    // The packages made and not released yet.
    Array<ResourcePackage*> handed_out_;
    // Set by start_scan and cleared by scan_finished, both on the main thread; the command thread
    // does not touch it.
    bool scanning_ = false;
    // Last: its thread is stopped by the destructor before anything it reads goes.
    CommandThread commands_;
};

// The lists use the manager's own allocator, so the records in them can later be swapped into the
// manager and freed there.
ModScanCommand::ModScanCommand(ModManagerImpl& owner, bool index_bundles)
    : owner_(owner), index_bundles_(index_bundles), result_(owner.allocator()) {}

// After a completed scan the lists are empty, their contents having moved to the manager; a scan
// dropped before that frees here what it found.
ModScanCommand::~ModScanCommand() {
    destroy_all(owner_.allocator(), result_.mods);
    destroy_all(owner_.allocator(), result_.bundles);
}

void ModScanCommand::execute() {
    if (index_bundles_)
        index_bundles();
    read_mods();
}

bool ModScanCommand::complete() {
    owner_.scan_finished(result_);
    return true;
}

// Keeps just the name and resource list of each bundle; assemble_from_bundles opens a chosen one
// again by that name. Running out of memory ends the indexing with the bundles listed so far.
void ModScanCommand::index_bundles() {
    Allocator& allocator = owner_.allocator();
    DiskFileSystem& base = *owner_.base_folder();
    if (!base.exists(""))
        return;
    Array<String> names(allocator);
    base.list("", names);
    for (const String& name : names) {
        if (!is_game_bundle_name(name))
            continue;
        auto* index = make_object<BundleIndex>(allocator, allocator);
        if (!index)
            return;
        index->path.assign(name.c_str());
        Bundle bundle(&base, name.c_str(), "", allocator);
        bundle.open(index->resources);
        bundle.close();
        u32 listed = result_.bundles.size();
        result_.bundles.push_back(index);
        if (result_.bundles.size() == listed) {
            delete_object(allocator, index);
            return;
        }
    }
}

// Mods keep the order in which the folder lists them, and a file that read_mod turns down takes no
// index.
void ModScanCommand::read_mods() {
    Allocator& allocator = owner_.allocator();
    DiskFileSystem& folder = *owner_.mods_folder();
    if (!folder.exists(""))
        return;
    Array<String> names(allocator);
    folder.list("", names);
    for (const String& name : names) {
        ModRecord* record = read_mod(name);
        if (!record)
            continue;
        u32 listed = result_.mods.size();
        result_.mods.push_back(record);
        // The record was not listed for want of memory, so nothing else would free it.
        if (result_.mods.size() == listed)
            destroy_record(allocator, record);
    }
}

// Returns a record the caller must free with destroy_record, or null when the file is no usable
// mod; each failing path after the record is made destroys it first.
ModRecord* ModScanCommand::read_mod(const String& path) {
    Allocator& allocator = owner_.allocator();
    // name_size counts the terminating NUL: with room for 31 bytes of name, a name of 31 passes
    // and one of 32 is turned down.
    if (path.length() >= Bundle::name_size) {
        log_info("mod_manager",
                 "The mod '%s' is passed over: its file name is longer than %u bytes", path.c_str(),
                 Bundle::name_size - 1);
        return nullptr;
    }
    auto* record = make_object<ModRecord>(allocator, allocator);
    if (!record)
        return nullptr;
    record->path.assign(path.c_str());
    // With CorruptBlock::fail, damage in a user's file does not end the game but shows up in
    // damaged(), which is checked once the entries are read.
    Bundle bundle(owner_.mods_folder(), path.c_str(), "", allocator, CorruptBlock::fail);
    if (!bundle.open(record->resources)) {
        log_info("mod_manager", "The mod '%s' is passed over: it cannot be read as a bundle",
                 path.c_str());
        destroy_record(allocator, record);
        return nullptr;
    }
    const u64 mod_type = IdHash64("mod").id;
    const u64 package_type = IdHash64("package").id;
    for (const PackageEntry& resource : record->resources) {
        // Other resources are not read here; their entries stay in record->resources, from which a
        // package's first part is later filled.
        if (resource.type != mod_type && resource.type != package_type)
            continue;
        BundleEntry entry = bundle.open_entry(resource.type, resource.name);
        if (entry.missing)
            continue;
        if (resource.type == mod_type) {
            // A later "mod" resource replaces an earlier one.
            u64 size = entry.archive.bytes_left();
            // The size is checked before the cast, which would otherwise cut it to 32 bits. If
            // there is no memory or the read falls short, the description is emptied rather than
            // left half filled, and the mod itself stays.
            if (size > 0xffffffffu || !record->info.resize(u32(size)) ||
                !entry.archive.read(record->info.data(), size))
                record->info.clear();
            continue;
        }
        void* list = load_package_resource(nullptr, &resource.name, entry.archive, allocator,
                                           nullptr, nullptr);
        // A package resource that cannot be loaded costs the mod only that package, unless the
        // bundle turns out to be damaged.
        if (!list)
            continue;
        u32 listed = record->packages.size();
        record->packages.push_back({resource.name, static_cast<PackageResource*>(list)});
        if (record->packages.size() == listed)
            delete_object(allocator, static_cast<PackageResource*>(list));
    }
    // Damage may come to light only while entries are read, so this check follows the loop. It
    // drops the whole mod, with the packages already loaded from it.
    if (bundle.damaged()) {
        log_info("mod_manager", "The mod '%s' is passed over: it is damaged", path.c_str());
        destroy_record(allocator, record);
        return nullptr;
    }
    bundle.close();
    return record;
}

// The manager itself lives on the caller's allocator, while its contents use its own proxy. One
// whose folders could not be made is deleted here, so callers get a working manager or null.
template <class... Args> ModManager* create(Allocator& allocator, Args&&... args) {
    auto* manager = make_object<ModManagerImpl>(allocator, static_cast<Args&&>(args)...);
    if (manager && !manager->valid()) {
        delete_object(allocator, manager);
        return nullptr;
    }
    return manager;
}

} // namespace

ModManager* ModManager::create_for_bundles(Allocator& allocator, ThreadRegistry* registry,
                                           const char* bundle_directory) {
    return registry ? create(allocator, *registry, bundle_directory, ModMode::bundles) : nullptr;
}

ModManager* ModManager::create_for_data(Allocator& allocator, ThreadRegistry* registry,
                                        const char* data_directory) {
    return registry ? create(allocator, *registry, data_directory, ModMode::data) : nullptr;
}

ModManager::~ModManager() = default;

} // namespace korvalin

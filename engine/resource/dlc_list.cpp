/*
 * Finds descriptor files on a worker thread and collects the name pairs they hold for another
 * thread to poll. A scan lists the folder, skips names of the wrong form, parses the remaining
 * files without the lock and takes it just to append an entry. The scanning flag falls under that
 * lock after the last append, so once scan_done returns true for a started scan, results gives its
 * whole list; before that it gives the entries found so far.
 */
#include "resource/dlc_list.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "foundation/threads/thread_registry.h"

namespace korvalin {

namespace {

DlcList* the_instance = nullptr;

// The length test comes first so that the loop can read 16 characters without passing the end.
bool is_descriptor_name(const String& name) {
    if (name.length() != 16)
        return false;
    for (u32 i = 0; i < 16; ++i) {
        char c = name.c_str()[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

DlcList* DlcList::create(ThreadRegistry* registry, const char* directory) {
    if (!registry)
        return nullptr;
    the_instance = make_object<DlcList>(static_allocator(), *registry, directory);
    return the_instance;
}

void DlcList::destroy() {
    delete_object(static_allocator(), the_instance);
    the_instance = nullptr;
}

DlcList* DlcList::instance() {
    return the_instance;
}

DlcList::DlcList(ThreadRegistry& registry, const char* directory)
    : allocator_("dlclist", default_allocator()), registry_(&registry), folder_(directory),
      results_(allocator_) {}

// Joined without the lock, which a running scan still needs to append and to clear its flag; the
// members it uses are destroyed after this body.
DlcList::~DlcList() {
    ThreadRegistry::join(thread_);
}

void DlcList::start_scan() {
    ScopedLock hold(lock_);
    if (scanning_)
        return;
    // The last scan's thread has cleared the flag and is at its very end.
    ThreadRegistry::join(thread_);
    thread_ = os::null_thread_handle;
    results_.clear();
    scanning_ = true;
    u32 id = registry_->create_thread("dlclist", scan_entry, this, 0);
    // The thread is still recorded: it cannot end before it has taken the lock held here.
    thread_ = id ? registry_->thread_handle(id) : os::null_thread_handle;
    // With no thread nothing would clear the flag, and later calls would return early.
    if (!id)
        scanning_ = false;
}

bool DlcList::scan_done() {
    ScopedLock hold(lock_);
    return !scanning_;
}

void DlcList::results(Array<DlcEntry>& out) {
    ScopedLock hold(lock_);
    out.resize(results_.size());
    // Bounded by out's own size, so an out that could not grow is filled as far as it goes.
    for (u32 i = 0; i < out.size(); ++i) {
        out[i].name = results_[i].name;
        out[i].package = results_[i].package;
    }
}

void DlcList::scan_entry(void* data) {
    static_cast<DlcList*>(data)->scan();
}

void DlcList::scan() {
    Array<String> names(allocator_);
    folder_.list("dlc", names);
    for (const String& name : names) {
        if (!is_descriptor_name(name))
            continue;
        String path = path_join("dlc", name.c_str(), allocator_);
        DlcEntry entry(allocator_);
        if (!read_descriptor(path.c_str(), entry))
            continue;
        ScopedLock hold(lock_);
        results_.push_back(entry);
    }
    ScopedLock hold(lock_);
    scanning_ = false;
}

bool DlcList::read_descriptor(const char* path, DlcEntry& entry) {
    FileResult<u64> size = folder_.size(path);
    // A failed size lookup skips the open and carries its error into the one check below.
    FileResult<SharedHandle<InputStream>> file =
        size.error ? FileResult<SharedHandle<InputStream>>{{}, size.error}
                   : folder_.open_input(path, allocator_, false);
    if (file.error) {
        log_info("dlclist", "The DLC descriptor '%s' cannot be read: %s", path, file.error);
        return false;
    }
    // The strings' lengths are checked against what the file holds.
    InputArchive archive(file.value, 0, size.value);
    archive.read_u32();
    if (!archive.read_string(entry.name) || !archive.read_string(entry.package)) {
        log_info("dlclist", "The DLC descriptor '%s' is passed over: it ends inside its fields",
                 path);
        return false;
    }
    return true;
}

} // namespace korvalin

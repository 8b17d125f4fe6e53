// DlcList: which downloadable-content packs are on disk. Each pack is announced by a descriptor
// file in the "dlc" folder of the bundle directory (or of the data directory when the project
// runs unpacked), named by 16 hexadecimal digits of either case and holding a u32 the list passes
// over, then the pack's name and the name of the package with its content, each a u32 length and
// that many bytes, in the machine's byte order. Scripts start a scan through the DLC table, poll
// for its end and read the (name, package) pairs.
//
// One program-wide instance, made by create from the application static allocator during the
// application's start-up and destroyed by destroy at shutdown, both on the main thread; the list
// itself allocates through its "dlclist" proxy over the default allocator.
//
// Threads: a scan runs on its own thread, "dlclist", which appends each entry under the lock and
// clears the scanning flag under it when it ends. start_scan, scan_done and results run on the
// main thread and read under the same lock. Only one scan runs at a time: start_scan while one
// runs does nothing, and the thread of the last scan is joined before the next starts and when
// the list goes.
//
// Failure: without memory create returns null and there is no instance. A missing "dlc" folder
// gives no results; a descriptor that cannot be opened or whose strings run past its end is
// passed over with a log. A scan thread the system refuses leaves the list idle.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "foundation/threads/mutex.h"
#include "platform/os/thread.h"
#include "resource/disk_file_system.h"

namespace korvalin {

class ThreadRegistry;

struct DlcEntry {
    explicit DlcEntry(Allocator& allocator) : name(allocator), package(allocator) {}
    String name;
    String package;
};

class DlcList {
public:
    static DlcList* create(ThreadRegistry* registry, const char* directory);
    // Destroys the instance; nothing when there is none.
    static void destroy();
    static DlcList* instance();

    DlcList(ThreadRegistry& registry, const char* directory);
    // Waits for a scan that still runs.
    ~DlcList();
    DlcList(const DlcList&) = delete;
    DlcList& operator=(const DlcList&) = delete;

    // Empties the results and starts a scan; nothing while one runs.
    void start_scan();
    bool scan_done();
    // Copies the results into out (resized to their count).
    void results(Array<DlcEntry>& out);

private:
    static void scan_entry(void* data);
    void scan();
    bool read_descriptor(const char* path, DlcEntry& entry);

    ProxyAllocator allocator_;
    ThreadRegistry* registry_;
    DiskFileSystem folder_;
    Mutex lock_;
    bool scanning_ = false;
    os::ThreadHandle thread_ = os::null_thread_handle;
    Array<DlcEntry> results_;
};

} // namespace korvalin

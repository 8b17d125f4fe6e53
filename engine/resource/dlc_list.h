// DlcList: which downloadable-content packs are on disk, found by a scan of the "dlc" folder of
// the bundle directory (or of the data directory when the project runs unpacked) that scripts
// start and poll.
//
// One program-wide instance, made by create from the application static allocator during the
// application's start-up and destroyed by destroy at shutdown, both on the main thread. Failure:
// without memory create returns null and there is no instance.
#pragma once

namespace korvalin {

class ThreadRegistry;

// Stands in until the DLC list is built: an instance that exists and never scans.
class DlcList {
public:
    static DlcList* create(ThreadRegistry* registry, const char* directory);
    // Destroys the instance; nothing when there is none.
    static void destroy();
    static DlcList* instance();
};

} // namespace korvalin

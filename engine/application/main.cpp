// The process entry: crash handling and the memory system around the run.
#include "application/crash_dump_folder.h"
#include "application/run_application.h"
#include "foundation/memory/memory_globals.h"
#include "steam/crash_handlers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>

// Sanitizer builds: Mesa's software rasteriser keeps a few blocks per device of the code it
// compiles for draws and never frees them. They are the driver's, not ours: its library stays
// loaded to the end (so that the leak report can name it) and its blocks are not reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n";
}
#endif

int main() {
#if defined(__SANITIZE_ADDRESS__)
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
#endif
    korvalin::install_crash_handlers();
    korvalin::choose_crash_dump_folder();
    korvalin::memory_startup();
    int result = korvalin::run_application();
    korvalin::memory_shutdown();
    korvalin::remove_crash_handlers();
    return result;
}

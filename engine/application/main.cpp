// The process entry: crash handling and the memory system around the run.
#include "application/crash_dump_folder.h"
#include "application/run_application.h"
#include "foundation/memory/memory_globals.h"
#include "steam/crash_handlers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <cstdlib>
#include <dlfcn.h>

// Sanitizer builds: Mesa's software rasteriser keeps a few blocks per device of the code it
// compiles for draws and never frees them, and the validation layer's synchronisation validation
// (which the tests turn on for the programs they start too) keeps state of its own past the
// instance. They are theirs, not ours: their libraries stay loaded to the end (so that the leak
// report can name them) and their blocks are not reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\nleak:libVkLayer_khronos_validation.so\n";
}
#endif

int main() {
#if defined(__SANITIZE_ADDRESS__)
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    if (const char* validation = std::getenv("KORVALIN_VULKAN_VALIDATION");
        validation && *validation == '1')
        dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif
    korvalin::install_crash_handlers();
    korvalin::choose_crash_dump_folder();
    korvalin::memory_startup();
    int result = korvalin::run_application();
    korvalin::memory_shutdown();
    korvalin::remove_crash_handlers();
    return result;
}

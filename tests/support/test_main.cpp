// Every test binary runs inside the engine's allocator set, with the "thread" allocator the
// application makes, as the program does, and headless: SDL's dummy video and audio drivers
// unless the environment names others. (The discovered tests' environment property cannot carry
// two variables, so they are set here.)
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

// Mesa's software rasteriser keeps a few small blocks of what it compiles for a draw past the end
// of its devices. They are the driver's, not ours: its library is kept loaded until the end (so
// that a leak report can name it) and its blocks are not reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n";
}

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    int result = RUN_ALL_TESTS();
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return result;
}

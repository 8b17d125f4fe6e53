// Every test binary runs inside the engine's allocator set, as the program does.
#include "foundation/memory/memory_globals.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    korvalin::memory_startup();
    int result = RUN_ALL_TESTS();
    korvalin::memory_shutdown();
    return result;
}

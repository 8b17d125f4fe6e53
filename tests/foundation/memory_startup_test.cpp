#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/static_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/threads/thread_allocator.h"
#include "platform/os/virtual_memory.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace korvalin {
namespace {

const char* const set_names[] = {
    "page_allocator",
    "system_allocator",
    "slot_allocator",
    "heap_allocator",
    "application_static_allocator",
    "generic_allocator",
    "generic_page",
    "generic_heap",
    "generic_slot",
};

// The test binary's main built the set before any test ran; what came after it is newer.
TEST(MemoryStartup, TheSetIsTheOldestPartOfTheRegistry) {
    Allocator* oldest = memory_globals.registry->head();
    while (oldest->next())
        oldest = oldest->next();
    Allocator* at = oldest;
    for (const char* name : set_names) {
        ASSERT_NE(at, nullptr);
        EXPECT_STREQ(at->name(), name);
        at = at->prev();
    }
    EXPECT_EQ(&default_allocator(), memory_globals.generic_allocator);
    EXPECT_EQ(&static_allocator(), memory_globals.static_allocator);
    EXPECT_EQ(memory_globals.bootstrap_heap->name(), nullptr);
    EXPECT_TRUE(memory_globals.bootstrap_heap->contains(memory_globals.registry));
    EXPECT_TRUE(memory_globals.bootstrap_heap->contains(memory_globals.generic_allocator));
}

bool all_globals_null() {
    const MemoryGlobals& g = memory_globals;
    return !g.bootstrap_heap && !g.registry && !g.page_allocator && !g.system_allocator &&
           !g.slot_allocator && !g.heap_allocator && !g.static_allocator && !g.generic_allocator &&
           !g.default_allocator;
}

// The spare chunk a scope leaves in the calling thread's pool.
const void* scratch_chunk() {
    {
        ScopedTempAllocator temp(thread_temp_pool());
        temp.allocate(5000, 8);
    }
    return thread_temp_pool()->spare_chunks()[0].base;
}

// A whole cycle, run in a child process: teardown of the running set, a fresh start-up whose
// registry is printed, temporary memory on this thread and on one that has ended, and teardown,
// which must free both pools. Each check prints its verdict for the parent to match.
void run_cycle() {
    destroy_thread_allocator();
    memory_shutdown();
    std::fprintf(stderr, "down:%s\n", all_globals_null() ? "null" : "set");

    memory_startup();
    std::string names;
    for (Allocator* at = memory_globals.registry->head(); at; at = at->next())
        names += std::string(at->name()) + " ";
    std::fprintf(stderr, "registry:%s\n", names.c_str());

    const void* ended_thread_chunk = nullptr;
    std::thread([&ended_thread_chunk] { ended_thread_chunk = scratch_chunk(); }).join();
    const void* main_chunk = scratch_chunk();
    u64 in_use = default_allocator().total_allocated();

    release_thread_temp_pools();
    bool pools_freed = default_allocator().total_allocated() < in_use;
    bool chunks_back = os::region_size(ended_thread_chunk) == 0 && os::region_size(main_chunk) == 0;
    bool pointer_cleared = thread_temp_pool() == nullptr;
    std::fprintf(stderr, "pools:%s chunks:%s pointer:%s\n", pools_freed ? "freed" : "kept",
                 chunks_back ? "back" : "kept", pointer_cleared ? "cleared" : "stale");

    memory_shutdown();
    std::fprintf(stderr, "end:%s\n", all_globals_null() ? "null" : "set");
    std::_Exit(0);
}

TEST(MemoryStartupDeathTest, StartUpAndTeardownInAChildProcess) {
    EXPECT_EXIT(run_cycle(), testing::ExitedWithCode(0),
                "down:null\n"
                "registry:generic_slot generic_heap generic_page generic_allocator "
                "application_static_allocator heap_allocator slot_allocator system_allocator "
                "page_allocator \n"
                "pools:freed chunks:back pointer:cleared\n"
                "end:null");
}

} // namespace
} // namespace korvalin

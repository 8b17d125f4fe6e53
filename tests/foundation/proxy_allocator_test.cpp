/*
 * Tests the allocators that wrap another one. ProxyAllocator passes calls to its backing, takes a
 * lock only when the backing says it is not thread-safe, and reports the backing's total as its
 * own. CountingProxyAllocator keeps a count of the bytes that went through it, raises small
 * alignments and names its backing as a layer below. TestAllocator and WatchedAllocator stand
 * underneath to show which calls arrive and whether they overlap. The last test covers the shared
 * thread allocator and proxies created on the heap.
 */
#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/static_allocator.h"
#include "foundation/threads/thread_allocator.h"
#include "tests/support/test_allocator.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// Forwards to the default allocator, remembers the last alignment asked for, and notices when two
// threads are inside it at once.
class WatchedAllocator final : public Allocator {
public:
    // The flag is only the answer is_thread_safe gives; the class takes no lock whatever its
    // value, so any serialising has to come from the proxy above.
    explicit WatchedAllocator(bool thread_safe) : Allocator(nullptr), thread_safe_(thread_safe) {}

    AllocResult allocate(u64 size, u32 alignment) override {
        enter();
        last_alignment = alignment;
        AllocResult result = default_allocator().allocate(size, alignment);
        leave();
        return result;
    }
    u64 deallocate(void* pointer) override {
        enter();
        u64 size = default_allocator().deallocate(pointer);
        leave();
        return size;
    }
    u64 allocated_size(void* pointer) override {
        return default_allocator().allocated_size(pointer);
    }
    bool is_thread_safe() const override { return thread_safe_; }
    // A fixed figure unrelated to real use, so a proxy that returns it must have asked its
    // backing.
    u64 total_allocated() override { return 12345; }

    u32 last_alignment = 0;
    std::atomic<bool> overlapped{false};

private:
    void enter() {
        // exchange returns the old value, so true means another thread has entered and not yet
        // left. overlapped is never reset, so a single collision is remembered.
        if (inside_.exchange(true))
            overlapped = true;
        // Yielding while marked as inside stretches each call, which gives unserialised threads a
        // real chance to collide.
        for (int spin = 0; spin < 50; ++spin)
            std::this_thread::yield();
    }
    void leave() { inside_ = false; }

    bool thread_safe_;
    std::atomic<bool> inside_{false};
};

TEST(ProxyAllocator, LocksOnlyOverABackingThatIsNotThreadSafe) {
    ScopedTempAllocator temp(thread_temp_pool());
    TestAllocator unsafe;
    ProxyAllocator over_default("over_default", default_allocator());
    ProxyAllocator over_temp("over_temp", temp);
    ProxyAllocator over_unsafe("over_unsafe", unsafe);
    ProxyAllocator over_proxy("over_proxy", over_default);
    EXPECT_FALSE(over_default.locking());
    EXPECT_TRUE(over_default.is_thread_safe());
    // Locking and thread safety are separate answers: the lock covers calls made through this
    // proxy, while other code can still reach temp directly.
    EXPECT_TRUE(over_temp.locking());
    EXPECT_FALSE(over_temp.is_thread_safe()); // it answers for its backing
    EXPECT_TRUE(over_unsafe.locking());
    // The inner proxy reports the default allocator's thread safety, so stacking proxies adds no
    // second lock.
    EXPECT_FALSE(over_proxy.locking());
}

TEST(ProxyAllocator, SerialisesCallsIntoAnUnsafeBacking) {
    WatchedAllocator backing(false);
    ProxyAllocator proxy("serialised", backing);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&proxy] {
            // Each block is freed at once, so allocate and deallocate from four threads mix and
            // both paths must share one lock.
            for (int i = 0; i < 200; ++i)
                proxy.deallocate(proxy.allocate(16 + i, 8).pointer);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(backing.overlapped);
}

TEST(ProxyAllocator, ForwardsEverythingAndCountsNothing) {
    TestAllocator backing;
    ProxyAllocator proxy("forwarding", backing);
    // An empty request and a null pointer are answered by the proxy itself; the backing's call
    // counters stay at 0.
    EXPECT_EQ(proxy.allocate(0, 8).pointer, nullptr);
    EXPECT_EQ(backing.allocations, 0u);
    EXPECT_EQ(proxy.deallocate(nullptr), 0u);
    EXPECT_EQ(backing.deallocations, 0u);

    AllocResult block = proxy.allocate(100, 8);
    ASSERT_NE(block.pointer, nullptr);
    EXPECT_EQ(block.size, 100u);
    EXPECT_EQ(proxy.total_allocated(), 100u);
    EXPECT_EQ(proxy.allocated_size(block.pointer), 100u);
    EXPECT_EQ(proxy.deallocate(block.pointer), 100u);

    // A proxy names itself, not a layer: it hands the question on.
    Array<Allocator*> below(default_allocator());
    proxy.backing_allocators(below);
    EXPECT_EQ(below.size(), 0u);

    // The total is the backing's own figure, whatever passed through the proxy.
    WatchedAllocator watched(true);
    // Nothing was allocated through this proxy, so a count of its own would give 0.
    EXPECT_EQ(ProxyAllocator("watched", watched).total_allocated(), 12345u);
}

TEST(CountingProxyAllocator, RaisesAlignmentAndCountsOutstandingBytes) {
    WatchedAllocator backing(false);
    // The third argument is the least alignment and the last is the thread safety it reports,
    // which holds here even though the backing reports false. A request for 4 is raised to 8,
    // while 16 passes unchanged.
    CountingProxyAllocator counting("vorbis_ping_pong_stream_file_buffer", backing, 8, true);
    EXPECT_TRUE(counting.is_thread_safe());
    AllocResult small = counting.allocate(100, 4);
    EXPECT_EQ(backing.last_alignment, 8u);
    AllocResult wide = counting.allocate(3000, 16);
    EXPECT_EQ(backing.last_alignment, 16u);
    // The count adds up the sizes the backing returned, which may exceed the 100 and 3000 asked
    // for. Freeing subtracts the same sizes, so it ends at exactly 0.
    EXPECT_EQ(counting.total_allocated(), small.size + wide.size);
    EXPECT_EQ(counting.allocate(0, 4).pointer, nullptr);
    EXPECT_EQ(counting.deallocate(small.pointer), small.size);
    EXPECT_EQ(counting.deallocate(wide.pointer), wide.size);
    EXPECT_EQ(counting.total_allocated(), 0u);

    Array<Allocator*> below(default_allocator());
    counting.backing_allocators(below);
    // Unlike the plain proxy, this one lists its backing, and only the one directly below it.
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0], &backing);
    EXPECT_FALSE(CountingProxyAllocator(nullptr, backing, 8, false).is_thread_safe());
}

TEST(ThreadAllocator, IsANamedProxyOverTheDefaultAllocatorInTheArena) {
    Allocator& thread = thread_allocator();
    EXPECT_STREQ(thread.name(), "thread");
    EXPECT_TRUE(thread.is_thread_safe());
    // The cast is unchecked and holds only while thread_allocator() really is a ProxyAllocator.
    EXPECT_EQ(&static_cast<ProxyAllocator&>(thread).backing(), &default_allocator());
    // The static allocator knows the proxy's address and size, so the object itself lives in that
    // arena.
    EXPECT_EQ(static_allocator().allocated_size(&thread), sizeof(ProxyAllocator));

    ProxyAllocator* made = make_proxy_allocator(default_allocator(), "made");
    ASSERT_NE(made, nullptr);
    // New allocators join the registry at its head, so the proxy just made must be found there.
    EXPECT_EQ(memory_globals.registry->head(), made);
    // Must go back to the allocator that supplied the object's memory.
    delete_object(default_allocator(), made);
    TestAllocator full;
    // With its backing refusing memory there is no room for the proxy object itself, so the caller
    // gets null and has to check for it.
    full.fail = true;
    EXPECT_EQ(make_proxy_allocator(full, "none"), nullptr);
}

} // namespace
} // namespace korvalin

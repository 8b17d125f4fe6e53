#include "foundation/threads/short_lock.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// Threads that outnumber the cores spin, sleep and wake on one lock; a plain counter it guards
// loses no increment.
TEST(ShortLock, ExcludesEveryOtherThread) {
    ShortLock lock;
    u64 counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ShortLockHold hold(lock);
                ++counter;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 12u * 20000);
}

TEST(ShortLock, TryLockFailsWhileHeld) {
    ShortLock lock;
    ASSERT_TRUE(lock.try_lock());
    std::thread other([&lock] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

} // namespace
} // namespace korvalin

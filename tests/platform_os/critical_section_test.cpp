#include "platform/os/critical_section.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvalin::os {
namespace {

// Threads that add under the lock, re-entering it once each time, lose no addition: with no
// spin every contended enter sleeps in the kernel, with the default spin most are won spinning.
TEST(CriticalSection, ContendedThreadsLoseNoUpdate) {
    for (uint32_t spin : {0u, 4000u}) {
        SCOPED_TRACE(spin);
        CriticalSection section;
        initialize_critical_section(section, spin);
        constexpr int thread_count = 4, rounds = 20000;
        long total = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    enter_critical_section(section);
                    enter_critical_section(section);
                    ++total;
                    leave_critical_section(section);
                    leave_critical_section(section);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(total, long(thread_count) * rounds);
        delete_critical_section(section);
    }
}

TEST(CriticalSection, TryEnterFailsOnlyForOtherThreadsWhileHeld) {
    CriticalSection section;
    initialize_critical_section(section, 0);
    enter_critical_section(section);
    EXPECT_TRUE(try_enter_critical_section(section));
    bool other = true;
    std::thread([&] { other = try_enter_critical_section(section); }).join();
    EXPECT_FALSE(other);
    leave_critical_section(section);
    // Still held once: the owner's first enter.
    std::thread([&] { other = try_enter_critical_section(section); }).join();
    EXPECT_FALSE(other);
    leave_critical_section(section);
    std::thread([&] {
        other = try_enter_critical_section(section);
        leave_critical_section(section);
    }).join();
    EXPECT_TRUE(other);
    delete_critical_section(section);
}

} // namespace
} // namespace korvalin::os

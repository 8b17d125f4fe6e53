/*
 * Checks the counting semaphore: its maximum, its time-outs and the hand-over of units between two
 * threads.
 */
#include "platform/os/semaphore.h"
#include "platform/os/thread.h"

#include <gtest/gtest.h>

namespace korvalin::os {
namespace {

TEST(OsSemaphore, CountsUpToItsMaximum) {
    SemaphoreObject semaphore;
    // Starts at 1 with a maximum of 2, so one release fits and two waits empty it.
    create_semaphore(semaphore, 1, 2);
    EXPECT_TRUE(release_semaphore(semaphore, 1));
    EXPECT_FALSE(release_semaphore(semaphore, 1)); // past the maximum: unchanged
    EXPECT_TRUE(wait_semaphore(semaphore, 0));
    EXPECT_TRUE(wait_semaphore(semaphore, 0));
    EXPECT_FALSE(wait_semaphore(semaphore, 0));
    EXPECT_FALSE(wait_semaphore(semaphore, 1)); // a short time-out passes
    close_semaphore(semaphore);
}

// Two threads hand units back and forth: a lost wake-up hangs the test.
TEST(OsSemaphore, HandsUnitsBetweenThreads) {
    struct State {
        SemaphoreObject ping, pong;
    } state;
    // Both start at 0, so neither thread gets past its wait until the other releases: in each of
    // the 1000 rounds ping goes one way and pong comes back.
    create_semaphore(state.ping, 0, 0x7fffffff);
    create_semaphore(state.pong, 0, 0x7fffffff);
    ThreadHandle thread = create_thread_suspended(
        [](void* data) -> uint32_t {
            auto* s = static_cast<State*>(data);
            for (int i = 0; i < 1000; ++i) {
                wait_semaphore(s->ping, infinite_semaphore_wait);
                release_semaphore(s->pong, 1);
            }
            return 0;
        },
        &state, nullptr);
    ASSERT_NE(thread, null_thread_handle);
    resume_thread(thread);
    for (int i = 0; i < 1000; ++i) {
        release_semaphore(state.ping, 1);
        EXPECT_TRUE(wait_semaphore(state.pong, infinite_semaphore_wait));
    }
    // The thread uses the semaphores in this function's state, so it has to end before they are
    // closed.
    EXPECT_TRUE(wait_for_thread(thread, infinite_wait));
    close_semaphore(state.ping);
    close_semaphore(state.pong);
}

} // namespace
} // namespace korvalin::os

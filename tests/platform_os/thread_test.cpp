#include "platform/os/event.h"
#include "platform/os/thread.h"

#include <atomic>
#include <gtest/gtest.h>

namespace korvalin::os {
namespace {

TEST(OsThread, ParkedUntilResumedAndWaitedOnce) {
    static std::atomic<int> runs{0};
    runs = 0;
    uint32_t id = 0;
    ThreadHandle thread = create_thread_suspended(
        [](void*) -> uint32_t {
            ++runs;
            return 0;
        },
        nullptr, &id);
    ASSERT_NE(thread, null_thread_handle);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(thread_id(thread), id);
    EXPECT_FALSE(wait_for_thread(thread, 0)); // parked: it cannot have ended
    EXPECT_EQ(runs.load(), 0);

    resume_thread(thread);
    EXPECT_TRUE(wait_for_thread(thread, infinite_wait));
    EXPECT_EQ(runs.load(), 1);
    // The handle is stale now: waits return at once and the id is gone.
    EXPECT_TRUE(wait_for_thread(thread, infinite_wait));
    EXPECT_EQ(thread_id(thread), 0u);
    EXPECT_TRUE(wait_for_thread(invalid_thread_handle, infinite_wait));
    EXPECT_TRUE(wait_for_thread(null_thread_handle, infinite_wait));

    // A recycled slot does not answer for the old handle.
    uint32_t second_id = 0;
    ThreadHandle second =
        create_thread_suspended([](void*) -> uint32_t { return 0; }, nullptr, &second_id);
    EXPECT_NE(second, thread);
    EXPECT_EQ(thread_id(thread), 0u);
    resume_thread(second);
    EXPECT_TRUE(wait_for_thread(second, infinite_wait));
}

TEST(OsEvent, TimedWaitExpiresWithoutSignal) {
    EventObject event;
    create_event(event, false, false);
    EXPECT_FALSE(wait_event(event, 1));
    set_event(event);
    EXPECT_TRUE(wait_event(event, 1000));
    EXPECT_FALSE(wait_event(event, 0));
    close_event(event);
}

} // namespace
} // namespace korvalin::os

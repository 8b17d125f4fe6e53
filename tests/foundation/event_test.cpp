#include "foundation/threads/event.h"
#include "foundation/threads/thread_registry.h"

#include <atomic>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(Event, ManualAndAutoReset) {
    struct Case {
        bool manual;
        bool initially_set;
        bool second_test; // what a second zero-time test sees after a successful first
    };
    const Case cases[] = {
        {true, false, true}, {true, true, true}, {false, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " set " << c.initially_set);
        Event event(c.manual, c.initially_set, "test");
        EXPECT_EQ(event.wait_timeout(0), c.initially_set);
        event.set();
        EXPECT_TRUE(event.wait_timeout(0));
        EXPECT_EQ(event.wait_timeout(0), c.second_test);
        event.set();
        event.reset();
        EXPECT_FALSE(event.wait_timeout(0));
    }
}

// Two threads hand a token back and forth: any lost wake-up hangs the test.
struct PingPong {
    Event ping{false, false, "ping"};
    Event pong{false, false, "pong"};
    // Never set: the other side of each wait_for_either, one per thread, since an event carries
    // one waiter's chain at a time.
    Event ping_idle{false, false, "ping idle"};
    Event pong_idle{false, false, "pong idle"};
    int rounds = 1000;
};

TEST(Event, AutoResetHandsOffBetweenThreads) {
    ThreadRegistry registry("main");
    PingPong state;
    u32 id = registry.create_thread(
        "pong",
        [](void* data) {
            auto* s = static_cast<PingPong*>(data);
            for (int i = 0; i < s->rounds; ++i) {
                // Alternate plain waits and waits on either event to cover both paths; a wake
                // from the chain leaves the signal in place, so the loop takes it next time.
                if (i % 2)
                    s->ping.wait();
                else
                    while (s->ping.wait_for_either(s->ping_idle) != EitherWake::this_event) {
                    }
                s->pong.set();
            }
        },
        &state, 0);
    ASSERT_NE(id, 0u);
    ThreadHandle handle = registry.thread_handle(id);
    for (int i = 0; i < state.rounds; ++i) {
        state.ping.set();
        if (i % 2)
            state.pong.wait();
        else
            while (state.pong_idle.wait_for_either(state.pong) != EitherWake::other_event) {
            }
    }
    ThreadRegistry::join(handle);
}

TEST(Event, WaitForEitherTakesOnlyTheSignalItFound) {
    struct Case {
        bool this_set;
        bool other_set;
        EitherWake wake;
        bool this_after; // still set after the call
        bool other_after;
    };
    const Case cases[] = {
        {true, false, EitherWake::this_event, false, false},
        {false, true, EitherWake::other_event, false, false},
        // Both set: this event is tested first and the other is left alone.
        {true, true, EitherWake::this_event, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.this_set << c.other_set);
        Event one(false, c.this_set, "one");
        Event other(false, c.other_set, "other");
        EXPECT_EQ(one.wait_for_either(other), c.wake);
        EXPECT_EQ(one.wait_timeout(0), c.this_after);
        EXPECT_EQ(other.wait_timeout(0), c.other_after);
        // The chain is gone: a later set reaches only its own event.
        other.set();
        EXPECT_FALSE(one.wait_timeout(0));
    }
}

TEST(Event, WaitForEitherWakesOnALaterSet) {
    ThreadRegistry registry("main");
    struct Shared {
        Event one{false, false, "one"};
        Event other{false, false, "other"};
        Event go{false, false, "go"};
        Event done{false, false, "done"};
        std::atomic<bool> stop{false};
    } shared;
    u32 id = registry.create_thread(
        "setter",
        [](void* data) {
            auto* s = static_cast<Shared*>(data);
            for (;;) {
                s->go.wait();
                if (s->stop)
                    break;
                s->other.set();
            }
        },
        &shared, 0);
    ThreadHandle handle = registry.thread_handle(id);
    for (int i = 0; i < 500; ++i) {
        shared.go.set();
        EitherWake wake = shared.one.wait_for_either(shared.other);
        ASSERT_NE(wake, EitherWake::this_event);
        // Exactly one signal was set: either the call took it, or it is still there.
        EXPECT_EQ(shared.other.wait_timeout(0), wake == EitherWake::woken);
        EXPECT_FALSE(shared.one.wait_timeout(0));
    }
    shared.stop = true;
    shared.go.set();
    ThreadRegistry::join(handle);
}

} // namespace
} // namespace korvalin

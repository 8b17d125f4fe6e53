// The ping thread as a real thread over the in-process hub: the English user's thread measures,
// the test plays the Arabic peer on the hub directly. Time is the fake tick source together with
// the hub clock that delays packets, both moved only by the test; every wait is a bounded wait on
// a condition the thread makes true.
#include "foundation/threads/thread_registry.h"
#include "platform/steamworks/steam_hub_context.h"
#include "steam/steam_ping_thread.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/doubles/fake_tick_source.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace korvalin {
namespace {

using test::arabic_user;
using test::english_user;

template <class Condition> bool eventually(Condition condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Packet {
    u8 kind;
    u32 sequence;
};

class SteamPingThreadTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
        // What the client backends do when a peer asks for a session.
        english->accept_p2p_session(arabic_user);
        arabic->accept_p2p_session(english_user);
        thread = std::make_unique<SteamPingThread>(registry, english);
        ASSERT_TRUE(thread->running());
    }
    void TearDown() override {
        thread.reset();
        SteamHubFixture::TearDown();
    }

    // The next channel-3 packet the Arabic side reads, waiting for it.
    std::optional<Packet> arabic_reads() {
        u8 bytes[16];
        u32 size = 0;
        u64 sender = 0;
        if (!eventually([&] { return arabic->read_p2p_packet(bytes, 16, size, sender, 3); }))
            return std::nullopt;
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(sender, english_user);
        return Packet{bytes[0], u32(bytes[4]) | u32(bytes[5]) << 8 | u32(bytes[6]) << 16 |
                                    u32(bytes[7]) << 24};
    }
    void arabic_sends(u8 kind, u32 sequence, u32 size = 8) {
        u8 bytes[8] = {
            kind, 9, 9, 9, u8(sequence), u8(sequence >> 8), u8(sequence >> 16), u8(sequence >> 24)};
        arabic->send_p2p_packet(english_user, bytes, size, steamworks::p2p_unreliable, 3);
    }
    // Both clocks move, the hub's only once the thread reads the new time: a delayed packet is
    // never read at the earlier time.
    void advance(double seconds) {
        ticks.advance(seconds);
        let_thread_pass();
        steamworks::hub_advance_clock(seconds);
    }
    // Two whole passes of the thread after now, so that whatever was due has been done.
    void let_thread_pass() {
        u64 from = thread->completed_passes();
        ASSERT_TRUE(eventually([&] { return thread->completed_passes() >= from + 2; }));
    }
    // The Arabic side answers the probe it reads after latency seconds.
    void answer_next_probe(double latency) {
        std::optional<Packet> probe = arabic_reads();
        ASSERT_TRUE(probe);
        ASSERT_EQ(probe->kind, 0);
        steamworks::hub_set_p2p_conditions(arabic, {0, 0, 0, latency, 1});
        arabic_sends(1, probe->sequence);
        advance(latency);
        let_thread_pass();
        steamworks::hub_set_p2p_conditions(arabic, {});
    }

    test::FakeTickSource ticks;
    ThreadRegistry registry{"main"};
    std::unique_ptr<SteamPingThread> thread;
};

TEST_F(SteamPingThreadTest, TheFirstProbeGoesAtOnceAndTheAnswerGivesTheRoundTrip) {
    thread->add_peer(arabic_user);
    std::optional<Packet> first = arabic_reads();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, 0);
    EXPECT_EQ(first->sequence, 1u);

    steamworks::hub_set_p2p_conditions(arabic, {0, 0, 0, 0.05, 1});
    arabic_sends(1, 1);
    let_thread_pass();
    EXPECT_EQ(thread->ping(arabic_user), 0.0f); // the answer is still on its way
    advance(0.05);
    ASSERT_TRUE(eventually([&] { return thread->ping(arabic_user) != 0; }));
    EXPECT_NEAR(thread->ping(arabic_user), 0.05, 1e-4);

    // The next probe two seconds after the first, not before.
    advance(1.9);
    let_thread_pass();
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);
    advance(0.15);
    std::optional<Packet> second = arabic_reads();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_EQ(thread->ping(english_user), 0.0f); // never added
}

TEST_F(SteamPingThreadTest, WhenAnswersStopTheOlderMinimumStaysUntilFiveProbesAreLost) {
    thread->add_peer(arabic_user);
    answer_next_probe(0.05);
    advance(2.01);
    answer_next_probe(0.08);
    EXPECT_FLOAT_EQ(thread->ping(arabic_user), 0.05f);

    // Probes 3 to 7 go unanswered; each counts as lost when the next one leaves. After probes 4,
    // 5 and 6 the samples are {0, ..., 0.08, 0.05}, after 7 the 0.05 has fallen out, after 8
    // nothing is left.
    const float expected[] = {0.05f, 0.05f, 0.05f, 0.05f, 0.08f, 0.0f};
    for (u32 sequence = 3; sequence <= 8; ++sequence) {
        advance(2.01);
        std::optional<Packet> probe = arabic_reads();
        ASSERT_TRUE(probe);
        ASSERT_EQ(probe->sequence, sequence);
        EXPECT_FLOAT_EQ(thread->ping(arabic_user), expected[sequence - 3]) << sequence;
    }
}

TEST_F(SteamPingThreadTest, AStaleAnswerIsIgnoredAndItsProbeCountsAsLost) {
    thread->add_peer(arabic_user);
    ASSERT_TRUE(arabic_reads());
    advance(2.01);
    ASSERT_TRUE(arabic_reads()); // probe 2: probe 1 is lost now
    arabic_sends(1, 1);
    let_thread_pass();
    EXPECT_EQ(thread->ping(arabic_user), 0.0f);
}

TEST_F(SteamPingThreadTest, APeerAddedTwiceIsProbedOnceAndRemovingAStrangerChangesNothing) {
    thread->add_peer(arabic_user);
    thread->add_peer(arabic_user);
    thread->remove_peer(0x0110000100000099);
    ASSERT_TRUE(arabic_reads());
    let_thread_pass();
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);

    thread->remove_peer(arabic_user);
    advance(2.01);
    let_thread_pass();
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);
}

TEST_F(SteamPingThreadTest, AStrangersProbeIsAnsweredAndShortPacketsAreCountedNotAnswered) {
    arabic_sends(0, 0xA1B2C3D4);
    std::optional<Packet> answer = arabic_reads();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, 1);
    EXPECT_EQ(answer->sequence, 0xA1B2C3D4u);

    arabic_sends(0, 5, 7);
    ASSERT_TRUE(eventually([&] { return thread->short_packets() == 1; }));
    let_thread_pass();
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);
}

TEST_F(SteamPingThreadTest, WithoutANetworkingInterfaceNothingIsSentOrRead) {
    SteamPingThread idle(registry, nullptr);
    idle.add_peer(arabic_user);
    u64 from = idle.completed_passes();
    ASSERT_TRUE(eventually([&] { return idle.completed_passes() >= from + 2; }));
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);
    EXPECT_EQ(idle.ping(arabic_user), 0.0f);
}

} // namespace
} // namespace korvalin

// Reliable messages arrive exactly once and in order over a link that drops, duplicates and
// reorders a fifth of the datagrams each, run serially and on the thread pool.
#include "tests/network/connection_fixture.h"

#include <random>

namespace korvalin::test {
namespace {

constexpr PeerId left = 1, right = 2;

struct Side {
    Side(NetworkTransport& transport, JobDispatcher& jobs)
        // The early sections a receiver keeps need room beyond what the sender has in flight:
        // their records' heads, and records taken out behind one still held.
        : connection(transport, jobs, 16384, 65536, false) {}
    Connection connection;
    Receiver receiver{connection};
};

void exchange_under_impairment(JobDispatcher& jobs) {
    FakeTickSource ticks;
    MemoryTransportPair pair(left, right, 11, 12);
    LinkImpairment impairment{0.2, 0.2, 0.2, 0.05, 0.005, 0.03};
    pair.set_impairment(left, impairment);
    pair.set_impairment(right, impairment);
    Side a(pair.a(), jobs), b(pair.b(), jobs);
    a.connection.ensure_endpoint(right);
    b.connection.ensure_endpoint(left);

    std::mt19937 random(5);
    std::vector<std::string> sent_ab, sent_ba;
    constexpr u32 total = 3000;
    auto queue = [&](Side& side, PeerId to, std::vector<std::string>& sent) {
        for (int i = 0; i < 6 && sent.size() < total; ++i) {
            std::string text = std::to_string(sent.size()) + ":" +
                               std::string(random() % 300, char('a' + sent.size() % 26));
            Bytes bytes = message_bytes(text);
            if (side.connection.reliable_send_buffer_left(to) < bytes.size() + 64)
                break;
            ASSERT_NE(side.connection.send_reliable(to, bytes.data(), u32(bytes.size())), 0u);
            sent.push_back(text);
        }
    };
    const f32 dt = 1.0f / 60;
    for (int frame = 0; frame < 60 * 120; ++frame) {
        queue(a, right, sent_ab);
        queue(b, left, sent_ba);
        for (Side* side : {&a, &b}) {
            side->connection.receive(side->receiver.callback);
            side->connection.update(dt);
            side->connection.transmit();
            for (Endpoint* endpoint : side->connection.endpoints())
                ASSERT_TRUE(endpoint->verify());
        }
        ticks.advance(dt);
        pair.advance(dt);
        if (b.receiver.messages.size() == total && a.receiver.messages.size() == total)
            break;
    }
    ASSERT_EQ(sent_ab.size(), total);
    ASSERT_EQ(sent_ba.size(), total);
    EXPECT_FALSE(a.connection.is_broken(right) || b.connection.is_broken(left));
    EXPECT_EQ(b.receiver.messages, sent_ab);
    EXPECT_EQ(a.receiver.messages, sent_ba);
    EXPECT_GT(pair.counts(left).dropped, 100u);
    EXPECT_GT(pair.counts(left).duplicated, 100u);
    EXPECT_GT(pair.counts(left).reordered, 100u);
    // Both ends measured their link.
    EXPECT_GT(a.connection.ping(right), 0.0f);
    EXPECT_GT(a.connection.packet_loss(right), 0.0f);
}

TEST(ConnectionDelivery, ExactlyOnceInOrderUnderDropDuplicateAndReorder) {
    JobPool pool{0};
    exchange_under_impairment(pool.jobs);
}

TEST(ConnectionDeliveryThreads, ExactlyOnceInOrderWithTransmitTasksOnThePool) {
    JobPool pool{3};
    exchange_under_impairment(pool.jobs);
}

} // namespace
} // namespace korvalin::test

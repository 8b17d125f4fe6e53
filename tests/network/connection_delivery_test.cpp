// Reliable messages arrive exactly once and in order over a link that drops, duplicates and
// reorders a fifth of the datagrams each, run serially and on the thread pool; and over lossy
// links with a delay, they arrive within a bound of simulated time that only a sender which
// recovers a loss in about a round trip keeps (a fixed resend timer takes several times longer).
#include "network/lan/lan_transport.h"
#include "tests/network/connection_fixture.h"
#include "tests/support/doubles/memory_hub.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>

namespace korvalin::test {
namespace {

constexpr PeerId left = 1, right = 2;

struct ConnectionSide {
    // The early sections a receiver keeps need room beyond what the sender has in flight: their
    // records' heads, and records taken out behind one still held.
    ConnectionSide(NetworkTransport& transport, JobDispatcher& jobs, u32 reliable = 16384,
                   u32 receive = 65536)
        : connection(transport, jobs, reliable, receive, false) {}
    Connection connection;
    Receiver receiver{connection};
};

void exchange_under_impairment(JobDispatcher& jobs) {
    FakeTickSource ticks;
    MemoryTransportPair pair(left, right, 11, 12);
    LinkImpairment impairment{0.2, 0.2, 0.2, 0.05, 0.005, 0.03};
    pair.set_impairment(left, impairment);
    pair.set_impairment(right, impairment);
    ConnectionSide a(pair.a(), jobs), b(pair.b(), jobs);
    a.connection.ensure_endpoint(right);
    b.connection.ensure_endpoint(left);

    std::mt19937 random(5);
    std::vector<std::string> sent_ab, sent_ba;
    constexpr u32 total = 3000;
    auto queue = [&](ConnectionSide& side, PeerId to, std::vector<std::string>& sent) {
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
        for (ConnectionSide* side : {&a, &b}) {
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

// Writes one unreliable message per datagram to each peer: a record per peer, each written by
// the transmit task of that peer's endpoint alone.
struct PerPeerWriter final : PacketWriter {
    static constexpr u32 peers = 32;
    void* begin(Allocator& temporary, PeerId peer) override {
        return temporary.allocate(64, 8).pointer ? &counts[peer - 1] : nullptr;
    }
    bool has_data(void* handle, PeerId) override {
        return handle && static_cast<Count*>(handle)->value < 200;
    }
    u32 write(PeerId, void* handle, u32 packet, u8* destination, u32 most) override {
        Count& count = *static_cast<Count*>(handle);
        Bytes bytes = message_bytes("u" + std::to_string(packet));
        if (count.value >= 200 || bytes.size() > most)
            return 0;
        ++count.value;
        std::memcpy(destination, bytes.data(), bytes.size());
        return u32(bytes.size());
    }
    void end_packet(PeerId) override {}

    struct alignas(64) Count {
        u32 value = 0;
    };
    std::array<Count, peers> counts;
};

// The hub's ends send one at a time (the connection serialises them); the LAN transport's sends
// run side by side.
struct Star {
    virtual ~Star() = default;
    virtual NetworkTransport& transport(PeerId peer) = 0;
};

struct HubStar final : Star {
    NetworkTransport& transport(PeerId peer) override { return hub.add(peer); }
    MemoryHub hub;
};

struct LanStar final : Star {
    LanStar() {
        for (PeerId peer = 0; peer <= PerPeerWriter::peers; ++peer)
            sockets.push_back(std::make_unique<LanTransport>(0, default_allocator()));
        for (PeerId a = 0; a <= PerPeerWriter::peers; ++a)
            for (PeerId b = 0; b <= PerPeerWriter::peers; ++b)
                if (a != b && (a == 0 || b == 0))
                    sockets[a]->set_peer_address(b, {0x7F000001, sockets[b]->port()});
    }
    NetworkTransport& transport(PeerId peer) override { return *sockets[peer]; }
    std::vector<std::unique_ptr<LanTransport>> sockets;
};

// A host (peer 0) with 32 peers: every peer and the host send reliable messages both ways while
// the host's transmit runs its 32 endpoints as tasks on four threads, with rate buckets and a
// packet writer in play.
void exchange_with_thirty_two_peers(Star& star) {
    FakeTickSource ticks;
    JobPool pool{3};
    constexpr u32 peers = PerPeerWriter::peers;
    constexpr u32 total = 60;
    ConnectionSide host(star.transport(0), pool.jobs);
    host.connection.enable_qos(50, 4000, 4000 * peers);
    PerPeerWriter writer;
    host.connection.set_packet_writer(&writer);
    std::vector<std::unique_ptr<ConnectionSide>> members;
    for (PeerId peer = 1; peer <= peers; ++peer) {
        members.push_back(std::make_unique<ConnectionSide>(star.transport(peer), pool.jobs));
        members.back()->connection.ensure_endpoint(0);
        host.connection.ensure_endpoint(peer);
    }
    auto text = [](PeerId from, PeerId to, u32 i) {
        return std::to_string(from) + ">" + std::to_string(to) + ":" + std::to_string(i) +
               std::string(i * 7 % 200, 'x');
    };
    const f32 dt = 1.0f / 60;
    auto start = std::chrono::steady_clock::now();
    u32 sent = 0;
    auto done = [&] {
        if (sent < total)
            return false;
        for (auto& member : members) {
            u32 own = 0;
            for (const std::string& message : member->receiver.messages)
                own += message[0] != 'u';
            if (own < total)
                return false;
        }
        return host.receiver.messages.size() >= total * peers;
    };
    while (!done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        for (PeerId peer = 1; sent < total && peer <= peers; ++peer) {
            Bytes down = message_bytes(text(0, peer, sent));
            Bytes up = message_bytes(text(peer, 0, sent));
            ASSERT_NE(host.connection.send_reliable(peer, down.data(), u32(down.size())), 0u);
            ASSERT_NE(members[peer - 1]->connection.send_reliable(0, up.data(), u32(up.size())),
                      0u);
        }
        ++sent;
        host.connection.receive(host.receiver.callback);
        host.connection.update(dt);
        host.connection.transmit();
        for (auto& member : members) {
            member->connection.receive(member->receiver.callback);
            member->connection.update(dt);
            member->connection.transmit();
        }
        ticks.advance(dt);
    }
    for (PeerId peer = 1; peer <= peers; ++peer) {
        SCOPED_TRACE(peer);
        EXPECT_FALSE(host.connection.is_broken(peer));
        std::vector<std::string> expected, got;
        for (u32 i = 0; i < total; ++i)
            expected.push_back(text(0, peer, i));
        for (const std::string& message : members[peer - 1]->receiver.messages)
            if (message[0] != 'u')
                got.push_back(message);
        EXPECT_EQ(got, expected);
        EXPECT_GT(writer.counts[peer - 1].value, 0u);
    }
    for (PeerId peer = 1; peer <= peers; ++peer) {
        std::vector<std::string> expected, got;
        for (u32 i = 0; i < total; ++i)
            expected.push_back(text(peer, 0, i));
        std::string prefix = std::to_string(peer) + ">";
        for (const std::string& message : host.receiver.messages)
            if (message.rfind(prefix, 0) == 0)
                got.push_back(message);
        EXPECT_EQ(got, expected) << "from peer " << peer;
    }
    for (Endpoint* endpoint : host.connection.endpoints())
        EXPECT_TRUE(endpoint->verify());
}

TEST(ConnectionTransmitThreads, ThirtyTwoPeersOverAHubExchangeWithTransmitTasksOnThePool) {
    HubStar star;
    exchange_with_thirty_two_peers(star);
}

TEST(ConnectionTransmitThreads, ThirtyTwoPeersOverLoopbackExchangeWithTransmitTasksOnThePool) {
    LanStar star;
    exchange_with_thirty_two_peers(star);
}

// One way, with a window of undelivered bytes as a game would keep: the time it takes is the time
// the sender needs to mend the losses. The bounds hold when every loss in flight is mended in the
// same round trip (while one was mended per round trip, the 1000-byte messages at 20 % needed a
// bound of 70 s).
struct LossyLink {
    const char* name;
    LinkImpairment impairment;
    u32 size;
    f32 bound_seconds;
};

TEST(ConnectionDelivery, LossyLinksDeliverEveryMessageOnceInOrderWithinABound) {
    constexpr u32 total = 600;
    constexpr u32 window = 32768;
    // Delays of 10 to 20 ms each way: a round trip of 20 to 40 ms plus the transmit interval.
    const LossyLink links[] = {
        {"5 % loss, 100 bytes", {0.05, 0, 0, 0.05, 0.01, 0.02}, 100, 0.5f},
        {"5 % loss, 1000 bytes", {0.05, 0, 0, 0.05, 0.01, 0.02}, 1000, 4.0f},
        {"20 % loss, 100 bytes", {0.2, 0, 0, 0.05, 0.01, 0.02}, 100, 1.5f},
        {"20 % loss, 1000 bytes", {0.2, 0, 0, 0.05, 0.01, 0.02}, 1000, 12.0f},
        {"20 % loss, duplicates and reordering, 500 bytes",
         {0.2, 0.2, 0.2, 0.05, 0.01, 0.02},
         500,
         10.0f},
    };
    for (const LossyLink& link : links) {
        SCOPED_TRACE(link.name);
        FakeTickSource ticks;
        JobPool pool{0};
        MemoryTransportPair pair(left, right, 21, 22);
        pair.set_impairment(left, link.impairment);
        pair.set_impairment(right, link.impairment);
        ConnectionSide a(pair.a(), pool.jobs, 65536, 262144), b(pair.b(), pool.jobs, 65536, 262144);
        a.connection.ensure_endpoint(right);
        b.connection.ensure_endpoint(left);

        std::vector<std::string> sent;
        const f32 dt = 1.0f / 120;
        f32 elapsed = 0;
        while (b.receiver.messages.size() < total && elapsed < 200) {
            while (sent.size() < total &&
                   (sent.size() - b.receiver.messages.size()) * link.size < window) {
                std::string text = std::to_string(sent.size()) + ":";
                text.resize(link.size, char('a' + sent.size() % 26));
                Bytes bytes = message_bytes(text);
                // The queue is a ring: a message needs its bytes in one piece.
                if (a.connection.reliable_send_buffer_left(right) < 2 * bytes.size() + 64)
                    break;
                ASSERT_NE(a.connection.send_reliable(right, bytes.data(), u32(bytes.size())), 0u);
                sent.push_back(text);
            }
            for (ConnectionSide* side : {&a, &b}) {
                side->connection.receive(side->receiver.callback);
                side->connection.update(dt);
                side->connection.transmit();
            }
            ticks.advance(dt);
            pair.advance(dt);
            elapsed += dt;
        }
        EXPECT_FALSE(a.connection.is_broken(right) || b.connection.is_broken(left));
        EXPECT_EQ(b.receiver.messages, sent);
        EXPECT_LE(elapsed, link.bound_seconds);
        for (Endpoint* endpoint : a.connection.endpoints())
            EXPECT_TRUE(endpoint->verify());
    }
}

} // namespace
} // namespace korvalin::test

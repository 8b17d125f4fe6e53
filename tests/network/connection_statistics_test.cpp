// What endpoints measure and how they pace themselves: pings, pongs, loss, round trips, the
// QoS rates and the token buckets, the reliable buffer's figures.
#include "tests/network/connection_fixture.h"

#include "network/qos_controller.h"

#include <cmath>

namespace korvalin::test {
namespace {

using Bench = ConnectionBench;

TEST(ConnectionStatistics, APongGivesTheLossBetweenTwoPingsAndARoundTrip) {
    const struct {
        u32 received;
        u32 out_old, out_new;
        u16 old_number, new_number;
        f32 loss;
    } cases[] = {
        {45, 100, 150, 3, 8, 0.1f},
        {60, 100, 150, 3, 8, 0.0f}, // clamped
        {10, 100, 100, 3, 8, 0.0f}, // nothing sent between the two
        {45, 100, 150, 8, 3, 0.5f}, // old after new: loss stays
        {45, 100, 150, 3, 9, 0.5f}, // a ping not recorded: loss stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        Bench bench;
        Endpoint& endpoint = bench.connect();
        endpoint.sent_pings[3] = {3, c.out_old};
        endpoint.sent_pings[8] = {8, c.out_new};
        endpoint.loss = 0.5f;
        endpoint.pings_outstanding = 4;
        timer_elapsed_seconds(endpoint.ping_timer);
        bench.ticks.advance(0.125);
        bench.inject(datagram({endpoint.own_id, 0, 0, {},
                               pong_bytes(999, c.received, c.old_number, c.new_number)}));
        bench.receive();
        EXPECT_FALSE(endpoint.broken);
        EXPECT_NEAR(bench.connection.packet_loss(Bench::peer), c.loss, 1e-6);
        EXPECT_EQ(endpoint.pings_outstanding, c.loss == 0.5f ? 4 : 0);
        // The first sample fills the whole history.
        EXPECT_NEAR(bench.connection.ping(Bench::peer), 0.125f, 1e-6);
        EXPECT_EQ(endpoint.since_pong, 0.0f);
    }
}

TEST(ConnectionStatistics, UnansweredPingsGoEveryHalfSecondAndAPingIsAnswered) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    std::vector<int> ping_steps;
    for (int step = 1; step <= 80; ++step) { // 4 seconds of 50 ms passes
        bench.pass(0.05f);
        for (const Bytes& sent : bench.sent()) {
            Bytes control = control_of(sent);
            if (!control.empty() && control[0] == 251)
                ping_steps.push_back(step);
        }
    }
    // The first once a second has passed without a pong, then each half second.
    // (Ten steps of 0.05 s may add up to a hair over or under half a second.)
    ASSERT_GE(ping_steps.size(), 6u);
    EXPECT_GE(ping_steps[0], 20);
    EXPECT_LE(ping_steps[0], 21);
    for (size_t i = 1; i < ping_steps.size(); ++i) {
        EXPECT_GE(ping_steps[i] - ping_steps[i - 1], 10);
        EXPECT_LE(ping_steps[i] - ping_steps[i - 1], 11);
    }
    EXPECT_EQ(endpoint.pings_outstanding, 5);
    EXPECT_EQ(endpoint.ping_counter, ping_steps.size());

    bench.step(0.5f); // into the middle of a second of the byte history
    // The peer's pings 1 and 2 come in; the pong names both, with the packets between them.
    bench.inject(datagram({endpoint.own_id, 0, 0, {}, Bytes{251} + u16_bytes(1)}));
    bench.inject(datagram({endpoint.own_id, 1, 0, {}, {250}}));
    bench.inject(datagram({endpoint.own_id, 2, 0, {}, Bytes{251} + u16_bytes(2)}));
    bench.receive();
    EXPECT_TRUE(endpoint.pong_due);
    bench.pass(0.05f);
    std::vector<Bytes> sent = bench.sent();
    ASSERT_EQ(sent.size(), 1u);
    Bytes control = control_of(sent[0]);
    // 2 bytes (the handshake) came in a whole second ago; the packets between the pings are 2.
    Bytes expected = pong_bytes(2, 2, 1, 2);
    ASSERT_GE(control.size(), expected.size());
    EXPECT_EQ(Bytes(control.begin(), control.begin() + expected.size()), expected);
}

TEST(ConnectionStatistics, ReceivedBytesAreKeptForTenSecondsAndReportedForNine) {
    Bench bench;
    Endpoint& endpoint = bench.connect(); // 2 bytes in the first second
    bench.step(1.0f);
    bench.inject(datagram({endpoint.own_id, 0, 0, {}, Bytes(92, 250)})); // 100 bytes
    bench.receive();
    bench.step(1.0f);
    bench.inject(datagram({endpoint.own_id, 1, 0, {}, Bytes{251} + u16_bytes(1)}));
    bench.receive();
    u8 pong[max_pong_size];
    u32 n = endpoint.write_pong(pong);
    BitStream reader;
    reader.init(pong + 1, n - 1);
    EXPECT_EQ(reader.read_varint(32), 102u) << "the current second is left out";
    bench.step(9.0f);
    n = endpoint.write_pong(pong);
    reader.init(pong + 1, n - 1);
    EXPECT_EQ(reader.read_varint(32), 11u) << "only the ping's second is left";
}

// Writes one unreliable message per transmit pass, its side's letter and a count, and keeps the
// last it wrote.
struct LabelWriter final : PacketWriter {
    explicit LabelWriter(char side) : side(1, side) {}
    void* begin(Allocator&, PeerId) override {
        due = true;
        return this;
    }
    bool has_data(void*, PeerId) override { return due; }
    u32 write(PeerId, void*, u32, u8* destination, u32 most) override {
        Bytes bytes = message_bytes(side + std::to_string(count));
        if (!due || bytes.size() > most)
            return 0;
        std::memcpy(destination, bytes.data(), bytes.size());
        last = side + std::to_string(count++);
        due = false;
        return u32(bytes.size());
    }
    void end_packet(PeerId) override {}

    std::string side;
    u32 count = 0;
    bool due = false;
    std::string last;
};

// Two connections whose clocks run 50 ppm apart, each way, a simulated day on (in frames of ten
// seconds, then a minute at 60 Hz): a datagram's delay is its wait beyond the fastest of the last
// few seconds, so a prompt one is reported within a few milliseconds of 0 at both ends however far
// the clocks drifted, and one that waited 0.1 s on its way is reported 0.1 s late.
TEST(ConnectionStatistics, ADatagramsDelayIsItsWaitHoweverFarTheClocksDrifted) {
    constexpr PeerId left = 1, right = 2;
    for (f64 drift : {50e-6, -50e-6}) { // of the left clock against the right
        SCOPED_TRACE(drift);
        FakeTickSource ticks;
        JobPool pool{0};
        MemoryTransportPair pair(left, right, 1, 2);
        Connection a(pair.a(), pool.jobs, 8192, 8192, false);
        Connection b(pair.b(), pool.jobs, 8192, 8192, false);
        LabelWriter writes_a('a'), writes_b('b');
        a.set_packet_writer(&writes_a);
        b.set_packet_writer(&writes_b);
        Receiver at_a(a), at_b(b);
        a.ensure_endpoint(right);
        b.ensure_endpoint(left);
        // Both clocks step before either sends, and what is sent is read at once: a prompt
        // datagram's offset is the clocks' difference alone, at any frame length.
        auto frame = [&](f64 dt) {
            ticks.advance(dt);
            pair.advance(dt);
            a.update(f32(dt * (1 + drift)));
            b.update(f32(dt));
            a.transmit();
            b.transmit();
            a.receive(at_a.callback);
            b.receive(at_b.callback);
        };
        for (int i = 0; i < 86400 / 10; ++i)
            frame(10);
        ASSERT_FALSE(a.is_broken(right) || b.is_broken(left));
        for (Receiver* receiver : {&at_a, &at_b}) {
            receiver->messages.clear();
            receiver->delays.clear();
        }

        // One datagram each way waits 0.1 s (six frames) on its way; packets behind it carry no
        // reliable section, so nothing else waits for it.
        LinkImpairment held;
        held.delay_min = held.delay_max = 0.0995;
        std::string held_a, held_b;
        for (int i = 0; i < 60 * 60; ++i) {
            PeerId holding = i >= 1200 && held_a.empty()   ? left
                             : i >= 2400 && held_b.empty() ? right
                                                           : 0;
            if (holding)
                pair.set_impairment(holding, held);
            u32 sent = holding ? pair.counts(holding).sent : 0;
            frame(1.0 / 60);
            if (holding && pair.counts(holding).sent != sent) {
                (holding == left ? held_a : held_b) = (holding == left ? writes_a : writes_b).last;
                pair.set_impairment(holding, LinkImpairment{});
            }
        }
        ASSERT_FALSE(a.is_broken(right) || b.is_broken(left));
        for (auto [receiver, held_label] : {std::pair{&at_b, held_a}, std::pair{&at_a, held_b}}) {
            SCOPED_TRACE(held_label);
            ASSERT_GT(receiver->messages.size(), 1000u);
            u32 found = 0;
            for (size_t i = 0; i < receiver->messages.size(); ++i) {
                if (receiver->messages[i] == held_label) {
                    ++found;
                    EXPECT_NEAR(receiver->delays[i], 0.1f, 0.002f);
                } else if (receiver->delays[i] > 0.002f) {
                    ADD_FAILURE() << receiver->messages[i] << " reported " << receiver->delays[i]
                                  << " s late";
                    break;
                }
            }
            EXPECT_EQ(found, 1u);
        }
    }
}

// A transport that knows every peer and drops what it is given.
struct OpenTransport final : NetworkTransport {
    bool has_peer(PeerId) override { return true; }
    bool send(PeerId, const u8*, u32) override { return true; }
    bool receive(const u8*&, u32&, PeerId&) override { return false; }
};

TEST(ConnectionStatistics, QosSharesTheTotalAmongThePeersAndMovesRatesByLoss) {
    JobPool pool{0};
    OpenTransport transport;
    Connection connection(transport, pool.jobs, 4096, 4096, false);
    connection.ensure_endpoint(1);
    connection.ensure_endpoint(2);
    connection.enable_qos(50, 200, 300);
    for (PeerId peer : {1, 2}) {
        EXPECT_EQ(connection.qos()->rate(peer), 150.0f);
        const Endpoint& endpoint = *connection.find(peer);
        EXPECT_EQ(endpoint.reliable_bucket.rate, 9375.0f);
        EXPECT_EQ(endpoint.message_bucket.tokens, 9375.0f);
        EXPECT_EQ(endpoint.message_bucket.capacity, 9375.0f);
    }
    connection.ensure_endpoint(3);
    EXPECT_EQ(connection.qos()->rate(1), 100.0f);
    EXPECT_FALSE(connection.find(3)->has_buckets) << "buckets come with the next update";
    connection.update(0.01f);
    EXPECT_EQ(connection.find(3)->reliable_bucket.tokens, 6250.0f);
    EXPECT_EQ(connection.find(1)->reliable_bucket.tokens, 9375.0f) << "capacity kept";

    // Rates move every ten seconds: up by 5 % at loss 0.1 or less, down otherwise, within the
    // minimum and the share; five pings without a pong hold a rate where it is.
    const struct {
        f32 start, loss;
        u8 outstanding;
        f32 after;
    } cases[] = {
        {80, 0.1f, 0, 84}, {98, 0.0f, 0, 100}, {84, 0.11f, 0, 80},
        {51, 0.5f, 0, 50}, {80, 0.5f, 5, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        connection.enable_qos(50, c.start, 300);
        for (Endpoint* endpoint : connection.endpoints()) {
            endpoint->loss = c.loss;
            endpoint->pings_outstanding = c.outstanding;
        }
        connection.update(9.99f);
        EXPECT_NEAR(connection.qos()->rate(1), c.start, 1e-3);
        connection.update(0.02f);
        EXPECT_NEAR(connection.qos()->rate(1), c.after, 1e-3);
        connection.update(0.001f); // the buckets follow at the next update
        EXPECT_NEAR(connection.find(2)->message_bucket.rate, c.after * 125 / 2, 1e-1);
    }
}

TEST(ConnectionStatistics, TheHeaderIsChargedToWhicheverBucketHoldsItWhole) {
    const struct {
        f32 reliable, message;
        bool sent;
        f32 reliable_after, message_after;
    } cases[] = {
        {7.9f, 8.0f, true, 7.9f, 0.0f},
        {8.0f, 7.9f, true, 0.0f, 7.9f},
        {7.9f, 7.9f, false, 7.9f, 7.9f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reliable);
        Bench bench;
        Endpoint& endpoint = bench.connect();
        endpoint.has_buckets = true;
        endpoint.reliable_bucket = {c.reliable, 10000, 0};
        endpoint.message_bucket = {c.message, 10000, 0};
        endpoint.ack_needed = true;
        endpoint.since_transmit = 1;
        bench.connection.transmit();
        EXPECT_EQ(bench.sent().size(), c.sent ? 1u : 0u);
        EXPECT_NEAR(endpoint.reliable_bucket.tokens, c.reliable_after, 1e-5);
        EXPECT_NEAR(endpoint.message_bucket.tokens, c.message_after, 1e-5);
    }
    // Without buckets a send may spend a datagram; with them, the primary and what the
    // secondary holds above a datagram.
    EXPECT_EQ(bucket_allowance(nullptr, nullptr), max_datagram_size);
    TokenBucket primary{100.7f, 1000, 0}, secondary{1500.2f, 2000, 0};
    EXPECT_EQ(bucket_allowance(&primary, &secondary), 400u);
    bucket_charge(&primary, &secondary, 150);
    EXPECT_NEAR(primary.tokens, 0.7f, 1e-4);
    EXPECT_NEAR(secondary.tokens, 1450.2f, 1e-3);
}

TEST(ConnectionStatistics, TheReliableBufferCountsTheQueueAndTheResendStore) {
    Bench bench(4096);
    Endpoint& endpoint = bench.connect();
    Bytes message(992, 1); // 1000 bytes with its record
    bench.connection.send_reliable(Bench::peer, message.data(), 992);
    bench.connection.send_reliable(Bench::peer, message.data(), 992);
    bench.pass();
    ASSERT_EQ(endpoint.resend_store.used(), 2000u);
    bench.connection.send_reliable(Bench::peer, message.data(), 992);
    EXPECT_EQ(bench.connection.reliable_send_buffer_left(Bench::peer), 1096u);
    EXPECT_NEAR(bench.connection.reliable_buffer_fill(Bench::peer), 3000.0f / 4096, 1e-6);
    EXPECT_EQ(bench.connection.reliable_send_buffer_left(0x999), 0u);
    EXPECT_EQ(bench.connection.ping(0x999), 0.0f);
}

} // namespace
} // namespace korvalin::test

// What endpoints measure and how they pace themselves: pings, pongs, loss, round trips, the
// QoS rates and the token buckets, the reliable buffer's figures.
#include "tests/network/connection_fixture.h"

#include "network/qos_controller.h"

#include <cmath>

namespace korvalin::test {
namespace {

using Bench = ConnectionBench;

Bytes pong_bytes(u32 received_bytes, u32 received_packets, u16 old_number, u16 new_number) {
    u8 buffer[16];
    BitStream writer;
    writer.init(buffer, sizeof buffer);
    writer.write_u8(252);
    writer.write_varint(received_bytes, 32);
    writer.write_varint(received_packets, 32);
    writer.flush();
    writer.write_u16(old_number);
    writer.write_u16(new_number);
    return Bytes(buffer, buffer + writer.bytes_used());
}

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
        {80, 0.1f, 0, 84}, {98, 0.0f, 0, 100}, {84, 0.11f, 0, 80}, {51, 0.5f, 0, 50},
        {80, 0.5f, 5, 80},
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

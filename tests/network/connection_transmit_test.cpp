// The sending half of the connection: the handshake, the transmit passes, how datagrams are
// filled, the queue's limits and the flush at shutdown.
#include "tests/network/connection_fixture.h"

namespace korvalin::test {
namespace {

using Bench = ConnectionBench;

TEST(ConnectionTransmit, TheConnectRequestRepeatsEveryResendTimeUntilAnswered) {
    Bench bench;
    // Binary fractions, so that the timer lands on zero exactly.
    ConnectionSettings settings;
    settings.resend_time = 0.25f;
    bench.connection.set_default_settings(settings);
    bench.connection.ensure_endpoint(Bench::peer);
    std::vector<int> requests;
    for (int step = 0; step < 9; ++step) {
        bench.connection.transmit();
        for (const Bytes& sent : bench.sent()) {
            EXPECT_EQ(sent, (Bytes{0, bench.our_id()}));
            requests.push_back(step);
        }
        bench.step(0.125f);
    }
    EXPECT_EQ(requests, (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_EQ(bench.connection.default_settings().resend_time, 0.25f);
}

TEST(ConnectionTransmit, AHandshakeThatNeverCompletesBreaksAfterTwentySecondsAtLeast) {
    const struct {
        f32 pong_timeout, breaks_after;
    } cases[] = {{60, 60}, {5, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pong_timeout);
        Bench bench;
        ConnectionSettings settings;
        settings.pong_timeout = c.pong_timeout;
        bench.connection.set_default_settings(settings);
        bench.connection.ensure_endpoint(Bench::peer);
        bench.pass(c.breaks_after - 0.5f);
        EXPECT_FALSE(bench.connection.is_broken(Bench::peer));
        bench.pass(1.0f);
        EXPECT_TRUE(bench.connection.is_broken(Bench::peer));
    }
}

TEST(ConnectionTransmit, APassWithinTheIntervalSendsNothingAndAnAcknowledgementAloneIsAHeader) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    bench.connection.transmit();
    EXPECT_TRUE(bench.sent().empty()) << "nothing to send";
    bench.inject(datagram({endpoint.own_id, 0, 0, {}, {250}}));
    bench.receive();
    bench.pass(0.05f);
    std::vector<Bytes> sent = bench.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 8u);
    EXPECT_EQ(sent[0][0], Bench::peer_id);

    bench.inject(datagram({endpoint.own_id, 1, 0, {}, {250}}));
    bench.receive();
    bench.pass(0.01f);
    EXPECT_TRUE(bench.sent().empty()) << "within the transmit interval";
    bench.pass(0.025f);
    EXPECT_EQ(bench.sent().size(), 1u);
}

TEST(ConnectionTransmit, ReliableSectionsTakeWholeMessagesUpToTheirCap) {
    Bench bench;
    bench.connect();
    Bytes message(500, 0x5A);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bench.connection.send_reliable(Bench::peer, message.data(), 500), u32(i + 1));
    bench.pass();
    std::vector<Bytes> sent = bench.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(reliable_length_of(sent[0]), 1000u);
    EXPECT_EQ(reliable_length_of(sent[1]), 500u);
    EXPECT_EQ(bench.connection.find(Bench::peer)->resend_store.used(), 1000u + 500u + 16u);
}

TEST(ConnectionTransmit, TimedResendsThatDoNotFitHoldBackNewData) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    Bytes big(1100, 1);
    bench.connection.send_reliable(Bench::peer, big.data(), 1100);
    bench.connection.send_reliable(Bench::peer, big.data(), 1100);
    bench.pass();
    ASSERT_EQ(bench.sent().size(), 2u);
    Bytes fresh = message_bytes("fresh");
    bench.connection.send_reliable(Bench::peer, fresh.data(), u32(fresh.size()));
    bench.step(0.25f);
    bench.connection.transmit();
    std::vector<Bytes> sent = bench.sent();
    // The first resend fills a datagram on its own, so the new message waits; the round of
    // resends goes on in the next datagram of the same pass (waiting for the timer's next expiry
    // mended one loss per timeout), with the second resend and a skip over packet 2, the first
    // datagram, which carried no reliable section; the new message finds room after them; a bare
    // header follows so that the peer takes the resends in at once.
    ASSERT_EQ(sent.size(), 3u);
    const Bytes rest[] = {{}, {254, 0, 2, 0, 3}};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Bytes control = control_of(sent[i]);
        ASSERT_EQ(control.size(), 5u + 1100u + rest[i].size());
        EXPECT_EQ(Bytes(control.begin(), control.begin() + 5), (Bytes{255, 0, u8(i), 0x04, 0x4C}));
        EXPECT_EQ(Bytes(control.begin() + 1105, control.end()), rest[i]);
        EXPECT_EQ(bench.connection.packet_status(Bench::peer, i), 3u);
    }
    EXPECT_EQ(reliable_length_of(sent[0]), 0u);
    EXPECT_EQ(reliable_length_of(sent[1]), fresh.size());
    EXPECT_EQ(sent[2].size(), data_header_size);
    EXPECT_FALSE(endpoint.resend_round);
    EXPECT_TRUE(endpoint.verify());
}

TEST(ConnectionTransmit, ARoundOfResendsPassesOverSectionsSentWithinTheRoundTrip) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    ConnectionSettings settings;
    settings.resend_time = 1.0f; // the timeout follows the measured round trip alone
    bench.connection.set_endpoint_settings(Bench::peer, settings);
    Bytes big(1100, 1);
    bench.connection.send_reliable(Bench::peer, big.data(), 1100);
    bench.pass();
    bench.step(0.1f);
    bench.inject(datagram({endpoint.own_id, 0, 1}));
    bench.receive();
    ASSERT_NEAR(endpoint.smoothed_rtt, 0.1f, 1e-3f);
    for (int i = 0; i < 2; ++i)
        bench.connection.send_reliable(Bench::peer, big.data(), 1100);
    bench.pass();
    bench.step(0.2f);
    bench.connection.send_reliable(Bench::peer, big.data(), 1100);
    bench.pass(); // packet 3, before the timeout of three round trips
    ASSERT_EQ(bench.sent().size(), 4u);
    bench.pass(0.06f);
    // Packets 1 and 2 went 0.31 s ago and go again, each in a datagram of its own; packet 3 went
    // less than a round trip ago and is still on its way; packet 4, the first resend's datagram,
    // carried no reliable section and is skipped.
    std::vector<Bytes> sent = bench.sent();
    ASSERT_EQ(sent.size(), 3u);
    const Bytes rest[] = {{}, {254, 0, 4, 0, 5}};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Bytes control = control_of(sent[i]);
        ASSERT_EQ(control.size(), 5u + 1100u + rest[i].size());
        EXPECT_EQ(Bytes(control.begin(), control.begin() + 3), (Bytes{255, 0, u8(i + 1)}));
        EXPECT_EQ(Bytes(control.begin() + 1105, control.end()), rest[i]);
    }
    EXPECT_EQ(sent[2].size(), data_header_size);
    EXPECT_EQ(bench.connection.packet_status(Bench::peer, 3), 1u);
    EXPECT_TRUE(endpoint.verify());
}

// A peer that falls silent with a full window in flight gets one round of resends, then rounds
// of one datagram each, the wait doubling up to a few seconds (or the resend time, when that is
// longer); an acknowledgement that moves brings back prompt resends of everything still missing.
TEST(ConnectionTransmit, ASilentPeerGetsBackedOffResendsUntilItAnswersAgain) {
    const struct {
        const char* name;
        f32 resend_time;
        bool measured; // the peer acknowledged once, 0.05 s after our send, before its silence
        f32 longest_wait;
    } cases[] = {
        {"measured round trip", 0.2f, true, longest_resend_wait},
        {"no round trip measured", 0.2f, false, longest_resend_wait},
        {"resend time above the bound", 5.0f, false, 5.0f},
    };
    constexpr u32 window = 65536;
    constexpr f32 frame = 1.0f / 60;
    constexpr f32 silence = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(window);
        ConnectionSettings settings;
        settings.resend_time = c.resend_time;
        settings.pong_timeout = 2 * silence; // the endpoint outlives the silence
        bench.connection.set_default_settings(settings);
        Endpoint& endpoint = bench.connect();
        Bytes message(1000, 6);
        u32 peer_packet = 0;
        if (c.measured) {
            bench.connection.send_reliable(Bench::peer, message.data(), 1000);
            bench.pass();
            bench.step(0.05f);
            bench.inject(datagram({endpoint.own_id, peer_packet++, endpoint.next_packet}));
            bench.receive();
        }
        while (bench.connection.reliable_send_buffer_left(Bench::peer) >= 2 * 1008)
            ASSERT_NE(bench.connection.send_reliable(Bench::peer, message.data(), 1000), 0u);
        bench.pass();
        bench.sent();
        u32 in_flight = endpoint.resend_store.used();
        ASSERT_GT(in_flight, window * 9 / 10);
        ASSERT_TRUE(endpoint.message_queue.empty());

        // The datagrams that carry a resend of a 1000-byte section.
        auto resends_of = [](const std::vector<Bytes>& datagrams) {
            u32 n = 0;
            for (const Bytes& d : datagrams)
                n += control_of(d).size() >= 1000;
            return n;
        };
        u64 bytes = 0;
        std::vector<f32> round_times;
        std::vector<u32> round_sizes;
        for (f32 now = frame; now <= silence; now += frame) {
            bench.pass(frame);
            std::vector<Bytes> sent = bench.sent();
            for (const Bytes& d : sent)
                bytes += d.size();
            if (u32 n = resends_of(sent)) {
                round_times.push_back(now);
                round_sizes.push_back(n);
            }
        }
        EXPECT_FALSE(endpoint.broken);
        // One window's resends and a few dozen datagrams (a round every resend time would have
        // sent the window three hundred times over).
        EXPECT_LE(bytes, u64(in_flight) + 32 * max_datagram_size);
        ASSERT_GT(round_times.size(), 5u);
        EXPECT_GT(round_sizes[0], 50u) << "the first round resends the whole window";
        for (size_t i = 1; i < round_times.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(round_sizes[i], 1u);
            f32 gap = round_times[i] - round_times[i - 1];
            // Rounds start at transmit passes, every other frame.
            EXPECT_LE(gap, c.longest_wait + 3 * frame);
            if (i > 1) {
                EXPECT_GE(gap, round_times[i - 1] - round_times[i - 2] - 2 * frame);
            }
        }
        EXPECT_GE(round_times.back() - round_times[round_times.size() - 2], c.longest_wait - frame);

        // It answers, acknowledging ten sections: the rest goes again in one round, at the next
        // pass when the round trip is known (the oldest missing section is overdue), else at the
        // resend time.
        u32 left = 0;
        RecordRing::Record record;
        for (bool more = endpoint.resend_store.first(record); more;
             more = endpoint.resend_store.next(record))
            left += record.key >= endpoint.first_unacked + 10;
        bench.inject(datagram({endpoint.own_id, peer_packet++, endpoint.first_unacked + 10}));
        bench.receive();
        f32 waited = 0;
        u32 resent = 0;
        while (resent == 0 && waited < c.resend_time + 3 * frame) {
            bench.pass(frame);
            waited += frame;
            resent = resends_of(bench.sent());
        }
        EXPECT_EQ(resent, left);
        EXPECT_LE(waited, c.measured ? 2 * frame : c.resend_time + 3 * frame);
        EXPECT_TRUE(endpoint.verify());
    }
}

TEST(ConnectionTransmit, NacksAreAnsweredWithTheStoredSectionOrASkip) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    Bytes message = message_bytes("kept");
    bench.connection.send_reliable(Bench::peer, message.data(), u32(message.size()));
    bench.pass();
    bench.inject(datagram({endpoint.own_id, 0, 0, {}, {250}}));
    bench.receive();
    bench.pass(); // packet 1: an acknowledgement without a reliable section
    ASSERT_EQ(bench.sent().size(), 2u);
    // NACKs of 1 (no section: a skip), 0 (its section again); 5 was never sent.
    bench.inject(datagram({endpoint.own_id, 1, 0, {}, Bytes{253} + u16_bytes(1)}));
    bench.inject(datagram({endpoint.own_id, 2, 0, {}, Bytes{253} + u16_bytes(0)}));
    bench.receive();
    EXPECT_EQ(endpoint.resend_output_length, 5u + 5u + message.size());
    bench.pass();
    std::vector<Bytes> sent = bench.sent();
    // A bare header follows the resends: the peer takes in what they bring at its next datagram.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(control_of(sent[0]), Bytes{254} + u16_bytes(1) + u16_bytes(2) + Bytes{255} +
                                       u16_bytes(0) + u16_bytes(u32(message.size())) + message);
    EXPECT_EQ(sent[1].size(), data_header_size);
    bench.inject(datagram({endpoint.own_id, 3, 0, {}, Bytes{253} + u16_bytes(5)}));
    bench.receive();
    EXPECT_TRUE(endpoint.broken);
}

TEST(ConnectionTransmit, TheQueueRefusesOversizeMessagesAndBreaksWhenFull) {
    Bench bench(4096);
    Endpoint& endpoint = bench.connect();
    Bytes big(max_reliable_section + 1, 3);
    EXPECT_EQ(bench.connection.send_reliable(Bench::peer, big.data(), u32(big.size())), 0u);
    EXPECT_TRUE(endpoint.message_queue.empty());
    EXPECT_FALSE(endpoint.broken);
    Bytes message(1000, 4);
    for (u32 id = 1; id <= 4; ++id)
        EXPECT_EQ(bench.connection.send_reliable(Bench::peer, message.data(), 1000), id);
    EXPECT_EQ(bench.connection.send_reliable(Bench::peer, message.data(), 1000), 5u);
    EXPECT_TRUE(endpoint.broken);
    EXPECT_EQ(bench.connection.send_reliable(Bench::peer, message.data(), 1000), 0u);
}

TEST(ConnectionTransmit, FlushSendsEveryQueuedMessageOnceConnected) {
    Bench bench(4096);
    bench.connection.ensure_endpoint(Bench::peer);
    Bytes message(1000, 9);
    bench.connection.send_reliable(Bench::peer, message.data(), 1000);
    bench.connection.flush_reliable();
    EXPECT_TRUE(bench.sent().empty()) << "no handshake, nobody to send to";
    Endpoint& endpoint = bench.connect();
    for (int i = 0; i < 3; ++i)
        bench.connection.send_reliable(Bench::peer, message.data(), 1000);
    bench.connection.flush_reliable();
    std::vector<Bytes> sent = bench.sent();
    EXPECT_EQ(sent.size(), 4u);
    for (const Bytes& datagram : sent)
        EXPECT_EQ(reliable_length_of(datagram), 1000u);
    // The resend store (4096 bytes) is full: the flush stops, and the endpoint stays whole.
    bench.connection.send_reliable(Bench::peer, message.data(), 1000);
    bench.connection.flush_reliable();
    EXPECT_TRUE(bench.sent().empty());
    EXPECT_FALSE(endpoint.broken);
    EXPECT_EQ(endpoint.message_queue.used(), 1008u);
}

// Records the calls a transmit pass makes and writes one user message per datagram.
struct RecordingWriter final : PacketWriter {
    void* begin(Allocator& temporary, PeerId) override {
        calls.push_back("begin");
        return temporary.allocate(16, 4).pointer;
    }
    bool has_data(void* handle, PeerId) override {
        calls.push_back(handle ? "has_data" : "has_data without handle");
        return pending > 0;
    }
    u32 write(PeerId, void*, u32 packet, u8* destination, u32 most) override {
        calls.push_back("write " + std::to_string(packet) + " " + std::to_string(most));
        Bytes bytes = message_bytes("u" + std::to_string(pending));
        if (pending == 0 || bytes.size() > most)
            return 0;
        --pending;
        std::memcpy(destination, bytes.data(), bytes.size());
        return u32(bytes.size());
    }
    void end_packet(PeerId) override { calls.push_back("end_packet"); }

    int pending = 1;
    std::vector<std::string> calls;
};

TEST(ConnectionTransmit, ThePacketWriterAddsUnreliableBytesTwicePerDatagram) {
    Bench bench;
    RecordingWriter writer;
    bench.connection.set_packet_writer(&writer);
    bench.connect();
    bench.pass();
    // The first write is offered a tenth of the space after the header.
    // A second datagram is tried and, with nothing in it, not sent.
    EXPECT_EQ(writer.calls, (std::vector<std::string>{"begin", "has_data", "write 0 119",
                                                      "write 0 1187", "end_packet", "write 1 119",
                                                      "write 1 1192", "end_packet"}));
    std::vector<Bytes> sent = bench.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(control_of(sent[0]), message_bytes("u1"));
}

} // namespace
} // namespace korvalin::test

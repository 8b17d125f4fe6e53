// The receiving half of the connection, fed hand-built datagrams over the in-memory pair.
#include "tests/network/connection_fixture.h"

namespace korvalin::test {
namespace {

using Bench = ConnectionBench;

TEST(ConnectionReceive, TwoConnectionsThatBothRequestConnectEachOther) {
    FakeTickSource ticks;
    JobPool pool{0};
    MemoryTransportPair pair(1, 2, 1, 2);
    Connection a(pair.a(), pool.jobs, 4096, 4096, false);
    Connection b(pair.b(), pool.jobs, 4096, 4096, false);
    a.ensure_endpoint(2);
    b.ensure_endpoint(1);
    a.transmit();
    b.transmit();
    Receiver ra(a), rb(b);
    a.receive(ra.callback);
    b.receive(rb.callback);
    EXPECT_EQ(a.find(2)->peer_id_byte, b.find(1)->own_id);
    EXPECT_EQ(b.find(1)->peer_id_byte, a.find(2)->own_id);
    // Each answered the other's request with a reply, which the handshake already settled.
    EXPECT_EQ(a.find(2)->packets_out, 2u);
    a.receive(ra.callback);
    b.receive(rb.callback);
    EXPECT_EQ(a.find(2)->peer_id_byte, b.find(1)->own_id);
    EXPECT_FALSE(a.is_broken(2) || b.is_broken(1));
    EXPECT_GE(a.find(2)->own_id, 2);
}

TEST(ConnectionReceive, HandshakesAndStrayDataAreCheckedBeforeAnythingIsAccepted) {
    {
        Bench bench;
        bench.inject({0, Bench::peer_id, 9});
        bench.receive();
        EXPECT_TRUE(bench.connection.is_broken(Bench::peer)) << "a 3-byte handshake";
        EXPECT_EQ(bench.connection.find(Bench::peer)->drops.broke, 1u);
    }
    {
        Bench bench;
        bench.connection.ensure_endpoint(Bench::peer);
        Endpoint& endpoint = *bench.connection.find(Bench::peer);
        // Data before the handshake, then to a wrong id: counted, ignored.
        bench.inject(datagram({endpoint.own_id, 0, 0, message_bytes("early")}));
        bench.receive();
        EXPECT_EQ(endpoint.drops.ignored, 1u);
        bench.connect();
        bench.inject(datagram({u8(endpoint.own_id ^ 1), 0, 0, message_bytes("stray")}));
        bench.inject(datagram({endpoint.own_id, 0, 0, message_bytes("first")}));
        bench.receive();
        EXPECT_EQ(endpoint.drops.ignored, 2u);
        EXPECT_EQ(bench.receiver.messages, std::vector<std::string>{"first"});
        // After data a handshake is ignored, even a malformed one.
        bench.inject({0, 5, 1});
        bench.receive();
        EXPECT_EQ(endpoint.drops.ignored, 3u);
        EXPECT_FALSE(endpoint.broken);
        EXPECT_EQ(endpoint.packets_in, 5u) << "every datagram counts";
    }
}

TEST(ConnectionReceive, HeaderFaultsBreakTheEndpoint) {
    const struct {
        const char* name;
        Data data;
        bool reliable_beyond_datagram;
    } cases[] = {
        {"reserved bit", {0, 0, 0, {}, {1}, 0, 1}, false},
        {"ack of a packet never sent", {0, 0, 3, {}, {1}}, false},
        {"reliable length beyond the datagram", {0, 0, 0, {1, 2, 3}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        Endpoint& endpoint = bench.connect();
        Data data = c.data;
        data.id = endpoint.own_id;
        Bytes bytes = datagram(data);
        if (c.reliable_beyond_datagram)
            bytes.pop_back();
        bench.inject(bytes);
        bench.receive();
        EXPECT_TRUE(endpoint.broken);
        EXPECT_TRUE(bench.receiver.sections.empty());
    }
}

TEST(ConnectionReceive, EarlyPacketsAreHeldBackAndDeliveredInOrder) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    u8 id = endpoint.own_id;
    for (u32 p = 0; p < 5; ++p)
        bench.inject(datagram({id, p, 0}));
    bench.receive();
    ASSERT_EQ(endpoint.next_expected, 5u) << "packets without sections move on too";
    for (u32 p : {6u, 7u, 5u})
        bench.inject(datagram({id, p, 0, message_bytes("r" + std::to_string(p)),
                               message_bytes("c" + std::to_string(p))}));
    bench.receive();
    EXPECT_EQ(bench.receiver.messages,
              (std::vector<std::string>{"c6", "c7", "r5", "r6", "r7", "c5"}));
    EXPECT_EQ(bench.receiver.packets(), (std::vector<u32>{6, 7, 5, 6, 7, 5}));
    EXPECT_EQ(endpoint.next_expected, 8u);
    EXPECT_TRUE(endpoint.verify());

    // A duplicate of a held packet is held once; a late one is not delivered again.
    bench.inject(datagram({id, 10, 0, message_bytes("r10")}));
    bench.inject(datagram({id, 10, 0, message_bytes("r10")}));
    bench.inject(datagram({id, 6, 0, message_bytes("r6 again")}));
    bench.receive();
    EXPECT_EQ(endpoint.held_count, 1u);
    EXPECT_EQ(bench.receiver.messages.size(), 6u);
    EXPECT_TRUE(endpoint.verify());
}

TEST(ConnectionReceive, PacketsOutsideTheWindowAreDroppedWithoutEffect) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    u8 id = endpoint.own_id;
    // A skip over a whole window, then any datagram to drain it: next_expected is 4096.
    bench.inject(datagram({id, 0, 0, {}, Bytes{254} + u16_bytes(0) + u16_bytes(4096)}));
    bench.inject(datagram({id, 1, 0}));
    bench.receive();
    ASSERT_EQ(endpoint.next_expected, 4096u);
    u32 late_before = endpoint.drops.late;
    bench.inject(datagram({id, 0, 0, message_bytes("ancient")}));
    bench.inject(datagram({id, 4096 + 4096, 0, message_bytes("too far ahead")}));
    bench.receive();
    EXPECT_EQ(endpoint.drops.late, late_before + 2);
    EXPECT_EQ(endpoint.held_count, 0u);
    EXPECT_EQ(endpoint.next_expected, 4096u);
    EXPECT_FALSE(endpoint.broken);
    EXPECT_EQ(std::count(bench.receiver.messages.begin(), bench.receiver.messages.end(), "ancient"),
              0);
}

TEST(ConnectionReceive, ANackGoesOutAfterMoreThanFivePacketsAreHeldBehindAGap) {
    for (u32 held : {5u, 6u}) {
        SCOPED_TRACE(held);
        Bench bench;
        Endpoint& endpoint = bench.connect();
        // Each carries a reserved control byte, so that each wants an acknowledgement.
        for (u32 p = 1; p <= held; ++p)
            bench.inject(datagram({endpoint.own_id, p, 0, {}, {250}}));
        bench.receive();
        bench.pass();
        std::vector<Bytes> sent = bench.sent();
        ASSERT_EQ(sent.size(), 1u);
        Bytes control = control_of(sent[0]);
        if (held == 6) {
            EXPECT_EQ(control, (Bytes{253, 0, 0}));
            EXPECT_EQ(endpoint.nack_mark, 6u);
        } else {
            EXPECT_TRUE(control.empty());
        }
    }
}

TEST(ConnectionReceive, SkipsAndResendsHoldWhatLiesAheadOnce) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    u8 id = endpoint.own_id;
    for (u32 p = 0; p < 4; ++p)
        bench.inject(datagram({id, p, 0}));
    bench.receive();
    ASSERT_EQ(endpoint.next_expected, 4u);

    bench.inject(datagram({id, 9, 0, {}, Bytes{254} + u16_bytes(3) + u16_bytes(6)}));
    bench.receive();
    EXPECT_EQ(endpoint.held_count, 3u) << "4 and 5 by the skip, 9 itself";
    EXPECT_TRUE(endpoint.is_held(4) && endpoint.is_held(5) && !endpoint.is_held(3));

    // A resend below next_expected is skipped; at or above it, it acts as the packet; a second
    // one of the same packet is neither pushed nor stored again.
    Bytes r2 = message_bytes("resent 2"), r6 = message_bytes("resent 6");
    Bytes control = Bytes{255} + u16_bytes(2) + u16_bytes(u32(r2.size())) + r2 + Bytes{255} +
                    u16_bytes(6) + u16_bytes(u32(r6.size())) + r6 + Bytes{255} + u16_bytes(6) +
                    u16_bytes(u32(r6.size())) + r6;
    bench.inject(datagram({id, 10, 0, {}, control}));
    bench.receive();
    EXPECT_EQ(endpoint.held_count, 3u) << "4 and 5 were due at once: 9, 10 and 6 wait";
    EXPECT_EQ(endpoint.next_expected, 6u);
    EXPECT_EQ(endpoint.receive_store.used(), 8 + r6.size());
    bench.inject(datagram({id, 7, 0}));
    bench.inject(datagram({id, 8, 0}));
    bench.receive();
    EXPECT_EQ(endpoint.next_expected, 11u);
    EXPECT_EQ(
        std::count(bench.receiver.messages.begin(), bench.receiver.messages.end(), "resent 6"), 1);
    EXPECT_EQ(
        std::count(bench.receiver.messages.begin(), bench.receiver.messages.end(), "resent 2"), 0);
    EXPECT_TRUE(endpoint.receive_store.empty());
    EXPECT_TRUE(endpoint.verify());
}

TEST(ConnectionReceive, MalformedControlMessagesBreakTheEndpoint) {
    const struct {
        const char* name;
        Bytes control;
    } cases[] = {
        {"skip with first = end", Bytes{254} + u16_bytes(3) + u16_bytes(3)},
        {"skip reaching a window ahead", Bytes{254} + u16_bytes(2) + u16_bytes(4098)},
        {"resend longer than its section", Bytes{255} + u16_bytes(3) + u16_bytes(40) + Bytes{1}},
        {"skip cut short", Bytes{254, 0}},
        {"nack of a packet never sent", Bytes{253} + u16_bytes(0)},
        {"pong cut short", Bytes{252, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        Endpoint& endpoint = bench.connect();
        bench.inject(datagram({endpoint.own_id, 0, 0, {}, c.control}));
        bench.receive();
        EXPECT_TRUE(endpoint.broken);
        EXPECT_EQ(endpoint.held_count, 0u);
    }
    // A ping cut short is answered all the same.
    Bench bench;
    Endpoint& endpoint = bench.connect();
    bench.inject(datagram({endpoint.own_id, 0, 0, {}, Bytes{251, 0}}));
    bench.receive();
    EXPECT_FALSE(endpoint.broken);
    EXPECT_TRUE(endpoint.pong_due);
}

// As many newer messages as the window keeps the status of, which make every earlier one too old
// to tell.
void send_a_window_of_messages(Connection& connection) {
    const u8 byte = 1;
    for (u32 i = 0; i < packet_window; ++i) {
        connection.send_reliable(Bench::peer, &byte, 1);
        if (i % 512 == 511)
            connection.flush_reliable();
    }
    connection.flush_reliable();
}

TEST(ConnectionReceive, MessageStatusFollowsAMessageFromQueueToAcknowledgement) {
    Bench bench;
    Endpoint& endpoint = bench.connect();
    Connection& connection = bench.connection;
    u32 id = connection.send_reliable(Bench::peer, message_bytes("hello").data(), 8);
    EXPECT_EQ(id, 1u) << "ids count from 1";
    EXPECT_EQ(connection.message_status(Bench::peer, id), message_queued);
    bench.pass();
    ASSERT_EQ(bench.sent().size(), 1u);
    EXPECT_EQ(connection.message_status(Bench::peer, id), message_sent);
    EXPECT_EQ(connection.packet_status(Bench::peer, 0), 1u);
    bench.inject(datagram({endpoint.own_id, 0, 1}));
    bench.receive();
    EXPECT_EQ(connection.message_status(Bench::peer, id), message_acknowledged);
    EXPECT_EQ(connection.packet_status(Bench::peer, 0), 2u);
    EXPECT_TRUE(endpoint.resend_store.empty());
    // 4096 newer messages make it too old to tell.
    send_a_window_of_messages(connection);
    EXPECT_EQ(connection.message_status(Bench::peer, id), message_too_old);
    // Acknowledged is acknowledged however old; the next, sent and never acknowledged, is not.
    const u8 byte = 1;
    connection.send_reliable(Bench::peer, &byte, 1);
    connection.flush_reliable();
    EXPECT_EQ(connection.message_status(Bench::peer, id + 1), message_too_old);
    EXPECT_TRUE(connection.is_acknowledged(Bench::peer, id));
    EXPECT_FALSE(connection.is_acknowledged(Bench::peer, id + 1));
    EXPECT_EQ(connection.message_status(0x999, id), message_unknown);
    EXPECT_EQ(connection.packet_status(0x999, 0), message_too_old);
}

// The counters as a long run leaves them: the next packet to send and to expect, the next
// message id and the last ping number, as if that many had gone before.
void start_counters(Endpoint& endpoint, u32 packet, u32 expected, u32 message, u16 ping) {
    endpoint.next_packet = endpoint.packets_sent = endpoint.store_next = packet;
    endpoint.first_unacked = endpoint.acked_mark = endpoint.highest_ack = packet;
    endpoint.resend_next = endpoint.last_message_packet = packet;
    endpoint.next_expected = endpoint.expected_mark = expected;
    endpoint.next_message = message;
    endpoint.last_message_id = endpoint.acked_message = message - 1;
    endpoint.ping_counter = ping;
}

// Each counter started just before its wrap and taken past it: sent packets are acknowledged and
// their messages' status follows, the peer's packets are held back, skipped and delivered in
// order, a message 4096 ids back is too old to tell, and a pong between two pings gives the loss.
TEST(ConnectionReceive, CountersKeepTheirOrderAcrossTheirWrap) {
    constexpr u32 before_wrap = 0xFFFFFFFDu; // three steps before
    const struct {
        const char* name;
        u32 packet, expected, message;
        u16 ping;
    } cases[] = {
        {"from the start", 0, 0, 1, 0},
        {"sent packets", before_wrap, 0, 1, 0},
        {"received packets", 0, before_wrap, 1, 0},
        {"message ids", 0, 0, before_wrap, 0},
        {"ping numbers", 0, 0, 1, 0xFFFE},
    };
    // A row that fails stops there; the others still run.
    auto run = [](const auto& c) {
        Bench bench;
        Connection& connection = bench.connection;
        Endpoint& endpoint = bench.connect();
        u8 id = endpoint.own_id;
        start_counters(endpoint, c.packet, c.expected, c.message, c.ping);

        // Five messages in five datagrams; the peer acknowledges two of them, then all.
        std::vector<u32> ids;
        for (u32 k = 0; k < 5; ++k) {
            Bytes bytes = message_bytes("m" + std::to_string(k));
            ids.push_back(connection.send_reliable(Bench::peer, bytes.data(), u32(bytes.size())));
            bench.pass();
        }
        ASSERT_EQ(bench.sent().size(), 5u);
        for (u32 k = 0; k < 5; ++k)
            EXPECT_EQ(connection.message_status(Bench::peer, ids[k]), message_sent) << k;
        u32 e = c.expected;
        bench.inject(datagram({id, e, c.packet + 2, message_bytes("r0")}));
        bench.receive();
        for (u32 k = 0; k < 5; ++k) {
            EXPECT_EQ(connection.message_status(Bench::peer, ids[k]),
                      k < 2 ? message_acknowledged : message_sent)
                << k;
            EXPECT_EQ(connection.packet_status(Bench::peer, c.packet + k), k < 2 ? 2u : 1u) << k;
        }
        EXPECT_EQ(connection.packet_status(Bench::peer, c.packet + 5), 0u) << "not sent yet";
        bench.inject(datagram({id, e + 1, c.packet + 5, message_bytes("r1")}));
        bench.receive();
        for (u32 k = 0; k < 5; ++k)
            EXPECT_EQ(connection.message_status(Bench::peer, ids[k]), message_acknowledged) << k;
        EXPECT_TRUE(endpoint.resend_store.empty());

        // The peer's packets out of order, a late duplicate, and a skip over 7 and 8.
        for (u32 k : {3u, 5u, 2u, 3u, 4u})
            bench.inject(
                datagram({id, e + k, c.packet + 5, message_bytes("r" + std::to_string(k))}));
        bench.inject(datagram({id, e + 6, c.packet + 5, message_bytes("r6"),
                               Bytes{254} + u16_bytes(e + 7) + u16_bytes(e + 9)}));
        bench.inject(datagram({id, e + 9, c.packet + 5, message_bytes("r9")}));
        bench.receive();
        EXPECT_EQ(bench.receiver.messages,
                  (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r9"}));
        EXPECT_EQ(endpoint.next_expected, e + 10);

        // Two pings, one datagram apart: the pong between them tells that it was lost.
        endpoint.loss = 0.5f;
        bench.step(1.0f);
        bench.pass();
        bench.pass(0.6f);
        ASSERT_EQ(bench.sent().size(), 2u);
        bench.inject(datagram(
            {id, e + 10, c.packet + 7, {}, pong_bytes(0, 0, u16(c.ping + 1), u16(c.ping + 2))}));
        bench.receive();
        EXPECT_EQ(endpoint.loss, 1.0f);
        EXPECT_EQ(endpoint.pings_outstanding, 0u);

        // 4096 newer messages make the first too old to tell; acknowledged it stays.
        send_a_window_of_messages(connection);
        EXPECT_EQ(connection.message_status(Bench::peer, ids[0]), message_too_old);
        EXPECT_TRUE(connection.is_acknowledged(Bench::peer, ids[0]));
        EXPECT_EQ(connection.message_status(Bench::peer, endpoint.last_message_id), message_sent);
        EXPECT_FALSE(endpoint.broken);
        EXPECT_TRUE(endpoint.verify());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// Packet 0 is lost and a small receive store fills with what came after it: a further early
// section is not kept (its sender resends it, as after a loss), and the resend of packet 0, for
// which the store has no room, still lets everything go in order.
TEST(ConnectionReceive, AFullReceiveStoreDropsEarlySectionsAndStillTakesTheDueOne) {
    Bench bench(8192, 256);
    Endpoint& endpoint = bench.connect();
    u8 id = endpoint.own_id;
    auto section = [](u32 k) { return message_bytes(std::string(50, char('a' + k))); };
    for (u32 p = 1; p <= 5; ++p)
        bench.inject(datagram({id, p, 0, section(p)}));
    bench.receive();
    EXPECT_EQ(endpoint.drops.no_room, 1u);
    EXPECT_FALSE(endpoint.is_held(5));
    Bytes due = section(0);
    bench.inject(
        datagram({id, 6, 0, {}, Bytes{255} + u16_bytes(0) + u16_bytes(u32(due.size())) + due}));
    bench.inject(datagram({id, 7, 0}));
    bench.receive();
    EXPECT_EQ(endpoint.next_expected, 5u);
    bench.inject(datagram({id, 5, 0, section(5)}));
    bench.receive();
    EXPECT_FALSE(endpoint.broken);
    EXPECT_EQ(endpoint.next_expected, 8u);
    std::vector<std::string> expected;
    for (u32 k = 0; k <= 5; ++k)
        expected.push_back(std::string(50, char('a' + k)));
    EXPECT_EQ(bench.receiver.messages, expected);
    EXPECT_TRUE(endpoint.receive_store.empty());
    EXPECT_TRUE(endpoint.verify());
}

TEST(ConnectionReceive, UnusedEndpointsLingerUnlessConnectionsAreExplicit) {
    for (bool explicit_connections : {true, false}) {
        SCOPED_TRACE(explicit_connections);
        Bench bench(8192, 8192, explicit_connections);
        Endpoint& endpoint = bench.connect();
        bench.connection.send_reliable(Bench::peer, message_bytes("queued").data(), 9);
        PeerIdSet none(default_allocator());
        bench.connection.update_usage(none);
        EXPECT_FALSE(bench.connection.is_used(Bench::peer));
        ASSERT_TRUE(bench.connection.has_endpoint(Bench::peer)) << "queued data lingers";
        EXPECT_TRUE(endpoint.lingering != explicit_connections);
        bench.step(1.0f);
        bench.connection.update_usage(none);
        EXPECT_EQ(bench.connection.has_endpoint(Bench::peer), explicit_connections);
    }
    // Nothing queued: the endpoint goes at once.
    Bench bench;
    bench.connect();
    PeerIdSet in_use(default_allocator());
    in_use.get_or_insert(Bench::peer);
    bench.connection.update_usage(in_use);
    EXPECT_TRUE(bench.connection.is_used(Bench::peer));
    bench.connection.update_usage(PeerIdSet(default_allocator()));
    EXPECT_FALSE(bench.connection.has_endpoint(Bench::peer));
}

TEST(ConnectionReceive, EndpointsAreMadeOnDemandAndLookupsFindTheFirst) {
    Bench bench;
    Connection& connection = bench.connection;
    Endpoint* first = connection.create_endpoint(Bench::peer);
    Endpoint* second = connection.create_endpoint(Bench::peer);
    ASSERT_TRUE(first && second && first != second);
    EXPECT_EQ(connection.endpoints().size(), 2u);
    EXPECT_EQ(connection.find(Bench::peer), first);
    EXPECT_EQ(second->serial, first->serial + 1);
    EXPECT_EQ(connection.endpoint_id(Bench::peer), first->serial);
    EXPECT_EQ(connection.peer_of_endpoint(second->serial).peer, Bench::peer);
    EXPECT_FALSE(connection.peer_of_endpoint(-5).found);
    connection.destroy_endpoint(0x999);
    connection.destroy_endpoint(Bench::peer);
    EXPECT_EQ(connection.find(Bench::peer), second);
    // The transport knows only its one peer.
    EXPECT_EQ(connection.send_reliable(0x999, nullptr, 0), 0u);
    EXPECT_EQ(connection.create_endpoint(0x999), nullptr);
    EXPECT_EQ(connection.endpoint_id(0x999), -1);
}

} // namespace
} // namespace korvalin::test

// The Steam transport over the in-process hub: which peers it addresses, its packet filters, its
// channels, and the client backend that accepts sessions; then two connections over two clients
// that carry reliable messages once each side has proved itself.
#include "network/peer_auth_session.h"
#include "steam/steam_client.h"
#include "tests/network/connection_fixture.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/log_capture.h"

#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::arabic_user;
using test::english_user;

// Both users are started before each test, while the transport under test begins without a
// networking interface. Tests that move packets must hand it one first, and the helpers below play
// the Arabic side on the hub directly.
class SteamP2PTransportTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
    }
    // The interface is looked up for whichever context is current, so the context is switched
    // first. It stays switched afterwards, and code that relies on the current user must set it
    // again, as from_arabic does at its end.
    steamworks::SteamNetworkingApi* net(steamworks::SteamHubContext* context) {
        steamworks::hub_set_current_context(context);
        return steamworks::steam_networking();
    }
    // The Arabic side sends to the English one, whose session is accepted.
    void from_arabic(const std::vector<u8>& bytes, int type = steamworks::p2p_unreliable,
                     int channel = 0) {
        net(english)->accept_p2p_session(arabic_user);
        net(arabic)->send_p2p_packet(english_user, bytes.data(), u32(bytes.size()), type,
                                     channel);
        steamworks::hub_set_current_context(english);
    }
    // Reads at most one packet, and an empty vector means none was waiting on that channel. The
    // session is accepted here, after the English side has already sent. The Arabic context is
    // left current.
    std::vector<u8> read_at_arabic(int channel) {
        net(arabic)->accept_p2p_session(english_user);
        u8 buffer[2048];
        u32 size;
        u64 remote;
        if (!net(arabic)->read_p2p_packet(buffer, sizeof buffer, size, remote, channel))
            return {};
        return std::vector<u8>(buffer, buffer + size);
    }

    SteamP2PTransport transport;
};

TEST_F(SteamP2PTransportTest, OnlyValidSteamIdsAreAddressedAndOnlySoManyAtOnce) {
    // A Steam ID holds, from the top, 8 bits of universe, 4 of account type, 20 of instance and 32
    // of account number. So 0x0110000500000001 reads as universe 1, type 1, instance 5, account 1,
    // and is refused for its instance alone.
    struct Case {
        u64 id;
        bool valid;
    } cases[] = {
        {invalid_peer, false},          {english_user, true},
        {0x0110000000000001, true},     // individual, instance 0
        {0x0110000500000001, false},    // individual, instance 5
        {0x0110000100000000, false},    // individual, account 0
        {0x0010000100000001, false},    // universe 0
        {0x0510000100000001, false},    // universe 5
        {0x0100000100000001, false},    // account type 0
        {0x01B0000000000001, false},    // account type 11
        {0x0170000000000009, true},     // clan
        {0x0170000100000009, false},    // clan with an instance
        {0x0130000000000007, true},     // game server
        {0x0140000000000000, false},    // anonymous game server, account 0
        {0x01A0000000000001, true},     // account type 10
    };
    for (const Case& c : cases)
        EXPECT_EQ(transport.has_peer(c.id), c.valid) << std::hex << c.id;

    // Fills every peer slot with valid ids, so the refusal that follows can only come from the
    // limit. The loop above already asked about english_user and got true, which shows that asking
    // does not take a slot.
    for (u32 i = 0; i < SteamP2PTransport::max_peers; ++i)
        transport.open_peer(0x0110000100001000 + i);
    EXPECT_FALSE(transport.has_peer(english_user));
    EXPECT_TRUE(transport.has_peer(0x0110000100001000)); // already open
    // This id was opened at i = 5. Removing it frees one slot, enough for english_user to be
    // addressable again.
    transport.remove_peer(0x0110000100001005);
    EXPECT_TRUE(transport.has_peer(english_user));
}

// Filters are plain functions, so the list they write to travels in the context pointer, which
// must be a vector of strings. An entry starts with 1 when the Arabic user sent it, as in "1:a1",
// and with 0 otherwise.
bool record(PeerId sender, const u8* bytes, u32 size, void* context, bool consume) {
    auto* seen = static_cast<std::vector<std::string>*>(context);
    seen->push_back(std::to_string(sender == arabic_user) + ":" +
                    std::string(reinterpret_cast<const char*>(bytes), size));
    return consume;
}
// The filter signature has no room for the consume flag, so this wrapper and the next fix its
// value.
bool consume_all(PeerId sender, const u8* bytes, u32 size, void* context) {
    return record(sender, bytes, size, context, true);
}
bool consume_none(PeerId sender, const u8* bytes, u32 size, void* context) {
    return record(sender, bytes, size, context, false);
}
// Reads the first byte without looking at the size, so it suits only datagrams that are not empty.
// It ignores its context and is registered with null.
bool consume_a(PeerId, const u8* bytes, u32, void*) {
    return bytes[0] == 'a';
}

TEST_F(SteamP2PTransportTest, EveryFilterSeesEachDatagramAndConsumedOnesDrainInOneCall) {
    transport.set_networking(net(english));
    const u8* bytes;
    u32 size;
    PeerId sender;
    // Without filters even a join-protocol header reaches the connection.
    from_arabic({0x7F, 0xFF, 0xFF, 0xFF, 0x00});
    ASSERT_TRUE(transport.receive(bytes, size, sender));
    EXPECT_EQ(std::vector<u8>(bytes, bytes + size), (std::vector<u8>{0x7F, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(sender, arabic_user);

    std::vector<std::string> first, second;
    // The consuming filter is added ahead of the recording one on purpose: "a1" and "a2" still
    // show up in second, so a datagram consumed by one filter is shown to the later ones too.
    ASSERT_TRUE(transport.add_filter(consume_a, nullptr));
    ASSERT_TRUE(transport.add_filter(consume_none, &second));
    for (const char* text : {"a1", "a2", "b3"})
        from_arabic(std::vector<u8>(text, text + 2));
    // A single call passes over the two consumed datagrams and returns the third.
    ASSERT_TRUE(transport.receive(bytes, size, sender));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "b3");
    EXPECT_EQ(second, (std::vector<std::string>{"1:a1", "1:a2", "1:b3"}));

    // Three consumed, then nothing: one call drains them and finds nothing.
    transport.remove_filter(consume_a, nullptr);
    // A filter is named by its function and context together. The count of 2 below shows that this
    // repeated removal did not take consume_none instead.
    transport.remove_filter(consume_a, nullptr); // gone already: nothing
    ASSERT_TRUE(transport.add_filter(consume_all, &first));
    EXPECT_EQ(transport.filter_count(), 2u);
    for (const char* text : {"c1", "c2", "c3"})
        from_arabic(std::vector<u8>(text, text + 2));
    EXPECT_FALSE(transport.receive(bytes, size, sender));
    EXPECT_EQ(first, (std::vector<std::string>{"1:c1", "1:c2", "1:c3"}));
    // The last filter moved into the removed one's place: the order is second, first.
    EXPECT_EQ(second.size(), 6u);
}

TEST_F(SteamP2PTransportTest, AnEleventhFilterIsRefusedAndLogged) {
    std::vector<std::string> seen[SteamP2PTransport::max_filters + 1];
    // The same function is registered each time with a different context, and these count as
    // separate filters. The array has one spare element so that the refused filter also has a
    // context of its own.
    for (u32 i = 0; i < SteamP2PTransport::max_filters; ++i)
        EXPECT_TRUE(transport.add_filter(consume_none, &seen[i]));
    test::LogCapture log;
    EXPECT_FALSE(transport.add_filter(consume_none, &seen[SteamP2PTransport::max_filters]));
    EXPECT_EQ(transport.filter_count(), SteamP2PTransport::max_filters);
    EXPECT_TRUE(log.contains("Steam: Packet filter refused"));
}

TEST_F(SteamP2PTransportTest, EachKindOfTrafficTakesItsChannel) {
    transport.set_networking(net(english));
    // The interface has to be set before this call, because opening the peer sends the byte that
    // is read on channel 4 below. Without an interface nothing would leave.
    transport.open_peer(arabic_user);
    const u8 datagram[] = {9, 9}, auth[] = {0}, voice[] = {5, 5, 5};
    EXPECT_TRUE(transport.send(arabic_user, datagram, 2));
    EXPECT_TRUE(transport.send_auth_message(arabic_user, auth, 1));
    EXPECT_TRUE(transport.send_voice(arabic_user, voice, 3, true));
    EXPECT_EQ(read_at_arabic(0), (std::vector<u8>{9, 9}));
    EXPECT_EQ(read_at_arabic(1), (std::vector<u8>{0}));
    EXPECT_EQ(read_at_arabic(2), (std::vector<u8>{5, 5, 5}));
    EXPECT_EQ(read_at_arabic(4), (std::vector<u8>{0})); // the session's opening byte

    const u8* bytes;
    u32 size;
    PeerId sender;
    // The channel 1 packet is sent first but read last: voice is received ahead of it, and receive
    // finds nothing while it still waits. No channel holds up or leaks into another.
    from_arabic({1, 1}, steamworks::p2p_reliable, 1);
    from_arabic({2}, steamworks::p2p_unreliable, 2);
    ASSERT_TRUE(transport.receive_voice(bytes, size, sender));
    EXPECT_EQ(bytes[0], 2);
    EXPECT_FALSE(transport.receive(bytes, size, sender));
    ASSERT_TRUE(transport.receive_auth_message(bytes, size, sender));
    EXPECT_EQ(size, 2u);

    // A reliable datagram larger than the receive buffer is dropped and counted, not cut.
    from_arabic(std::vector<u8>(max_datagram_size + 1, 3), steamworks::p2p_reliable);
    from_arabic({4});
    // One call discards the oversized packet and goes on to the next, so the caller sees only the
    // single byte.
    ASSERT_TRUE(transport.receive(bytes, size, sender));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(transport.oversize_drops(), 1u);

    transport.remove_peer(arabic_user);
    steamworks::P2PSessionState state;
    EXPECT_FALSE(net(english)->p2p_session_state(arabic_user, state));
}

TEST_F(SteamP2PTransportTest, WithoutAnInterfaceSendsReportDoneAndNothingArrives) {
    const u8 byte = 0;
    const u8* bytes;
    u32 size;
    PeerId sender;
    // Leaves a packet waiting for the English side, so receive fails below for want of an
    // interface and not because its queue is empty.
    from_arabic({1});
    transport.open_peer(arabic_user);
    // Unlike the auth and voice sends, a datagram send reports true even though nothing goes out,
    // as the empty Arabic queue confirms at the end.
    EXPECT_TRUE(transport.send(arabic_user, &byte, 1));
    EXPECT_FALSE(transport.send_auth_message(arabic_user, &byte, 1));
    EXPECT_FALSE(transport.send_voice(arabic_user, &byte, 1, false));
    EXPECT_FALSE(transport.receive(bytes, size, sender));
    EXPECT_FALSE(transport.receive_auth_message(bytes, size, sender));
    EXPECT_FALSE(transport.receive_voice(bytes, size, sender));
    EXPECT_EQ(steamworks::hub_queued_packet_count(arabic), 0u);
}

TEST_F(SteamP2PTransportTest, TheClientAcceptsEverySessionAndLogsFailures) {
    steamworks::hub_set_current_context(english);
    // The client takes its user from the context that is current at construction. It lives on the
    // heap so that it can be destroyed before the registrations are counted.
    auto client = std::make_unique<SteamClient>();
    EXPECT_EQ(client->peer_id(), english_user);
    EXPECT_EQ(client->invalid_peer_id(), invalid_peer);
    EXPECT_EQ(client->transport(), &client->steam_transport());
    EXPECT_EQ(client->steam_transport().networking(), nullptr);

    // Nobody calls accept_p2p_session for the English user here. The client's update must do it,
    // and must also give the transport its interface, which was null until then.
    net(arabic)->send_p2p_packet(english_user, "hi", 2, steamworks::p2p_reliable, 0);
    steamworks::hub_set_current_context(english);
    test::LogCapture log;
    client->update(0.1f);
    const u8* bytes;
    u32 size;
    PeerId sender;
    ASSERT_TRUE(client->transport()->receive(bytes, size, sender));
    EXPECT_EQ(sender, arabic_user);

    client->transport()->send(0x0110000100000077, bytes, 1); // nobody plays that user
    // The send itself does not reveal the failure; it is logged during a later update. The id is
    // printed in hex without its leading zero.
    client->update(0.1f);
    EXPECT_TRUE(log.contains("Steam: Session connect failed 110000100000077, error: "
                             "k_EP2PSessionErrorDestinationNotLoggedIn: target user isn't "
                             "connected to Steam"));
    client.reset();
    EXPECT_EQ(steamworks::hub_registration_count(english), 0u);

    // Without running services the client has no id.
    steamworks::api_shutdown();
    EXPECT_EQ(SteamClient().peer_id(), invalid_peer);
}

// One peer: its client, a connection over its transport, and what it received.
struct Peer {
    // The context must already be current when a Peer is built, since the client is created here
    // and this constructor only stores the pointer.
    Peer(steamworks::SteamHubContext* context, JobDispatcher& jobs)
        : context(context), connection(client.steam_transport(), jobs, 65536, 65536, false),
          receiver(connection) {}
    // Both peers share one thread, so each frame first makes its own user current. The client's
    // update precedes receive because it accepts sessions and supplies the interface.
    void frame(f32 dt) {
        steamworks::hub_set_current_context(context);
        client.update(dt);
        connection.receive(receiver.callback);
        connection.update(dt);
        connection.transmit();
    }
    steamworks::SteamHubContext* context;
    SteamClient client;
    // Declared after the client, whose transport it is built on, and before the receiver, which is
    // built on it. Members are constructed in this order and destroyed in reverse.
    Connection connection;
    test::Receiver receiver;
};

TEST_F(SteamP2PTransportTest, ReliableMessagesFlowOverTwoClientsOnceBothSidesAreProved) {
    test::JobPool pool{2};
    steamworks::hub_set_current_context(english);
    Peer en(english, pool.jobs);
    steamworks::hub_set_current_context(arabic);
    Peer ar(arabic, pool.jobs);
    // The Arabic side's verdict on the English ticket is held for 150 frames; unheld, the
    // messages arrive within 60.
    steamworks::hub_set_auth_delay(arabic, 150);
    steamworks::hub_set_p2p_conditions(english, {0.2, 0.1, 0.2, 0, 5});

    std::vector<std::string> sent;
    // All fifty messages are queued before any frame has run, so a non-zero result means accepted
    // for sending, not delivered.
    for (int i = 0; i < 50; ++i) {
        sent.push_back("message " + std::to_string(i));
        test::Bytes bytes = test::message_bytes(sent.back());
        ASSERT_NE(en.connection.send_reliable(arabic_user, bytes.data(), u32(bytes.size())), 0u);
    }
    // 120 frames lie between the two figures above: long enough for unheld messages to have
    // arrived, and short of the 150 for which the verdict is held. An empty receiver therefore
    // shows the hold at work and not a slow link.
    for (int frame = 0; frame < 120; ++frame) {
        en.frame(1 / 60.0f);
        ar.frame(1 / 60.0f);
    }
    // Held while the English side is unproved.
    EXPECT_TRUE(ar.receiver.messages.empty());
    EXPECT_NE(ar.connection.find(english_user)->auth->state(), auth_authenticated);
    // Stops as soon as the expected number has arrived, with 600 further frames, or ten seconds of
    // simulated time, as the limit.
    for (int frame = 0; frame < 600 && ar.receiver.messages.size() < sent.size(); ++frame) {
        en.frame(1 / 60.0f);
        ar.frame(1 / 60.0f);
    }
    // Comparing the whole lists checks order as well as content, so a lost, repeated or swapped
    // message fails here.
    EXPECT_EQ(ar.receiver.messages, sent);
    EXPECT_FALSE(en.connection.is_broken(arabic_user) || ar.connection.is_broken(english_user));
    EXPECT_EQ(ar.connection.find(english_user)->auth->state(), auth_authenticated);
    EXPECT_EQ(en.connection.find(arabic_user)->auth->state(), auth_authenticated);
}

} // namespace
} // namespace korvalin

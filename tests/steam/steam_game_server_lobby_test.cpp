// The join object against a game server over the in-process hub: a join with and without a
// password, the ways it fails (ping, silence, a full server, a broken endpoint), what its filter
// takes, answers cut short, the names it asks for, and the rules it fetches.
#include "steam/steam_game_server_lobby.h"

#include "network/connection.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "steam/steam_callback.h"
#include "steam/steam_p2p_transport.h"
#include "tests/steam/steam_game_server_fixture.h"
#include "tests/support/log_capture.h"

#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

namespace jp = join_protocol;
using test::arabic_user;
using test::english_user;
using test::JoinClient;

// Every test here starts one server through start_server and then lets JoinClients, each with its
// own Network, join it. Time moves only through frames, 0.05 s a step, so the frame counts below
// are exact durations: 20 frames are one second.
class SteamGameServerLobbyTest : public test::GameServerFixture {
protected:
    // start_server sets no port, so this has to equal the default in SteamGameServerSettings;
    // otherwise the joins would ping a port where nobody answers.
    static constexpr u16 query_port = 27016;

    // The password is copied with strcpy, so it has to fit its field together with its terminator;
    // an empty one lets clients join without a password. start_connected waits at most five frames
    // for the server to connect before this returns.
    SteamGameServer& start_server(u32 max_players = 4, const char* password = "") {
        SteamGameServerSettings settings{.max_players = i32(max_players)};
        std::strcpy(settings.password, password);
        std::strcpy(settings.game_description, "Boxes in a yard");
        std::strcpy(settings.server_version, "1.2");
        return start_connected(settings);
    }
    // Frames until the join object leaves joining (at most 30 s).
    void settle(SteamGameServerLobby& lobby) {
        // The 600 frames reach past the join's own twenty-second limit, so an unanswered join ends
        // as failed and not as joining. Each frame also moves the server and the other clients, so
        // joins begun together time out together.
        for (u32 i = 0; i < 600 && lobby.state() == SteamGameServerLobby::joining; ++i)
            frames(1);
    }
    // Copies the members, so the result can be compared with a vector and does not change when a
    // later frame brings a new list.
    static std::vector<PeerId> list(const SteamGameServerLobby& lobby) {
        return {lobby.members().begin(), lobby.members().end()};
    }
};

TEST_F(SteamGameServerLobbyTest, ClientsJoinFollowTheMemberListAndLeave) {
    SteamGameServer& server = start_server();
    JoinClient& ada = joiner(english);
    JoinClient& bo = joiner(arabic);
    SteamGameServerLobby* a = ada.join(query_port);
    ASSERT_NE(a, nullptr);
    // No frame has run since join, so the ping answer that carries the server's id cannot have
    // been handled yet.
    EXPECT_EQ(a->server_id(), 0u) << "before the ping answered";
    settle(*a);
    ASSERT_EQ(a->state(), SteamGameServerLobby::joined);
    EXPECT_EQ(a->server_id(), server_id());
    EXPECT_STREQ(a->game_description(), "Boxes in a yard");
    EXPECT_STREQ(a->server_name(), "Yard server");
    EXPECT_STREQ(a->server_version(), "1.2");
    EXPECT_STREQ(server.member_name(english_user), "Ada");

    SteamGameServerLobby* b = bo.join(query_port);
    settle(*b);
    // settle stops as soon as Bo leaves joining, which an accept alone brings about. The member
    // list is a packet of its own, so both clients get two more frames to read it.
    frames(2);
    std::vector<PeerId> both{english_user, arabic_user};
    EXPECT_EQ(list(*a), both);
    EXPECT_EQ(list(*b), both);
    PeerIdSet peers(default_allocator());
    a->add_peers_in_use(peers);
    EXPECT_EQ(peers.size(), 3u) << "the members and the server";

    steamworks::hub_set_current_context(english);
    // The join put the server in Ada's history. The flags are compared whole, so it must not be
    // marked as a favorite too. The address is the default of JoinClient::join: 0x7F000001 is
    // 127.0.0.1.
    std::vector<steamworks::HubFavoriteGame> history = steamworks::hub_favorite_games(english);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].flags, steamworks::favorite_flag_history);
    EXPECT_EQ(history[0].query_port, query_port);
    EXPECT_EQ(history[0].ip, 0x7F000001u);

    // leave deletes the join object, so b dangles from here and only the server and Ada's side are
    // checked.
    bo.leave();
    frames(2);
    EXPECT_EQ(members(server), std::vector<PeerId>{english_user});
    EXPECT_EQ(list(*a), std::vector<PeerId>{english_user});
}

TEST_F(SteamGameServerLobbyTest, AClientWithThePasswordJoinsAndOthersTimeOut) {
    start_server(4, "swordfish");
    JoinClient& ada = joiner(english);
    JoinClient& bo = joiner(arabic);
    JoinClient& cy = joiner(third);
    SteamGameServerLobby* right = ada.join(query_port, "swordfish");
    SteamGameServerLobby* wrong = bo.join(query_port, "swordfisk");
    SteamGameServerLobby* none = cy.join(query_port);
    settle(*right);
    EXPECT_EQ(right->state(), SteamGameServerLobby::joined);
    // All three joins began before the same frame, so waiting for the one without a password also
    // takes the one with the wrong password past its limit. Neither gets a reason of its own: to
    // the client, a refused password looks like silence.
    settle(*none);
    for (SteamGameServerLobby* lobby : {wrong, none}) {
        EXPECT_EQ(lobby->state(), SteamGameServerLobby::failed);
        EXPECT_EQ(lobby->fail_reason(), SteamGameServerLobby::timeout);
    }
    EXPECT_EQ(members(*server), std::vector<PeerId>{english_user});
}

TEST_F(SteamGameServerLobbyTest, PingFailuresSilenceAFullServerAndBrokenEndpointsFailTheJoin) {
    start_server(1);
    JoinClient& ada = joiner(english);
    JoinClient& bo = joiner(arabic);
    JoinClient& cy = joiner(third);

    // No server answers at port 27017, so the ping itself fails. Two frames are only 0.1 s, which
    // shows that this timeout comes from the failed ping and not from the twenty-second wait.
    SteamGameServerLobby* unreachable = cy.join(query_port + 1);
    frames(2);
    EXPECT_EQ(unreachable->state(), SteamGameServerLobby::failed);
    EXPECT_EQ(unreachable->fail_reason(), SteamGameServerLobby::timeout);
    cy.leave();

    SteamGameServerLobby* first = ada.join(query_port);
    settle(*first);
    ASSERT_EQ(first->state(), SteamGameServerLobby::joined);
    // Ada holds the single place, so Bo is turned away with a reason of his own, unlike a client
    // with a refused password.
    SteamGameServerLobby* full = bo.join(query_port);
    settle(*full);
    EXPECT_EQ(full->state(), SteamGameServerLobby::failed);
    EXPECT_EQ(full->fail_reason(), SteamGameServerLobby::server_is_full);

    // The server's endpoint breaks under the joined client, and the client's under the server.
    const PeerId host_id = server_id();
    // Each Connection keeps its own endpoint for the other side, so both are marked, each with its
    // own context current. ensure_endpoint goes first so that there is an endpoint to mark.
    steamworks::hub_set_current_context(english);
    ada.net.connection()->ensure_endpoint(host_id);
    ada.net.connection()->mark_broken(host_id);
    steamworks::hub_set_current_context(host);
    net.connection()->ensure_endpoint(english_user);
    net.connection()->mark_broken(english_user);
    test::LogCapture log;
    // One frame is enough for both sides to notice. The log prints the id in hexadecimal without
    // its leading zero: 0x0110000100000001 becomes 110000100000001.
    frames(1);
    EXPECT_EQ(first->state(), SteamGameServerLobby::failed);
    EXPECT_EQ(first->fail_reason(), SteamGameServerLobby::timeout);
    EXPECT_TRUE(members(*server).empty());
    EXPECT_TRUE(log.contains("Removing game server member 110000100000001 since connection is "
                             "broken"));
}

TEST_F(SteamGameServerLobbyTest, NoJoinObjectIsMadeBeyondTheTransportsFilterPlaces) {
    start_server();
    JoinClient& ada = joiner(english);
    std::vector<SteamGameServerLobby*> made;
    // Each join object takes one filter place in Ada's transport. No frame runs once the joins
    // begin, so the pings stay unanswered and the pending count at the end equals the number of
    // joins made.
    for (u32 i = 0; i < SteamP2PTransport::max_filters; ++i)
        made.push_back(ada.join(query_port));
    test::LogCapture log;
    // create returns null here, so JoinClient::join adds nothing to the Network and the lobby
    // count stays at the limit.
    EXPECT_EQ(ada.join(query_port), nullptr);
    EXPECT_FALSE(log.lines().empty()) << "the refusal is logged";
    EXPECT_EQ(ada.net.lobbies().size(), SteamP2PTransport::max_filters);
    EXPECT_EQ(steamworks::hub_pending_server_query_count(english), made.size())
        << "no ping for the refused one";
}

TEST_F(SteamGameServerLobbyTest, ASilentServerTimesTheJoinOutAfterTwentySeconds) {
    start_server();
    // The server loses its connection and never logs on again: it answers pings but drops every
    // datagram.
    steamworks::hub_set_game_server_logon_failures(host, 1 << 20, steamworks::result_timeout);
    // The failures are set before the disconnect, so the first attempt to log on again already
    // meets them. 1 << 20 is 1048576 failures, which outlasts the 402 frames run below.
    steamworks::hub_disconnect_game_server(host, steamworks::result_no_connection);
    JoinClient& ada = joiner(english);
    SteamGameServerLobby* lobby = ada.join(query_port);
    frames(2);
    ASSERT_NE(lobby->server_id(), 0u) << "the ping answered";
    // 2 + 396 = 398 frames are 19.9 s, just short of the limit; the four after them make 402
    // frames, or 20.1 s, just past it.
    frames(396);
    EXPECT_EQ(lobby->state(), SteamGameServerLobby::joining);
    frames(4);
    EXPECT_EQ(lobby->state(), SteamGameServerLobby::failed);
    EXPECT_EQ(lobby->fail_reason(), SteamGameServerLobby::timeout);
}

TEST_F(SteamGameServerLobbyTest, TheFilterTakesWhatItsStateSaysAndReadsOnlyWholeParts) {
    start_server();
    JoinClient& ada = joiner(english);
    SteamGameServerLobby* lobby = ada.join(query_port);
    // Two frames bring the ping answer with the server's id but not yet its accept, so the object
    // is still joining while packets are offered by hand.
    frames(2);
    PeerId host_id = lobby->server_id();
    ASSERT_NE(host_id, 0u);
    // Calls the filter directly, as if the transport had received the bytes from sender. True
    // means the join object took the packet; false leaves it to be read as game traffic.
    auto offer = [&](PeerId sender, const std::vector<u8>& bytes) {
        return SteamGameServerLobby::filter_packet(sender, bytes.data(), u32(bytes.size()), lobby);
    };
    // bare holds only the four bytes that mark a join packet, with no kind after them; game does
    // not begin with those bytes.
    const std::vector<u8> bare{0x7F, 0xFF, 0xFF, 0xFF}, game{1, 2, 3, 4, 5};
    std::vector<u8> accepted(jp::accepted_size);
    jp::write_accepted(accepted.data(), "Boxes", "Yard", "1.2");

    // Joining: everything from the server is taken; from others only the protocol's packets.
    EXPECT_TRUE(offer(host_id, game));
    EXPECT_TRUE(offer(host_id, bare));
    EXPECT_EQ(lobby->state(), SteamGameServerLobby::joining) << "a bare prefix changes nothing";
    EXPECT_TRUE(offer(arabic_user, bare));
    EXPECT_FALSE(offer(arabic_user, game));

    // An accept that holds the description and part of the name.
    EXPECT_TRUE(offer(host_id, {accepted.begin(), accepted.begin() + 5 + 256 + 10}));
    ASSERT_EQ(lobby->state(), SteamGameServerLobby::joined);
    EXPECT_STREQ(lobby->game_description(), "Boxes");
    // The ten bytes would hold all of "Yard" and its terminator, yet the name stays empty: a field
    // counts only when it has arrived in full.
    EXPECT_STREQ(lobby->server_name(), "");
    EXPECT_STREQ(lobby->server_version(), "");

    // Joined: the server's game traffic passes; lists are read as far as their whole ids go.
    EXPECT_FALSE(offer(host_id, game));
    const PeerId ids[] = {english_user, arabic_user, test::third_user};
    u8 packet[jp::list_size(3)];
    jp::write_server_list(packet, ids, 3);
    // The packet lacks its last byte, so the third id is incomplete. The count still says three,
    // but only the two whole ids are taken.
    EXPECT_TRUE(offer(host_id, {packet, packet + sizeof packet - 1}));
    EXPECT_EQ(list(*lobby), (std::vector<PeerId>{english_user, arabic_user}));
    // Six bytes end inside the count. The list becomes empty; the two members read before are not
    // kept.
    EXPECT_TRUE(offer(host_id, {packet, packet + 6}));
    EXPECT_TRUE(lobby->members().empty()) << "too short for its count";
    // This accept is whole and carries the name "Yard", but the object has joined already, so the
    // name stays as it was.
    EXPECT_TRUE(offer(host_id, accepted)) << "other kinds are taken and ignored";
    EXPECT_STREQ(lobby->server_name(), "");
    EXPECT_FALSE(offer(arabic_user, game));
}

// The ids whose information the services announce (callback 304) in the client runs.
struct NamesAnnounced {
    // The callback is given a pointer to this object, so the object must stay where it was built.
    NamesAnnounced()
        : callback(this, &NamesAnnounced::on_change, steamworks::persona_state_change_callback,
                   false) {}
    void on_change(const steamworks::PersonaStateChange& change) { ids.push_back(change.id); }
    SteamCallback<NamesAnnounced, steamworks::PersonaStateChange> callback;
    std::vector<u64> ids;
};

TEST_F(SteamGameServerLobbyTest, MembersNewToTheListHaveTheirNamesRequestedOnce) {
    start_server();
    JoinClient& ada = joiner(english);
    SteamGameServerLobby* lobby = ada.join(query_port);
    settle(*lobby);
    ASSERT_EQ(lobby->state(), SteamGameServerLobby::joined);
    frames(2);
    const PeerId host_id = server_id();
    steamworks::hub_set_current_context(english);
    NamesAnnounced announced;
    // Ids the hub does not know: each request is answered with a callback, where the names of
    // its own users are known already and need none.
    constexpr PeerId cy = 0x0110000100000031, di = 0x0110000100000032, ed = 0x0110000100000033;
    // Plays the server sending a list, runs a frame so that the callbacks for requested names
    // arrive, and returns the ids heard for this list alone. frames switches contexts, so Ada's is
    // made current again before the filter runs.
    auto offer_list = [&](std::vector<PeerId> ids) {
        std::vector<u8> packet(jp::list_size(u32(ids.size())));
        jp::write_server_list(packet.data(), ids.data(), u32(ids.size()));
        steamworks::hub_set_current_context(english);
        SteamGameServerLobby::filter_packet(host_id, packet.data(), u32(packet.size()), lobby);
        frames(1);
        std::vector<u64> heard = announced.ids;
        announced.ids.clear();
        return heard;
    };
    EXPECT_EQ(offer_list({english_user, cy, di}), (std::vector<u64>{cy, di}));
    EXPECT_EQ(offer_list({english_user, di, ed}), std::vector<u64>{ed}) << "di was listed";
    EXPECT_TRUE(offer_list({english_user, di, ed}).empty());
    // A list is compared with the one before it only: cy was in the first list but not in the
    // second or third, so it counts as new again.
    EXPECT_EQ(offer_list({english_user, cy}), std::vector<u64>{cy}) << "cy left and came back";
}

TEST_F(SteamGameServerLobbyTest, RulesAreFetchedOnRequestAndEveryThirtySecondsWhenAsked) {
    start_server();
    on_host().set_data("mode", "duel");
    JoinClient& ada = joiner(english);
    SteamGameServerLobby* lobby = ada.join(query_port);
    settle(*lobby);
    ASSERT_EQ(lobby->state(), SteamGameServerLobby::joined);
    EXPECT_EQ(lobby->data("mode"), nullptr);

    // The delay keeps the first query open while the second request is made, so that the two
    // really overlap.
    steamworks::hub_set_server_query_delay(english, 2);
    lobby->request_data();
    lobby->request_data();
    EXPECT_EQ(steamworks::hub_pending_server_query_count(english), 1u)
        << "a second request while one runs changes nothing";
    frames(4);
    EXPECT_STREQ(lobby->data("mode"), "duel");

    steamworks::hub_set_server_query_delay(english, 0);
    lobby->auto_update_data();
    on_host().set_data("mode", "free");
    on_host().set_data("map", "docks");
    // 590 frames are 29.5 s and still show the old value; with the next 12 they make 602 frames,
    // or 30.1 s. The refresh in between replaces mode and adds map.
    frames(590);
    EXPECT_STREQ(lobby->data("mode"), "duel") << "29.5 s: not refreshed yet";
    frames(12);
    EXPECT_STREQ(lobby->data("mode"), "free");
    EXPECT_STREQ(lobby->data("map"), "docks");
}

} // namespace
} // namespace korvalin

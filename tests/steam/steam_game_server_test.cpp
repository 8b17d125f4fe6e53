// The game server over the in-process hub, on a fixed frame time: logon and its retries, the join
// protocol from raw clients (admission, a full server, names, passwords by challenge and proof,
// packets it ignores), member lists, the accept budget, and its key/value data.
#include "steam/steam_game_server.h"

#include "network/connection.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "steam/steam_result_texts.h"
#include "tests/steam/steam_game_server_fixture.h"
#include "tests/support/log_capture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvalin {
namespace {

namespace jp = join_protocol;
using test::RawClient;

class SteamGameServerTest : public test::GameServerFixture {};

// The failure count of 1 is used up by the first logon, so the first two frames show the error and
// the retry, and the next two show the retry succeeding.
TEST_F(SteamGameServerTest, LogsOnAndLogsOnAgainAfterAFailureOrADisconnect) {
    steamworks::hub_set_game_server_logon_failures(host, 1, steamworks::result_timeout);
    test::LogCapture log;
    SteamGameServer& server = start({.max_players = 4});
    EXPECT_EQ(server.state(), SteamGameServer::connecting);
    frames(2);
    EXPECT_TRUE(log.contains(std::string("Game server failed to connect to Steam. Error code: ") +
                             steam_result_text(steamworks::result_timeout)));
    EXPECT_TRUE(log.contains("Retrying connect."));
    frames(2);
    ASSERT_EQ(server.state(), SteamGameServer::connected);
    EXPECT_TRUE(log.contains("Game server is VAC secure"));
    // The hub counts attempts, not successes: one failed and one good logon make 2, and the logon
    // after the disconnect below makes 3.
    EXPECT_EQ(steamworks::hub_game_server_logon_count(host), 2);

    steamworks::hub_disconnect_game_server(host, steamworks::result_no_connection);
    frames(1);
    EXPECT_TRUE(log.contains("Game server disconnected from Steam. Error code: "));
    frames(2);
    EXPECT_EQ(server.state(), SteamGameServer::connected);
    EXPECT_EQ(steamworks::hub_game_server_logon_count(host), 3);

    // The listing is read after the second connection, so these checks cover what the hub holds
    // for the server once it has come back.
    steamworks::HubGameServerListing listing;
    ASSERT_TRUE(steamworks::hub_game_server_listing(host, listing));
    EXPECT_EQ(listing.name, "Yard server");
    EXPECT_EQ(listing.max_players, 4);
    EXPECT_TRUE(listing.heartbeats);
    EXPECT_EQ(server_id(), listing.steam_id);
}

// A failed init differs from a failed logon: it is not retried, so the state is still disconnected
// after three more frames and the server has no id.
TEST_F(SteamGameServerTest, AServerThatCannotStartStaysDisconnected) {
    steamworks::hub_set_game_server_init_failure(host, true);
    SteamGameServer& server = start({.max_players = 4});
    EXPECT_EQ(server.state(), SteamGameServer::disconnected);
    EXPECT_EQ(server_id(), invalid_peer);
    frames(3);
    EXPECT_EQ(server.state(), SteamGameServer::disconnected);
    // Key/value data is kept by the server object itself, so it reads back though no logon ever
    // took place.
    on_host().set_data("k", "v");
    EXPECT_STREQ(server.data("k"), "v");
}

TEST_F(SteamGameServerTest, AdmitsUpToItsMaxAndReadmitsARepeatedRequest) {
    SteamGameServer& server = start_connected({.max_players = 2});
    RawClient& ada = client(english);
    RawClient& bo = client(arabic);
    RawClient& cy = client(third);
    for (RawClient* c : {&ada, &bo})
        c->join("player");
    // This frame takes in the first two requests before the third is sent, so it is certain that
    // the late one meets two members out of two.
    frames(1);
    cy.join("late");
    frames(2);
    EXPECT_EQ(cy.kinds(), std::vector<i32>{jp::request_server_full});
    EXPECT_EQ(ada.kinds(), (std::vector<i32>{jp::request_join_accepted, jp::server_list}));
    EXPECT_EQ(members(server), (std::vector<PeerId>{ada.id, bo.id}));
    // Taking the packets empties the client's queue. Without this, the later check on this client
    // would also see the accept and the list from its own admission.
    EXPECT_EQ(bo.take().size(), 2u);

    // The server is full at this point, yet a member asking again is not refused. Its old entry is
    // replaced: it moves to the end of the list, takes the new name and gets a second accept,
    // while the other member only gets the changed list.
    ada.join("again");
    frames(2);
    EXPECT_EQ(ada.kinds(), (std::vector<i32>{jp::request_join_accepted, jp::server_list}))
        << "a repeated request re-admits, with a new accept";
    EXPECT_EQ(members(server), (std::vector<PeerId>{bo.id, ada.id}));
    EXPECT_STREQ(server.member_name(ada.id), "again");
    EXPECT_EQ(bo.kinds(), std::vector<i32>{jp::server_list});

    // A readmission queues one more event for the same peer, hence ada, bo, ada. The queue is
    // drained before the leave below, so that departure is not part of the count.
    GameServerEvent event;
    std::vector<PeerId> added;
    while (server.pop_event(event))
        added.push_back(event.peer);
    EXPECT_EQ(added, (std::vector<PeerId>{ada.id, bo.id, ada.id}));

    ada.send_kind(jp::leave_server);
    frames(2);
    EXPECT_EQ(members(server), std::vector<PeerId>{bo.id});
    EXPECT_EQ(bo.kinds(), std::vector<i32>{jp::server_list});
    EXPECT_EQ(bo.last_list, std::vector<PeerId>{bo.id});
}

TEST_F(SteamGameServerTest, NamesOverThirtyTwoBytesAndRequestsCutShortGetNoAnswer) {
    SteamGameServer& server = start_connected({.max_players = 4});
    RawClient& ada = client(english);
    RawClient& bo = client(arabic);
    RawClient& cy = client(third);
    // Builds a join request by hand: four 0xFF-style header bytes, the kind, the name length it
    // claims, then the name bytes really sent. Claim and content are separate arguments so that a
    // packet can lie about its length.
    auto request = [](u8 field, u32 bytes) {
        std::vector<u8> packet(6 + bytes, 'n');
        const u8 head[] = {0x7F, 0xFF, 0xFF, 0xFF, jp::request_join_server, field};
        std::copy(head, head + 6, packet.begin());
        return packet;
    };
    // A claim of 33 is one over the limit, and a claim of 20 with 5 bytes behind it is cut short.
    // Only 32 with 32 bytes is admitted.
    ada.send(request(33, 33));
    cy.send(request(20, 5));
    bo.send(request(32, 32));
    frames(2);
    EXPECT_TRUE(ada.take().empty());
    EXPECT_TRUE(cy.take().empty());
    EXPECT_EQ(members(server), std::vector<PeerId>{bo.id});
    // The 32-byte name is accepted but reads back as 31 characters.
    EXPECT_EQ(std::string(server.member_name(bo.id)), std::string(31, 'n'));
}

TEST_F(SteamGameServerTest, APasswordServerAdmitsOnlyAFreshProofOfItsPassword) {
    SteamGameServerSettings settings{.max_players = 4};
    std::strcpy(settings.password, "swordfish");
    SteamGameServer& server = start_connected(settings);
    RawClient& ada = client(english);
    RawClient& bo = client(arabic);
    test::LogCapture log;

    // The answer to a plain request is a single challenge packet, which carries the nonce and salt
    // needed for the proof.
    ada.join("ada");
    frames(2);
    std::vector<std::vector<u8>> answers = ada.take();
    ASSERT_EQ(answers.size(), 1u);
    u8 nonce[jp::nonce_size], salt[jp::salt_size];
    ASSERT_TRUE(jp::read_challenge(answers[0].data(), u32(answers[0].size()), nonce, salt));
    EXPECT_TRUE(members(server).empty()) << "a request alone admits nobody";

    u8 right[jp::proof_size], wrong[jp::proof_size], zero[jp::proof_size] = {};
    u8 key[jp::key_size], wrong_key[jp::key_size];
    ASSERT_TRUE(jp::derive_key("swordfish", salt, key));
    ASSERT_TRUE(jp::derive_key("swordfisk", salt, wrong_key));
    const PeerId host_id = server_id();
    // A proof covers the key, the nonce, the client's id and the server's id, so changing any one
    // of them gives a different proof.
    ASSERT_TRUE(jp::compute_proof(key, nonce, ada.id, host_id, right));
    ASSERT_TRUE(jp::compute_proof(wrong_key, nonce, ada.id, host_id, wrong));

    ada.send_proof(wrong);
    frames(2);
    EXPECT_TRUE(ada.take().empty());
    // This proof is correct for the first nonce, but the failed attempt has already spent it. The
    // client has to ask again for a new challenge.
    ada.send_proof(right);
    frames(2);
    EXPECT_TRUE(ada.take().empty()) << "the wrong proof used the nonce up";

    ada.join("ada");
    frames(2);
    answers = ada.take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(jp::read_challenge(answers[0].data(), u32(answers[0].size()), nonce, salt));
    // The key derived from the first salt is used again with the new nonce, so this step also
    // relies on the server keeping the same salt from one challenge to the next.
    ASSERT_TRUE(jp::compute_proof(key, nonce, ada.id, host_id, right));
    ada.send_proof(right);
    frames(2);
    EXPECT_EQ(ada.kinds(), (std::vector<i32>{jp::request_join_accepted, jp::server_list}));
    EXPECT_TRUE(log.contains("Password verified from 110000100000001"));

    // Bo replays Ada's proof, or sends none at all: nothing either way.
    bo.join("bo");
    frames(2);
    EXPECT_EQ(bo.kinds(), std::vector<i32>{jp::join_challenge});
    // The replayed proof was made for the other client's id and for a nonce already spent, so it
    // cannot match this challenge. Its owner sending it again does not change the member list
    // either.
    bo.send_proof(right);
    bo.send_proof(zero);
    ada.send_proof(right);
    frames(2);
    EXPECT_TRUE(bo.take().empty());
    EXPECT_EQ(members(server), std::vector<PeerId>{ada.id});
}

TEST_F(SteamGameServerTest, IgnoredKindsAreLoggedByNameAndEarlyTrafficIsDropped) {
    SteamGameServer& server = start_connected({.max_players = 4});
    RawClient& ada = client(english);
    // The connection is lost and the next logon fails: the server waits for a policy answer
    // again while the request comes.
    steamworks::hub_set_game_server_logon_failures(host, 1, steamworks::result_timeout);
    steamworks::hub_disconnect_game_server(host, steamworks::result_no_connection);
    ada.join("early");
    // One frame is enough for the server to notice the loss and go back to connecting. The
    // assertion makes sure the request really came in that state.
    frames(1);
    ASSERT_EQ(server.state(), SteamGameServer::connecting);
    frames(3);
    ASSERT_EQ(server.state(), SteamGameServer::connected);
    // A dropped request is not kept for later: the client would have to ask again once the server
    // is connected.
    EXPECT_TRUE(members(server).empty()) << "the request came before the policy answer";
    EXPECT_TRUE(ada.take().empty());

    test::LogCapture log;
    // The kinds are one with no name, one that a server sends but does not take, and 0x90, which
    // must be logged as 144 and not as a negative number. The last packet ends before its kind
    // byte.
    ada.send({0x7F, 0xFF, 0xFF, 0xFF, 0x07});
    ada.send({0x7F, 0xFF, 0xFF, 0xFF, 0x01});
    ada.send({0x7F, 0xFF, 0xFF, 0xFF, 0x90});
    ada.send({0x7F, 0xFF, 0xFF, 0xFF});
    frames(2);
    EXPECT_TRUE(log.contains("Ignoring game server packet unknown (7)"));
    EXPECT_TRUE(log.contains("Ignoring game server packet REQUEST_JOIN_ACCEPTED (1)"));
    EXPECT_TRUE(log.contains("Ignoring game server packet unknown (144)"));
    EXPECT_TRUE(members(server).empty());
}

TEST_F(SteamGameServerTest, ThreeAdmissionsInOneFrameBringEachAnAcceptThenOneFullList) {
    SteamGameServer& server = start_connected({.max_players = 4});
    std::vector<RawClient*> clients{&client(english), &client(arabic), &client(third)};
    for (RawClient* c : clients)
        c->join("x");
    // The list goes out after the frame's requests have been handled, not after each one, so every
    // client gets one list that already holds all three members.
    frames(2);
    std::vector<PeerId> all{clients[0]->id, clients[1]->id, clients[2]->id};
    ASSERT_EQ(members(server), all);
    for (RawClient* c : clients) {
        EXPECT_EQ(c->kinds(), (std::vector<i32>{jp::request_join_accepted, jp::server_list}));
        EXPECT_EQ(c->last_list, all);
    }
    frames(2);
    for (RawClient* c : clients)
        EXPECT_TRUE(c->take().empty()) << "nothing changed, nothing sent";
}

TEST_F(SteamGameServerTest, AFullServerAcceptsThirtySessionsAtOnceThenTenASecond) {
    start_connected({.max_players = 0});
    const PeerId host_id = server_id();
    test::LogCapture log;
    // Counts over the whole log, so the second figure is a running total: 30 from the first burst
    // plus 10.
    auto accepted = [&] {
        size_t count = 0;
        for (const std::string& line : log.lines())
            count += line.find("Accepted connection from") != std::string::npos;
        return count;
    };
    // Strangers that each open a session with one packet.
    auto ask = [&](u64 from, u64 to) {
        // Each stranger needs its own user and context, because a packet is sent as whichever
        // context is current. The second call carries on at 35, so no id repeats and each packet
        // comes from a new peer.
        for (u64 i = from; i < to; ++i) {
            u64 id = 0x0110000100001000 + i;
            steamworks::hub_add_user({id, "Stranger", "English", "GB"});
            steamworks::hub_set_current_context(steamworks::hub_create_context(id, 480));
            ASSERT_TRUE(steamworks::api_init());
            const u8 byte = 0;
            steamworks::steam_networking()->send_p2p_packet(host_id, &byte, 1,
                                                            steamworks::p2p_reliable, 0);
        }
    };
    ask(0, 35);
    // A frame of zero length refills nothing, so exactly 30 of the 35 get through.
    frames(1, 0.0f);
    EXPECT_EQ(accepted(), 30u);
    // Four frames of 0.25 s make one second. Each is worth 2.5 acceptances at ten a second, so the
    // total of 40 needs fractions to carry over between frames.
    frames(4, 0.25f);
    ask(35, 50);
    frames(1, 0.0f);
    EXPECT_EQ(accepted(), 40u) << "one second refilled ten";
}

TEST_F(SteamGameServerTest, DataIsKeptSortedAndRemovedKeysAreListedEmpty) {
    SteamGameServer& server = start_connected({.max_players = 4});
    on_host();
    server.set_data("mode", "duel");
    server.set_data("arena", "docks");
    server.set_data("mode", "free");
    EXPECT_STREQ(server.data("mode"), "free");
    EXPECT_EQ(server.data("never"), nullptr);
    // A null value removes the key, after which data() gives null, as for a key never set. The
    // hub's listing still shows it, with an empty value.
    server.set_data("arena", nullptr);
    EXPECT_EQ(server.data("arena"), nullptr);
    steamworks::HubGameServerListing listing;
    ASSERT_TRUE(steamworks::hub_game_server_listing(host, listing));
    EXPECT_EQ(listing.key_values["arena"], "");
    EXPECT_EQ(listing.key_values["mode"], "free");
}

} // namespace
} // namespace korvalin

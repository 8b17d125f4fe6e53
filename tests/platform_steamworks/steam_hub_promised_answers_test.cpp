// What a call promises arrives, also to a process whose event queue another process fills: with
// no room for its answers the call is refused at once and changes nothing, with room it is taken
// and its answers come, while the others' invitations are what the full queue drops.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "platform/steamworks/steam_user_stats_api.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo, test::cy;

class SteamHubPromisedAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        for (uint64_t id : {ada, bo, cy})
            hub_add_user({id, "user", "english", "US"});
        victim = start(ada);
        peer = start(bo);
        attacker = start(cy);
        hub_set_stat_definitions(480, {{{"kills", false, 0, 0.0f}}, {"first_blood"}});
    }
    void TearDown() override { hub_reset(); }

    static SteamHubContext* start(uint64_t user) {
        SteamHubContext* context = hub_create_context(user, 480);
        hub_start_context(context);
        return context;
    }
    // The attacker's invitations fill what notices may (ten more are dropped), and events the
    // victim has not taken the rest, until its queue has room for `left` events.
    void flood_victim(size_t left) {
        hub_take_events(victim, false);
        hub_take_events(victim, true);
        for (size_t i = 0; i < hub_max_queued_notices + 10; ++i)
            ASSERT_TRUE(attacker->invite_user_to_lobby(0x42, ada));
        ASSERT_EQ(hub_queued_event_count(victim), hub_max_queued_notices);
        while (hub_queued_event_count(victim) < hub_max_queued_events - left)
            hub_post_callback(victim, untaken_event, nullptr, 0, false);
    }
    void fill_victim() {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(attacker->invite_user_to_lobby(0x42, ada));
        while (hub_queued_event_count(victim) < hub_max_queued_events)
            hub_post_callback(victim, untaken_event, nullptr, 0, false);
    }
    // The ids of the victim's events of either run, behind the invitations.
    std::vector<int32_t> answers() {
        std::vector<int32_t> ids;
        for (bool game_server : {false, true})
            for (const QueuedEvent& event : hub_take_events(victim, game_server))
                if (event.id != lobby_join_requested_callback && event.id != untaken_event)
                    ids.push_back(event.id);
        return ids;
    }

    // A callback of the victim's own that it has not run yet.
    static constexpr int32_t untaken_event = 9999;
    SteamHubContext* victim = nullptr;
    SteamHubContext* peer = nullptr;
    SteamHubContext* attacker = nullptr;
};

// Each call with one event's room too few is refused and leaves no trace; with room for what it
// promises it is taken, and its answers arrive though the queue is full behind them.
TEST_F(SteamHubPromisedAnswersTest, ACallIsRefusedWithoutRoomForItsAnswersAndAnsweredWithIt) {
    struct Case {
        const char* what;
        std::vector<int32_t> promised;
        std::function<bool()> call;
        // What the call left behind (and clears): "" after a refusal.
        std::function<std::string()> trace;
    };
    uint8_t ticket[64];
    uint32_t length = 0;
    ASSERT_NE(peer->get_auth_session_ticket(ticket, sizeof ticket, length), 0u);
    ASSERT_TRUE(victim->request_current_stats());
    hub_take_events(victim, false);
    auto none = [] { return std::string(); };
    const std::vector<Case> cases = {
        // The achievement the refused store leaves unlocked is reported by the taken one.
        {"a store of one unlocked achievement",
         {user_stats_stored_callback, user_achievement_stored_callback},
         [&] {
             victim->set_achievement("first_blood");
             return victim->store_stats();
         },
         none},
        {"a reset",
         {user_stats_stored_callback},
         [&] {
             victim->set_stat("kills", 7);
             return victim->reset_all_stats(false);
         },
         [&] {
             int32_t kills = -1;
             victim->get_stat("kills", kills);
             return kills == 0 ? std::string("reset") : "";
         }},
        {"a request of the current stats",
         {user_stats_received_callback},
         [&] { return victim->request_current_stats(); },
         none},
        {"a peer's first packet",
         {p2p_session_request_callback},
         [&] { return peer->send_p2p_packet(ada, "hi", 2, p2p_reliable, 0); },
         [&] {
             P2PSessionState state;
             bool theirs = victim->p2p_session_state(bo, state);
             bool ours = peer->p2p_session_state(ada, state);
             uint32_t size = 0;
             victim->accept_p2p_session(bo);
             bool packet = victim->is_p2p_packet_available(size, 0);
             victim->close_p2p_session(bo);
             peer->close_p2p_session(ada);
             return theirs || ours || packet ? std::string("session") : "";
         }},
        {"a packet to a user who is not there",
         {p2p_session_connect_fail_callback},
         [&] { return victim->send_p2p_packet(0x0110000100000009, "hi", 2, p2p_reliable, 0); },
         [&] {
             P2PSessionState state;
             bool known = victim->p2p_session_state(0x0110000100000009, state);
             victim->close_p2p_session(0x0110000100000009);
             return known ? std::string("session") : "";
         }},
        {"the validation of a ticket",
         {ticket_response_callback},
         [&] { return victim->begin_auth_session(ticket, length, bo) == begin_auth_ok; },
         [&] {
             size_t begun = hub_begun_session_count(victim);
             victim->end_auth_session(bo);
             return begun ? std::string("begun") : "";
         }},
        {"a request of user information",
         {persona_state_change_callback},
         [&] { return victim->request_user_information(0x0110000100000009, true); },
         none},
        {"a request of lobby data",
         {lobby_data_update_callback},
         [&] { return victim->request_lobby_data(0x42); },
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flood_victim(c.promised.size() - 1);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(hub_queued_event_count(victim), hub_max_queued_events - c.promised.size() + 1);
        EXPECT_EQ(answers(), std::vector<int32_t>{}) << "nothing answers a refused call";
        EXPECT_EQ(c.trace(), "") << "the refused call changed something";

        flood_victim(c.promised.size());
        ASSERT_TRUE(c.call());
        fill_victim();
        EXPECT_EQ(answers(), c.promised);
        c.trace();
    }
}

// However fast another process invites, its invitations fill only part of the queue: the calls
// of a process that takes its events are taken and answered throughout.
TEST_F(SteamHubPromisedAnswersTest, InvitationsLeaveTheCallsTheirRoom) {
    ASSERT_TRUE(victim->request_current_stats());
    hub_take_events(victim, false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < hub_max_queued_events; ++i)
            ASSERT_TRUE(attacker->invite_user_to_lobby(0x42, ada));
        EXPECT_EQ(hub_queued_event_count(victim), hub_max_queued_notices);
        victim->set_stat("kills", round);
        ASSERT_TRUE(victim->store_stats());
        ASSERT_TRUE(peer->send_p2p_packet(ada, "hi", 2, p2p_reliable, 0));
        std::vector<int32_t> expected = {user_stats_stored_callback};
        if (round == 0)
            expected.push_back(p2p_session_request_callback);
        EXPECT_EQ(answers(), expected);
    }
}

// A game server's logon answers what its server waits for, also when its process lets the queue
// fill: the answer is held until events are taken, and a newer status replaces a held one.
TEST_F(SteamHubPromisedAnswersTest, AGameServersLogonIsAnsweredOnceTheQueueHasRoom) {
    ASSERT_TRUE(victim->start_game_server(0, 8766, 27015, 27016,
                                          server_mode_authentication_and_secure, "1.0"));
    flood_victim(1);
    victim->log_on_anonymous();
    EXPECT_TRUE(victim->server_logged_on());
    EXPECT_EQ(hub_queued_event_count(victim), hub_max_queued_events - 1) << "held, not dropped";
    fill_victim();
    std::vector<QueuedEvent> taken = hub_take_events(victim, true);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(answers(),
              (std::vector<int32_t>{servers_connected_callback, policy_response_callback}));

    flood_victim(0);
    hub_disconnect_game_server(victim, 3);
    hub_set_game_server_logon_failures(victim, 1, 3);
    victim->log_on_anonymous();
    EXPECT_EQ(answers(), std::vector<int32_t>{server_connect_failure_callback})
        << "the newest status, once the invitations are taken";
    victim->log_on_anonymous();
    EXPECT_EQ(answers(),
              (std::vector<int32_t>{servers_connected_callback, policy_response_callback}));
}

} // namespace
} // namespace korvalin::steamworks

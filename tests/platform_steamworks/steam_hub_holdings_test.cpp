// What one process holds at the hub: its auth tickets and lobby memberships are its own, go when
// it goes, and are bounded, as are the events waiting for it.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_leaderboards_api.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo, test::cy;

class SteamHubHoldingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        for (uint64_t id : {ada, bo, cy})
            hub_add_user({id, "user", "english", "US"});
        a = start(ada);
        b = start(bo);
        server = start(cy);
    }
    void TearDown() override { hub_reset(); }

    static SteamHubContext* start(uint64_t user) {
        SteamHubContext* context = hub_create_context(user, 480);
        hub_start_context(context);
        return context;
    }
    struct Ticket {
        uint32_t handle = 0;
        uint8_t bytes[64] = {};
        uint32_t length = 0;
    };
    static Ticket ticket_of(SteamHubContext* context) {
        Ticket ticket;
        ticket.handle = context->get_auth_session_ticket(ticket.bytes, sizeof ticket.bytes,
                                                         ticket.length);
        return ticket;
    }
    // The verdict the server's client run gets for the ticket presented as user's.
    int validate(const Ticket& ticket, uint64_t user) {
        server->end_auth_session(user);
        EXPECT_EQ(server->begin_auth_session(ticket.bytes, ticket.length, user), begin_auth_ok);
        std::vector<QueuedEvent> events = hub_take_events(server, false);
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1)
            return -1;
        SteamTicketResponse response;
        std::memcpy(&response, events[0].param.data(), sizeof response);
        int verdict = response.response;
        return verdict;
    }
    // The result of the context's next lobby creation, and the lobby.
    struct Created {
        uint32_t result = 0;
        uint64_t lobby = 0;
    };
    static Created create(SteamHubContext* context) {
        context->create_lobby(2, 4);
        std::vector<QueuedEvent> events = hub_take_events(context, false);
        LobbyCreated created{};
        if (!events.empty())
            std::memcpy(&created, events.back().param.data(), sizeof created);
        return {created.result, created.lobby};
    }
    static uint32_t join(SteamHubContext* context, uint64_t lobby) {
        context->join_lobby(lobby);
        std::vector<QueuedEvent> events = hub_take_events(context, false);
        LobbyEnter enter{};
        if (!events.empty())
            std::memcpy(&enter, events.back().param.data(), sizeof enter);
        uint32_t response = enter.response;
        return response;
    }

    SteamHubContext* a = nullptr;
    SteamHubContext* b = nullptr;
    SteamHubContext* server = nullptr;
};

TEST_F(SteamHubHoldingsTest, OnlyTheProcessThatAskedForATicketCancelsIt) {
    Ticket mine = ticket_of(a);
    Ticket theirs = ticket_of(b);
    ASSERT_NE(mine.handle, 0u);
    ASSERT_NE(theirs.handle, mine.handle);
    // Handles are one sequence for the hub: Bo can name Ada's.
    b->cancel_auth_ticket(mine.handle);
    EXPECT_EQ(validate(mine, ada), auth_response_ok);
    EXPECT_EQ(hub_live_ticket_count(ada), 1u);
    a->cancel_auth_ticket(theirs.handle);
    EXPECT_EQ(validate(theirs, bo), auth_response_ok);

    a->cancel_auth_ticket(mine.handle);
    EXPECT_EQ(validate(mine, ada), auth_response_invalid_ticket);
    EXPECT_EQ(hub_live_ticket_count(ada), 0u);
}

TEST_F(SteamHubHoldingsTest, AProcessThatGoesTakesItsTicketsAndMembershipsAlong) {
    Ticket ticket = ticket_of(a);
    Created own = create(a);
    ASSERT_EQ(own.result, result_ok);
    Created other = create(b);
    ASSERT_EQ(join(a, other.lobby), chat_room_enter_success);
    // A second process of the same user in the same lobby keeps the user in it.
    SteamHubContext* second = start(ada);
    ASSERT_EQ(join(second, own.lobby), chat_room_enter_success);

    hub_destroy_context(a);
    EXPECT_EQ(validate(ticket, ada), auth_response_invalid_ticket);
    EXPECT_EQ(hub_live_ticket_count(ada), 0u);
    EXPECT_EQ(hub_lobby_members(other.lobby), std::vector<uint64_t>{bo});
    EXPECT_EQ(hub_lobby_members(own.lobby), std::vector<uint64_t>{ada});

    hub_destroy_context(second);
    EXPECT_TRUE(hub_lobby_members(own.lobby).empty()) << "the last member's going closes it";
    hub_destroy_context(b);
    EXPECT_TRUE(hub_lobby_members(other.lobby).empty());
}

TEST_F(SteamHubHoldingsTest, AProcessHoldsBoundedTicketsAndLobbies) {
    std::vector<Ticket> tickets;
    for (size_t i = 0; i < hub_max_tickets_per_context; ++i) {
        tickets.push_back(ticket_of(a));
        ASSERT_NE(tickets.back().handle, 0u);
    }
    EXPECT_EQ(ticket_of(a).handle, 0u);
    EXPECT_NE(ticket_of(b).handle, 0u) << "the cap is the process's, not the hub's";
    a->cancel_auth_ticket(tickets[0].handle);
    EXPECT_NE(ticket_of(a).handle, 0u) << "a cancelled ticket makes room";

    Created open = create(b);
    std::vector<uint64_t> lobbies;
    for (size_t i = 0; i < hub_max_lobbies_per_context; ++i) {
        Created created = create(a);
        ASSERT_EQ(created.result, result_ok);
        lobbies.push_back(created.lobby);
    }
    EXPECT_EQ(create(a).result, result_limit_exceeded);
    EXPECT_EQ(join(a, open.lobby), chat_room_enter_limited);
    EXPECT_EQ(join(a, lobbies[0]), chat_room_enter_success) << "one it is in already";
    a->leave_lobby(lobbies[0]);
    EXPECT_EQ(join(a, open.lobby), chat_room_enter_success) << "leaving makes room";
}

// A process that takes no events: a call made while its queue is full is refused at once (the
// invalid handle 0, or false) and does nothing, a callback posted to it is dropped, and a taken
// event makes room again.
TEST_F(SteamHubHoldingsTest, AProcessHoldsABoundedEventQueue) {
    Created open = create(b);
    ASSERT_EQ(join(a, open.lobby), chat_room_enter_success);
    for (size_t i = 0; i < hub_max_queued_events; ++i)
        ASSERT_NE(a->join_lobby(open.lobby), 0u);
    ASSERT_EQ(hub_queued_event_count(a), hub_max_queued_events);

    EXPECT_EQ(a->create_lobby(2, 4), 0u);
    EXPECT_EQ(a->join_lobby(open.lobby), 0u);
    a->add_request_lobby_list_string_filter("game", "none such", lobby_compare_equal);
    EXPECT_EQ(a->request_lobby_list(), 0u);
    EXPECT_EQ(a->leaderboards_api()->find_or_create_leaderboard("runs", 1, 1), 0u);
    PersonaStateChange change{bo, 1};
    hub_post_callback(a, persona_state_change_callback, &change, sizeof change, false);
    EXPECT_FALSE(b->send_p2p_packet(ada, "hi", 2, p2p_reliable, 0))
        << "the first packet is refused: its session request has no room";
    EXPECT_EQ(hub_queued_event_count(a), hub_max_queued_events);
    EXPECT_EQ(a->lobbies.size(), 1u) << "the refused creation made no lobby";
    EXPECT_EQ(hub_queued_event_count(b), 0u) << "the cap is the process's, not the hub's";
    EXPECT_NE(b->create_lobby(2, 4), 0u);

    hub_take_events(a, false, 1);
    uint64_t list = a->request_lobby_list();
    ASSERT_NE(list, 0u) << "a taken event makes room";
    std::vector<QueuedEvent> events = hub_take_events(a, false);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().handle, list);
    LobbyMatchList matched{};
    std::memcpy(&matched, events.back().param.data(), sizeof matched);
    uint32_t matching = matched.lobbies_matching;
    EXPECT_EQ(matching, 2u) << "the refused request took its filter along";
    uint64_t find = a->leaderboards_api()->find_leaderboard("runs");
    events = hub_take_events(a, false);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].handle, find);
    LeaderboardFindResult found{};
    std::memcpy(&found, events[0].param.data(), sizeof found);
    EXPECT_EQ(found.found, 0) << "the refused call made no board";
}

} // namespace
} // namespace korvalin::steamworks

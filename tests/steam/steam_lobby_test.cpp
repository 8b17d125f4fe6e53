/*
 * Takes SteamLobby objects through creation, entry, shared data and leaving, for two users on one
 * in-process hub. A lobby starts as creating or joining and settles as joined or failed when its
 * answer is delivered, or fails at once if the call could not start. Calls act for the current
 * context, so tests switch it before touching the other user's object; run() switches and delivers
 * answers. The fixture keeps each lobby with its context, because destroying a joined lobby is
 * what leaves it, and that must happen as the right user.
 */
#include "steam/steam_lobby.h"

#include "foundation/memory/memory_globals.h"
#include "platform/steamworks/steam_friends_api.h"
#include "steam/steam_result_texts.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/log_capture.h"

#include <string>
#include <vector>

namespace korvalin {
namespace {

using steamworks::hub_set_current_context;

class SteamLobbyTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
    }
    void TearDown() override {
        // Lobbies go before the hub does, since their destruction still calls it.
        for (auto& [lobby, context] : made)
            destroy(lobby, context);
        SteamHubFixture::TearDown();
    }

    // Made in that context, which stays current; destroyed at the end unless left before.
    SteamLobby* create(steamworks::SteamHubContext* context, u32 max_members = 4) {
        // The context comes first because the creation call is made at once, for whichever user is
        // current.
        hub_set_current_context(context);
        made.push_back(
            {SteamLobby::create(default_allocator(), SteamLobby::type_public, max_members),
             context});
        return made.back().first;
    }
    SteamLobby* join(steamworks::SteamHubContext* context, u64 id) {
        hub_set_current_context(context);
        made.push_back({SteamLobby::join(default_allocator(), id), context});
        return made.back().first;
    }
    // Answers wait in each user's own queue, so running one context does not settle the other's
    // lobbies.
    void run(steamworks::SteamHubContext* context) {
        hub_set_current_context(context);
        steamworks::run_callbacks();
    }
    void leave(SteamLobby* lobby) {
        for (auto entry = made.begin(); entry != made.end(); ++entry)
            if (entry->first == lobby) {
                // The pair is read before erase() makes the iterator invalid, and the return keeps
                // the loop from advancing it. A lobby that is not in `made` is left alone.
                destroy(entry->first, entry->second);
                made.erase(entry);
                return;
            }
    }
    // Leaves the lobby's own context current, so a test that goes on with the other user has to
    // switch back.
    static void destroy(SteamLobby* lobby, steamworks::SteamHubContext* context) {
        hub_set_current_context(context);
        delete_object(default_allocator(), lobby);
    }
    // Copies into a std::vector so that the lists can be compared and printed by the EXPECT
    // macros. An unsettled or failed lobby gives an empty one.
    static std::vector<u64> members_of(SteamLobby* lobby) {
        Array<u64> list(default_allocator());
        lobby->members(list);
        return {list.begin(), list.end()};
    }

    // An English lobby the Arabic user joined too; the English context is current.
    std::pair<SteamLobby*, SteamLobby*> shared_lobby() {
        SteamLobby* owner = create(english);
        // The owner's id is 0 until the creation answer is taken, so this must run before the
        // guest can join by it.
        run(english);
        SteamLobby* guest = join(arabic, owner->id());
        run(arabic);
        hub_set_current_context(english);
        return {owner, guest};
    }

    // Lobbies still alive, each with the context it was made in. leave() removes its entry so that
    // TearDown() does not delete the lobby a second time.
    std::vector<std::pair<SteamLobby*, steamworks::SteamHubContext*>> made;
};

TEST_F(SteamLobbyTest, CreatedAndJoinedLobbiesShareMembersOwnerAndPeers) {
    SteamLobby* owner = create(english);
    EXPECT_EQ(owner->state(), SteamLobby::creating);
    EXPECT_EQ(owner->id(), 0u);
    run(english);
    ASSERT_EQ(owner->state(), SteamLobby::joined);
    ASSERT_NE(owner->id(), 0u);

    SteamLobby* guest = join(arabic, owner->id());
    EXPECT_EQ(guest->state(), SteamLobby::joining);
    EXPECT_TRUE(members_of(guest).empty()) << "no members before the entry answer";
    run(arabic);
    ASSERT_EQ(guest->state(), SteamLobby::joined);
    EXPECT_EQ(guest->id(), owner->id());

    // Both sides list the owner first and then the guest, the order in which they entered.
    std::vector<u64> both{test::english_user, test::arabic_user};
    EXPECT_EQ(members_of(guest), both);
    EXPECT_EQ(guest->lobby_host(), test::english_user);
    hub_set_current_context(english);
    EXPECT_EQ(members_of(owner), both);

    PeerIdSet peers(default_allocator());
    // The set counts the local user too: two members give two peers, not one.
    owner->add_peers_in_use(peers);
    EXPECT_EQ(peers.size(), 2u);
}

TEST_F(SteamLobbyTest, RefusedCreationsAndEntriesFailWithTheirTexts) {
    // With room for one, the owner alone fills the lobby, which the full case below relies on.
    SteamLobby* full = create(english, 1);
    run(english);
    // Set after the first lobby has settled, so the failure falls on the second creation alone.
    steamworks::hub_set_lobby_create_result(english, steamworks::result_fail);
    SteamLobby* refused = create(english);

    // The texts are logged when the answer is taken, so capturing has to start before run().
    test::LogCapture log;
    run(english);
    EXPECT_EQ(refused->state(), SteamLobby::failed);
    EXPECT_EQ(refused->id(), 0u);
    EXPECT_TRUE(log.contains(std::string("SteamLobby: Failed creating lobby: ") +
                             steam_result_text(steamworks::result_fail)));

    struct Case {
        u64 id;
        u32 response;
    };
    // The second id lies 1000 past the existing lobby's, where the hub has no lobby.
    for (Case c : {Case{full->id(), steamworks::chat_room_enter_full},
                   Case{full->id() + 1000, steamworks::chat_room_enter_doesnt_exist}}) {
        SteamLobby* lobby = join(arabic, c.id);
        run(arabic);
        EXPECT_EQ(lobby->state(), SteamLobby::failed);
        EXPECT_TRUE(log.contains(std::string("SteamLobby: Failed joining lobby: ") +
                                 chat_room_enter_response_text(c.response)))
            << c.response;
        EXPECT_TRUE(members_of(lobby).empty());
        PeerIdSet peers(default_allocator());
        lobby->add_peers_in_use(peers);
        EXPECT_EQ(peers.size(), 0u);
    }
    // The hub's own list confirms that the refused guest was not let in.
    EXPECT_EQ(steamworks::hub_lobby_members(full->id()), std::vector<u64>{test::english_user});
}

// A process whose events pile up untaken gets its calls refused at the hub (the invalid handle
// 0): such a call never answers, so the lobby fails at once instead of waiting for good.
TEST_F(SteamLobbyTest, ACallTheServicesRefuseToStartFailsTheLobbyAtOnce) {
    // This lobby is settled before the other user's queue fills up, so the join below has a real
    // target and fails for the full queue alone.
    SteamLobby* open = create(english);
    run(english);
    steamworks::PersonaStateChange change{test::english_user, 1};
    for (size_t i = 0; i < steamworks::hub_max_queued_events; ++i)
        steamworks::hub_post_callback(arabic, steamworks::persona_state_change_callback, &change,
                                      sizeof change, false);
    test::LogCapture log;
    SteamLobby* created = create(arabic);
    SteamLobby* joined = join(arabic, open->id());
    // No callbacks have run for these two yet: the failure comes from create() and join()
    // themselves.
    EXPECT_EQ(created->state(), SteamLobby::failed);
    EXPECT_EQ(joined->state(), SteamLobby::failed);
    EXPECT_TRUE(log.contains("SteamLobby: The services refused to start the lobby call"));
    run(arabic);
    EXPECT_EQ(steamworks::hub_lobby_members(open->id()), std::vector<u64>{test::english_user});
    // A failed lobby does not try again by itself; a new object makes the new attempt.
    SteamLobby* again = join(arabic, open->id());
    run(arabic);
    EXPECT_EQ(again->state(), SteamLobby::joined) << "taken events make room";
}

TEST_F(SteamLobbyTest, DataAndMemberDataAnswerEmptyValuesAsTheirTableSays) {
    auto [owner, guest] = shared_lobby();
    owner->set_data("name", "Ada's game");
    owner->set_data("mode", "");
    EXPECT_STREQ(owner->data("name"), "Ada's game");
    EXPECT_EQ(owner->data("mode"), nullptr) << "an empty value gives nothing";
    // Null stands for an absent key as well as an empty value, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(owner->data("absent"), nullptr);

    hub_set_current_context(arabic);
    EXPECT_STREQ(guest->data("name"), "Ada's game");
    guest->set_member_data("colour", "red");
    guest->set_member_data("team", "");
    EXPECT_STREQ(guest->own_data("colour"), "red");
    EXPECT_STREQ(guest->own_data("team"), "") << "own data gives the empty text";
    // Unlike data(), the member readers give "" and not null, for a key that was never set too.
    EXPECT_STREQ(guest->own_data("absent"), "");

    hub_set_current_context(english);
    EXPECT_STREQ(owner->member_data(test::arabic_user, "colour"), "red");
    EXPECT_STREQ(owner->member_data(test::arabic_user, "team"), "");
}

TEST_F(SteamLobbyTest, GameSessionHostIsStoredAsTheLobbysGameServer) {
    auto [owner, guest] = shared_lobby();
    EXPECT_EQ(owner->game_session_host(), 0u);
    owner->set_game_session_host(test::arabic_user);
    EXPECT_EQ(owner->game_session_host(), test::arabic_user);
    hub_set_current_context(arabic);
    EXPECT_EQ(guest->game_session_host(), test::arabic_user);
    hub_set_current_context(english);
    // 0 means no host, both as the answer before one is set and as the value that clears it.
    owner->set_game_session_host(0);
    EXPECT_EQ(owner->game_session_host(), 0u);
}

TEST_F(SteamLobbyTest, LeavingLeavesOnlyAJoinedLobby) {
    auto [owner, guest] = shared_lobby();
    u64 id = owner->id();
    steamworks::hub_set_lobby_create_result(english, steamworks::result_fail);
    SteamLobby* refused = create(english);
    run(english);
    ASSERT_EQ(refused->state(), SteamLobby::failed);
    // Destroying a lobby that failed must not send a leave, so the count stays 0 here and becomes
    // 1 with the owner below.
    leave(refused);
    EXPECT_EQ(steamworks::hub_lobby_leave_count(english), 0u);

    leave(owner);
    EXPECT_EQ(steamworks::hub_lobby_leave_count(english), 1u);
    // leave() left the English context current, and the guest has to be read as its own user.
    hub_set_current_context(arabic);
    EXPECT_EQ(members_of(guest), std::vector<u64>{test::arabic_user});
    EXPECT_EQ(guest->lobby_host(), test::arabic_user) << "the lobby passes to the next member";
    // With the last member gone the hub lists nobody under the id.
    leave(guest);
    EXPECT_TRUE(steamworks::hub_lobby_members(id).empty());
}

TEST_F(SteamLobbyTest, AMemberListThatChangesWhileReadIsReadAgainAFewTimes) {
    auto [owner, guest] = shared_lobby();
    std::vector<u64> both{test::english_user, test::arabic_user};
    steamworks::hub_set_lobby_member_read_faults(english, 1);
    EXPECT_EQ(members_of(owner), both) << "one broken pass, then a whole one";

    // A list that never settles: the bounded passes end with the last (empty) one.
    steamworks::hub_set_lobby_member_read_faults(english, 1000);
    // A thousand faults outlast the bounded passes. The caller gets an empty list, not a half-read
    // one.
    EXPECT_TRUE(members_of(owner).empty());
    // Drops the faults not yet used up, so that the next read is whole.
    steamworks::hub_set_lobby_member_read_faults(english, 0);
    EXPECT_EQ(members_of(owner), both);
}

TEST_F(SteamLobbyTest, WithoutMatchmakingALobbyWaitsAndAnswersNothing) {
    steamworks::hub_set_interface_missing(english, steamworks::SteamInterface::matchmaking, true);
    SteamLobby* lobby = create(english);
    run(english);
    // With no interface there is no call that could fail, so the lobby stays creating instead of
    // turning failed, as it does when a call is refused.
    EXPECT_EQ(lobby->state(), SteamLobby::creating);
    EXPECT_EQ(lobby->data("name"), nullptr);
    EXPECT_STREQ(lobby->own_data("name"), "");
    EXPECT_EQ(lobby->lobby_host(), 0u);
    EXPECT_EQ(lobby->game_session_host(), 0u);
    // Nothing was registered to wait for an answer, since no call was made.
    EXPECT_EQ(steamworks::hub_registration_count(english), 0u);
}

} // namespace
} // namespace korvalin

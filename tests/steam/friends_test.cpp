/*
 * Exercises the Friends object directly in C++: invites from launch arguments and join requests,
 * the friend list, games played, avatars and rich presence. Two users run in a hub inside the test
 * process, and a test acts as one or the other by switching the current context. Friends is
 * created in the English user's context, and callbacks reach it when they run while that context
 * is current. Code that switches to the Arabic user therefore switches back before it uses Friends
 * again.
 */
#include "foundation/memory/memory_globals.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "steam/friends.h"
#include "tests/steam/friends_ids.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/log_capture.h"

#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::clan_user, test::lobby_id;
// Chat accounts (type 8) are not valid lobby holders when their universe is 0.
constexpr u64 invalid_lobby = 0x0080000000000042;

// Holds at most one Friends object, made by the test itself so that it can first prepare launch
// arguments, friendships or avatars. No friendship is set up here; tests that need one add it.
class FriendsTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        steamworks::hub_add_user({clan_user, "Cy", "english", "US"});
        start_both();
    }
    // friends is null here when a test destroyed its object itself or when none could be created.
    void TearDown() override {
        Friends::destroy(friends);
        SteamHubFixture::TearDown();
    }
    // The English user's Friends, made with these launch arguments.
    Friends& make(std::vector<std::string> arguments = {"game"}) {
        // Set before create, because the boot invite is taken from these arguments. EXPECT is used
        // since ASSERT needs a function that returns void. The pointer is overwritten, so a test
        // that calls this again must destroy the earlier object first.
        steamworks::hub_set_launch_arguments(english, std::move(arguments));
        friends = Friends::create();
        EXPECT_NE(friends, nullptr);
        return *friends;
    }
    // The Arabic user sends text to the English one, whose callbacks then run.
    void join_request(const char* text) {
        // The text is sent in the Arabic context, but the callbacks must run in the English one to
        // reach the object under test.
        steamworks::hub_set_current_context(arabic);
        ASSERT_TRUE(steamworks::steam_friends_ex()->invite_user_to_game(test::english_user, text));
        steamworks::hub_set_current_context(english);
        steamworks::run_callbacks();
    }
    static std::string address(const FriendInvite& invite) {
        char text[32];
        invite.server.format(text, sizeof text);
        return text;
    }

    Friends* friends = nullptr;
};

TEST_F(FriendsTest, TheBootInviteComesFromTheLaunchArguments) {
    struct Case {
        // The program name comes first, then option and value pairs. In the password \x1F stands
        // for a space and \x1E for a quote, which keeps it one word. A hex escape in a C++ literal
        // swallows following hex digits, so the letter after it must not be one of a to f.
        std::vector<std::string> arguments;
        // A server wins over a lobby when both are given, even if the lobby comes first. An option
        // without its value yields no invite and no message.
        u32 kind;
        // An address with port for a server, decimal digits for a lobby; 109775240917155906 is
        // 0x0186000000000042, the shared lobby_id. Not compared when there is no invite.
        std::string target;
        std::string password;
        // The one line expected in the log; empty means that nothing may be logged.
        std::string message;
    } cases[] = {
        {{"game"}, no_invite, "", "", ""},
        {{"game", "+connect", "10.0.0.5:27015", "+password", "two\x1Fwo\x1Erds"},
         invite_server,
         "10.0.0.5:27015",
         "two wo\"rds",
         ""},
        {{"game", "+connect", "10.0.0.5"},
         no_invite,
         "",
         "",
         "SteamFriends: Invalid command line connect address 10.0.0.5"},
        {{"game", "+connect_lobby", "109775240917155906"},
         invite_lobby,
         "109775240917155906",
         "",
         ""},
        {{"game", "+connect_lobby", "lobby"},
         no_invite,
         "",
         "",
         "SteamFriends: Invalid command line connect lobby lobby"},
        // The inviter of the boot invite is nobody, who is in no lobby.
        {{"game", "+connect_lobby", "0"},
         no_invite,
         "",
         "",
         "SteamFriends: Invalid command line connect lobby 0"},
        {{"game", "+connect"}, no_invite, "", "", ""},
        {{"game", "+connect_lobby", "7", "+connect", "1.2.3.4:5"},
         invite_server,
         "1.2.3.4:5",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // Opened before the object is made, so that messages from both the creation and
        // boot_invite are caught.
        test::LogCapture log;
        Friends& made = make(c.arguments);
        FriendInvite invite;
        EXPECT_EQ(made.boot_invite(invite), c.kind);
        // Launch arguments do not say who sent the invite.
        EXPECT_EQ(invite.inviter, 0u);
        if (c.kind == invite_server) {
            EXPECT_EQ(address(invite), c.target);
            EXPECT_EQ(std::string(invite.password), c.password);
        }
        if (c.kind == invite_lobby) {
            EXPECT_EQ(std::to_string(invite.lobby), c.target);
        }
        if (c.message.empty())
            EXPECT_TRUE(log.lines().empty());
        else
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
        // The next round makes a new object, and clearing the pointer keeps TearDown from
        // destroying this one twice.
        Friends::destroy(friends);
        friends = nullptr;
    }
}

TEST_F(FriendsTest, AConnectTextRoundTripsThroughAJoinRequest) {
    Friends& made = make();
    String text(default_allocator());
    // The extra text is passed before the password but written after it. The password's space and
    // quote become \x1F and \x1E, so the reader can take one word as the password and the rest,
    // spaces included, as extra.
    Friends::build_server_connect(text, SocketAddress::parse("10.0.0.5:27015"), "more words",
                                  "pass \"word");
    EXPECT_STREQ(text.c_str(), "+connect 10.0.0.5:27015 +password pass\x1F\x1Eword more words");
    join_request(text.c_str());
    FriendInvite invite;
    ASSERT_EQ(made.next_invite(invite), invite_server);
    EXPECT_EQ(address(invite), "10.0.0.5:27015");
    EXPECT_STREQ(invite.password, "pass \"word");
    EXPECT_STREQ(invite.extra, "more words");
    EXPECT_EQ(invite.inviter, test::arabic_user);

    text.clear();
    // u64(-2) is 18446744073709551614, yet it is written as -2. A null extra adds nothing after
    // the id.
    Friends::build_lobby_connect(text, u64(-2), nullptr);
    EXPECT_STREQ(text.c_str(), "+connect_lobby -2") << "signed decimal";
}

TEST_F(FriendsTest, JoinRequestsQueueInArrivalOrderInvalidOnesIncluded) {
    Friends& made = make();
    // Lobby 0 in a connect text means the lobby the inviter is in, so the hub must know one for
    // the first request.
    steamworks::hub_set_game_played(test::arabic_user, {480, 0, 0, 0, lobby_id});
    test::LogCapture log;
    join_request("+connect_lobby 0 two words");
    join_request("+connect 1.2.3 tail");
    steamworks::hub_set_current_context(arabic);
    // An invitation to a lobby carries no connect text, so its extra is empty. It must still take
    // its place behind the two text requests.
    steamworks::steam_friends_ex()->invite_user_to_lobby(lobby_id + 1, test::english_user);
    steamworks::hub_set_current_context(english);
    steamworks::run_callbacks();
    ASSERT_EQ(made.queued_invites(), 3u);

    FriendInvite invite;
    ASSERT_EQ(made.next_invite(invite), invite_lobby);
    EXPECT_EQ(invite.lobby, lobby_id) << "the lobby the inviter is in";
    EXPECT_STREQ(invite.extra, "two words");
    EXPECT_EQ(invite.inviter, test::arabic_user);
    // Reset so that the inviter and extra checked next can only come from this call.
    invite = FriendInvite{};
    EXPECT_EQ(made.next_invite(invite), no_invite) << "queued although it names nothing";
    EXPECT_EQ(invite.inviter, test::arabic_user);
    EXPECT_STREQ(invite.extra, "tail");
    EXPECT_TRUE(log.contains("Invalid command line connect address 1.2.3"));
    ASSERT_EQ(made.next_invite(invite), invite_lobby);
    EXPECT_EQ(invite.lobby, lobby_id + 1);
    EXPECT_STREQ(invite.extra, "");
    // A marker value that a write to the record would replace.
    invite.lobby = 99;
    EXPECT_EQ(made.next_invite(invite), no_invite);
    EXPECT_EQ(invite.lobby, 99u) << "an empty queue leaves the record alone";

    // The inviter's lobby must be a valid id.
    steamworks::hub_set_game_played(test::arabic_user, {480, 0, 0, 0, invalid_lobby});
    join_request("+connect_lobby 0");
    EXPECT_EQ(made.next_invite(invite), no_invite);
    EXPECT_TRUE(log.contains("Invalid command line connect lobby 0"));
}

TEST_F(FriendsTest, TheInviteQueueDropsItsOldestBeyondItsBound) {
    Friends& made = make();
    test::LogCapture log;
    // Lobby ids run from 1 to the bound plus 6. The 6 oldest, 1 to 6, are pushed out with one log
    // line each, which leaves 7 at the front.
    for (u64 i = 1; i <= Friends::max_invites + 6; ++i)
        made.on_lobby_join_requested({i, test::arabic_user});
    EXPECT_EQ(made.queued_invites(), Friends::max_invites);
    FriendInvite invite;
    made.next_invite(invite);
    EXPECT_EQ(invite.lobby, 7u);
    EXPECT_EQ(log.lines().size(), 6u);
    EXPECT_TRUE(log.contains("dropped the oldest invite, from 110000100000002"));
}

TEST_F(FriendsTest, FriendsAreListedByFlagsWithNamesRelationshipsAndStates) {
    // The numbers are the relationship and the flag: the Arabic user is 3 under flag 4, Cy is 0
    // under flag 8.
    steamworks::hub_add_friend(test::english_user, test::arabic_user, 3, 4);
    steamworks::hub_add_friend(test::english_user, clan_user, 0, 8);
    Friends& made = make();
    EXPECT_EQ(made.friend_id(0), 0u) << "flags 0 before any count";
    // The count also sets the flags that friend_id lists by, so it has to come before the ids are
    // read. Indices start at 0.
    EXPECT_EQ(made.friend_count(4), 1);
    EXPECT_EQ(made.friend_id(0), test::arabic_user);
    EXPECT_EQ(made.friend_count(4 | 8), 2);
    EXPECT_EQ(made.friend_id(1), clan_user);
    EXPECT_STREQ(made.friend_name(clan_user), "Cy");
    EXPECT_STREQ(made.friend_name(0x0130000000000001), "<server>");
    EXPECT_EQ(made.relationship(test::arabic_user), 3);
    EXPECT_EQ(made.relationship(clan_user), 0);
    EXPECT_EQ(made.status(test::arabic_user), 1) << "online: it plays";
    EXPECT_EQ(made.status(clan_user), 0);
    // The new state is seen at once, without running callbacks.
    steamworks::hub_set_persona_state(clan_user, 3);
    EXPECT_EQ(made.status(clan_user), 3);
    EXPECT_TRUE(made.in_category(clan_user, 8));
    EXPECT_FALSE(made.in_category(clan_user, 4));
    EXPECT_FALSE(made.request_name(clan_user)) << "known already";
    // An id the hub has no user for, so its name has to be requested and the call returns true.
    EXPECT_TRUE(made.request_name(0x0110000100000099));
    made.set_played_with(clan_user);
    EXPECT_EQ(steamworks::hub_played_with(english), std::vector<u64>{clan_user});
}

TEST_F(FriendsTest, PlayingGameReportsTheAppItsLobbyAndItsServer) {
    Friends& made = make();
    FriendGame game;
    EXPECT_FALSE(made.playing_game(test::arabic_user, game)) << "plays nothing";
    steamworks::hub_set_game_played(test::arabic_user, {480, 0, 0, 0, lobby_id});
    ASSERT_TRUE(made.playing_game(test::arabic_user, game));
    EXPECT_EQ(game.app_id, 480u);
    EXPECT_TRUE(game.lobby_valid);
    EXPECT_EQ(game.lobby, lobby_id);
    EXPECT_FALSE(game.in_server);
    // The lobby is not a valid id, so it is reported as 0 with lobby_valid false, while the server
    // beside it is still reported.
    steamworks::hub_set_game_played(test::arabic_user,
                                    {480, 0x0A000005, 27015, 27016, invalid_lobby});
    ASSERT_TRUE(made.playing_game(test::arabic_user, game));
    EXPECT_FALSE(game.lobby_valid);
    EXPECT_EQ(game.lobby, 0u);
    EXPECT_TRUE(game.in_server);
    EXPECT_EQ(game.server_ip, 0x0A000005u);
    EXPECT_EQ(game.game_port, 27015);
    EXPECT_EQ(game.query_port, 27016);
    // The low 24 bits hold the app id and the 8 bits above them the type. The app is 480 as
    // before, so the type 1 alone makes this fail.
    steamworks::hub_set_game_played(test::arabic_user, {(u64(1) << 24) | 480, 0, 0, 0, 0});
    EXPECT_FALSE(made.playing_game(test::arabic_user, game)) << "a mod, not an application";
}

TEST_F(FriendsTest, AvatarsArePendingThenReadyInBlueGreenRedAlphaAndMadeOnce) {
    // Size 2 is the large avatar: 2 by 1 pixels of four bytes in red, green, blue, alpha order,
    // ready after one not_yet.
    steamworks::hub_set_avatar(test::arabic_user, 2, 2, 1, {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}, 1);
    steamworks::hub_set_avatar(clan_user, 0, 1, 1, {1, 2, 3, 4}, 0);
    Friends& made = make();
    AvatarImage* image = nullptr;
    EXPECT_EQ(made.avatar(test::arabic_user, avatar_large, image), AvatarResult::not_yet);
    ASSERT_EQ(made.avatar(test::arabic_user, avatar_large, image), AvatarResult::success);
    EXPECT_EQ(image->texture.width, 2u);
    EXPECT_EQ(image->texture.height, 1u);
    ASSERT_EQ(image->texture.data.size(), 1u);
    // The texture keeps the address of its pixels as an integer, hence the cast back. Two pixels
    // take 8 bytes, and red and blue have changed places: 10 20 30 40 becomes 30 20 10 40.
    const u8* pixels = reinterpret_cast<const u8*>(uintptr_t(image->texture.data[0]));
    EXPECT_EQ(std::vector<u8>(pixels, pixels + 8),
              (std::vector<u8>{0x30, 0x20, 0x10, 0x40, 3, 2, 1, 4}));
    AvatarImage* again = nullptr;
    ASSERT_EQ(made.avatar(test::arabic_user, avatar_large, again), AvatarResult::success);
    EXPECT_EQ(again, image) << "the image made before";
    EXPECT_TRUE(made.is_avatar(&image->texture, test::arabic_user, avatar_large));
    EXPECT_FALSE(made.is_avatar(&image->texture, test::arabic_user, avatar_small));

    EXPECT_EQ(made.avatar(test::arabic_user, avatar_small, image), AvatarResult::fail)
        << "none of that size";
    EXPECT_EQ(made.avatar(0x0130000000000001, avatar_small, image), AvatarResult::fail);
    EXPECT_EQ(made.avatar(clan_user, 7, image), AvatarResult::success) << "7 asks for small";
    // A size not asked for before is needed here: a finished image is reused, so the failing read
    // would not be noticed with the small one.
    steamworks::hub_set_avatar(clan_user, 1, 1, 1, {1, 2, 3, 4}, 0);
    steamworks::hub_set_image_reads_fail(english, true);
    EXPECT_EQ(made.avatar(clan_user, avatar_medium, image), AvatarResult::fail);
}

TEST_F(FriendsTest, PresenceIsReadByFriendsAndNeverPublishesAPassword) {
    steamworks::hub_add_friend(test::english_user, test::arabic_user, 3, 4);
    Friends& made = make();
    // advertise_server takes no password, so there is none to publish.
    made.advertise_server(SocketAddress::parse("10.0.0.5:27015"), "x");
    EXPECT_EQ(steamworks::hub_rich_presence(test::english_user, "connect"),
              "+connect 10.0.0.5:27015 x");
    // An empty extra must not leave a space after the id.
    made.advertise_lobby(lobby_id, "");
    EXPECT_EQ(steamworks::hub_rich_presence(test::english_user, "connect"),
              "+connect_lobby " + std::to_string(lobby_id));
    made.stop_advertise_playing();
    EXPECT_EQ(steamworks::hub_rich_presence(test::english_user, "connect"), "");

    steamworks::hub_set_current_context(arabic);
    steamworks::steam_friends_ex()->set_rich_presence("status", "in the menu");
    steamworks::hub_set_current_context(english);
    EXPECT_STREQ(made.presence(test::arabic_user, "status"), "in the menu");
    // A missing key gives null, where the Steam interface used below gives an empty string.
    EXPECT_EQ(made.presence(test::arabic_user, "absent"), nullptr);
    steamworks::hub_set_current_context(arabic);
    steamworks::steam_friends_ex()->set_rich_presence("status", "");
    steamworks::hub_set_current_context(english);
    EXPECT_EQ(made.presence(test::arabic_user, "status"), nullptr) << "an empty value removes";
    made.set_presence("mine", "here");
    EXPECT_STREQ(made.presence(test::english_user, "mine"), "here");
    // The friendship was added from the English side alone, so the Arabic user cannot read the
    // English user's presence.
    steamworks::hub_set_current_context(arabic);
    EXPECT_STREQ(steamworks::steam_friends_ex()->friend_rich_presence(test::english_user, "mine"),
                 "")
        << "not the Arabic user's friend";
    steamworks::hub_set_current_context(english);
}

TEST_F(FriendsTest, WithoutTheFriendsInterfaceThereIsNoObject) {
    // Must be set before create, which then returns null; TearDown finds friends null as well.
    steamworks::hub_set_interface_missing(english, steamworks::SteamInterface::friends, true);
    EXPECT_EQ(Friends::create(), nullptr);
}

} // namespace
} // namespace korvalin

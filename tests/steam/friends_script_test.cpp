/*
 * Runs Lua snippets against the Friends and Presence tables and compares the results as text, with
 * a Steam hub in the test process playing the users. The fixture keeps one Friends object for the
 * English user, which the scripts drive, and one for the Arabic user, which takes the invitations
 * sent. Which user a call acts for depends on the current hub context, so helpers that switch it
 * put the English one back. The avatar test adds a world with a gui and checks the texture that a
 * script call binds there.
 */
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "render_objects/gui_world.h"
#include "renderer/shading/material.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "steam/friends.h"
#include "steam/friends_script.h"
#include "steam/steam_lobby.h"
#include "tests/steam/friends_ids.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/recorded_render.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "world/world_script.h"

#include <string>

namespace korvalin {
namespace {

using test::clan_user, test::lobby_id;

// The English user's Friends under the tables; the Arabic user's Friends receives invitations.
class FriendsScriptTest : public test::SteamHubFixture {
protected:
    // The two friendships differ in relationship (3 and 0) and in flag (4 and 8), which lets
    // counts by flag tell them apart. The receiver is made while the Arabic context is current;
    // the English one is restored afterwards because start() creates the other object in it.
    void SetUp() override {
        SteamHubFixture::SetUp();
        steamworks::hub_add_user({clan_user, "Cy", "english", "US"});
        steamworks::hub_add_friend(test::english_user, test::arabic_user, 3, 4);
        steamworks::hub_add_friend(test::english_user, clan_user, 0, 8);
        start_both();
        steamworks::hub_set_launch_arguments(arabic, {"game"});
        steamworks::hub_set_current_context(arabic);
        receiver = Friends::create();
        steamworks::hub_set_current_context(english);
    }
    // A test that does not call start() leaves friends null here.
    void TearDown() override {
        Friends::destroy(friends);
        Friends::destroy(receiver);
        SteamHubFixture::TearDown();
    }
    // The arguments must be set before Friends::create, since the boot invite comes from them. A
    // failed ASSERT leaves this function alone, not the test that called it.
    void start(std::vector<std::string> arguments = {"game"}) {
        steamworks::hub_set_launch_arguments(english, std::move(arguments));
        friends = Friends::create();
        ASSERT_NE(friends, nullptr);
        register_friends_script_api(environment, friends);
    }
    // Gives the error text, which is empty when the source ran without error; tests compare with
    // "" for success.
    std::string run(const std::string& source) { return test::run_lua(environment, source); }
    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }
    // Every result of the call, joined by commas.
    std::string results(const std::string& call) {
        // select('#', ...) counts nil results too, which the length of a table would not do
        // reliably, and the extra parentheses cut select's results down to one. A call that
        // returns nothing gives an empty string; an empty result between others shows as two
        // commas in a row.
        return eval("(function(...) local t = {} for i = 1, select('#', ...) do "
                    "t[i] = tostring((select(i, ...))) end return table.concat(t, ',') end)(" +
                    call + ")");
    }
    // What reached the Arabic user last.
    FriendInvite received() {
        // Callbacks are delivered to the current context, so the Arabic one has to be current
        // while they run. The count of 1 means that a test must take each invite before it sends
        // the next.
        steamworks::hub_set_current_context(arabic);
        steamworks::run_callbacks();
        steamworks::hub_set_current_context(english);
        FriendInvite invite;
        EXPECT_EQ(receiver->queued_invites(), 1u);
        receiver->next_invite(invite);
        return invite;
    }

    Friends* friends = nullptr;
    Friends* receiver = nullptr;
    // As a member it exists before SetUp and outlives TearDown, so no Friends call may be run in
    // it once TearDown has destroyed the object.
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

// Ids cross into Lua as hexadecimal text: 0x0110000100000002 spans more than the 53 bits a double
// holds, so a Lua number could not carry it exactly. Indices count from 1 here, while
// Friends::friend_id counts from 0.
TEST_F(FriendsScriptTest, FriendsAreCountedByFlagsAndDescribed) {
    start();
    EXPECT_EQ(eval("Friends.id(1)"), "0") << "flags 0 before any count";
    EXPECT_EQ(eval("Friends.num_friends()"), "1") << "FRIEND_FLAG by default";
    EXPECT_EQ(eval("Friends.id(1)"), "110000100000002");
    // The flags of the last count decide what id() lists: with both flags the list holds Bo and
    // Cy, so index 2 now exists.
    EXPECT_EQ(eval("Friends.num_friends(Friends.FRIEND_FLAG + Friends.CLAN_MEMBER_FLAG)"), "2");
    EXPECT_EQ(eval("Friends.id(2)"), "110000100000003");
    // Indices outside the list, down to the ends of the number range, give the empty id.
    for (const char* index : {"3", "0", "-2^31", "2^31", "-1e300", "1e300", "0/0"})
        EXPECT_EQ(eval(std::string("Friends.id(") + index + ")"), "0") << index;
    EXPECT_EQ(eval("Friends.name('110000100000002')"), "Bo");
    EXPECT_EQ(eval("Friends.name('130000000000001')"), "<server>");
    EXPECT_EQ(eval("Friends.relationship('110000100000002') == Friends.FRIEND"), "true");
    EXPECT_EQ(eval("Friends.status('110000100000002') == Friends.ONLINE"), "true");
    EXPECT_EQ(eval("Friends.status('110000100000003') == Friends.OFFLINE"), "true");
    EXPECT_EQ(eval("Friends.in_category('110000100000003', Friends.CLAN_MEMBER_FLAG)"), "true");
    EXPECT_EQ(eval("Friends.request_name('110000100000003')"), "false");
    ASSERT_EQ(run("Friends.set_played_with('110000100000003')"), "");
    EXPECT_EQ(steamworks::hub_played_with(english), std::vector<u64>{clan_user});

    // A friend who plays nothing gives no results at all, which join to an empty string.
    EXPECT_EQ(results("Friends.playing_game('110000100000002')"), "");
    // The values are app id, server address, game port, query port and lobby. Without a server the
    // table holds app_id and lobby alone, hence the count of 2.
    steamworks::hub_set_game_played(test::arabic_user, {480, 0, 0, 0, lobby_id});
    EXPECT_EQ(eval("(function() local g = Friends.playing_game('110000100000002') local n = 0 "
                   "for _ in pairs(g) do n = n + 1 end return g.app_id .. ' ' .. g.lobby .. ' ' "
                   ".. n end)()"),
              "480 186000000000042 2");
    steamworks::hub_set_game_played(test::arabic_user, {480, 0x0A000005, 27015, 27016, 0});
    EXPECT_EQ(eval("(function() local g = Friends.playing_game('110000100000002') return "
                   "tostring(g.lobby) .. ' ' .. g.ip .. ' ' .. g.server_port .. ' ' .. "
                   "g.query_port end)()"),
              "nil 10.0.0.5 27015 27016");
    EXPECT_NE(run("Friends.name(42)").find("Friends.name: argument 1 must be an id"),
              std::string::npos);
}

TEST_F(FriendsScriptTest, InvitesSendTheConnectTextOfTheirTarget) {
    start();
    SteamLobby lobby(lobby_id, SteamLobby::failed);
    // The check compares the object with the context pointer, so this one lobby is the only live
    // object of its kind.
    register_script_object_kind(
        environment, "SteamLobby",
        [](const void* object, const void* context) { return object == context; }, &lobby);
    push_script_object(environment.state(), "SteamLobby", &lobby);
    lua_setglobal(environment.state(), "lobby");

    ASSERT_EQ(run("Friends.invite('110000100000002', lobby, 'x')"), "");
    FriendInvite by_value = received();
    EXPECT_EQ(by_value.kind, invite_lobby);
    EXPECT_EQ(by_value.lobby, lobby_id);
    EXPECT_STREQ(by_value.extra, "x");
    EXPECT_EQ(by_value.inviter, test::english_user);
    ASSERT_EQ(run("Friends.invite('110000100000002', '186000000000042', 'x', 'secret')"), "");
    FriendInvite by_text = received();
    EXPECT_EQ(by_text.kind, invite_lobby);
    EXPECT_EQ(by_text.lobby, lobby_id);
    EXPECT_STREQ(by_text.extra, "x");
    EXPECT_STREQ(by_text.password, "") << "a lobby target ignores the password";

    // Spaces separate the words of a connect text, so this password tests that its own space does
    // not spill "word" into the extra text.
    ASSERT_EQ(run("Friends.invite('110000100000002', '10.0.0.5:27015', 'y', 'pass word')"), "");
    FriendInvite server = received();
    EXPECT_EQ(server.kind, invite_server);
    char address[32];
    server.server.format(address, sizeof address);
    EXPECT_STREQ(address, "10.0.0.5:27015");
    EXPECT_STREQ(server.password, "pass word") << "an invite keeps the password";
    EXPECT_STREQ(server.extra, "y");

    // The Lua global stays, but what it refers to is no longer live, so the call must raise an
    // error.
    clear_script_object(environment.state(), "SteamLobby", &lobby);
    EXPECT_NE(run("Friends.invite('110000100000002', lobby)").find("is a lobby that is gone"),
              std::string::npos);
}

TEST_F(FriendsScriptTest, AdvertisingPublishesTheConnectTextWithoutThePassword) {
    start();
    auto connect = [] { return steamworks::hub_rich_presence(test::english_user, "connect"); };
    ASSERT_EQ(run("Presence.advertise_playing('')"), "");
    EXPECT_EQ(connect(), "+connect_lobby 0") << "the inviter's own lobby";
    ASSERT_EQ(run("Presence.advertise_playing('10.0.0.5:27015', 'e', 'secret')"), "");
    EXPECT_EQ(connect(), "+connect 10.0.0.5:27015 e");
    // Lobby ids are hexadecimal in scripts and decimal in the connect text: '2a' is 2 * 16 + 10 =
    // 42.
    ASSERT_EQ(run("Presence.advertise_playing('2a', 12)"), "");
    EXPECT_EQ(connect(), "+connect_lobby 42 12") << "a number is used in its text form";
    ASSERT_EQ(run("Presence.stop_advertise_playing()"), "");
    EXPECT_EQ(connect(), "");

    ASSERT_EQ(run("Presence.set_presence('status', 'racing')"), "");
    EXPECT_EQ(eval("Presence.presence('110000100000001', 'status')"), "racing");
    EXPECT_EQ(results("Presence.presence('110000100000002', 'status')"), "");
}

TEST_F(FriendsScriptTest, TheBootInviteAndTheQueueReturnKindTargetExtraAndInviter) {
    // The launch argument is decimal and the script's result hexadecimal: 1234 = 4 * 256 + 13 * 16
    // + 2, which is 4d2. The leading 1 is the kind, a lobby; a server gives 2 and no invite 0.
    start({"game", "+connect_lobby", "1234"});
    EXPECT_EQ(results("Friends.boot_invite()"), "1,4d2");
    EXPECT_EQ(results("Friends.next_invite()"), "0");
    // The handlers are called directly, without a sender in the hub. In the second text "p" is the
    // password and "w" the extra, so "w" is what the script sees.
    friends->on_lobby_join_requested({lobby_id, test::arabic_user});
    friends->on_join_requested({test::arabic_user, "+connect 1.2.3.4:5 +password p w"});
    EXPECT_EQ(results("Friends.next_invite()"), "1,186000000000042,,110000100000002");
    EXPECT_EQ(results("Friends.next_invite()"), "2,1.2.3.4:5,w,110000100000002") << "no password";
    EXPECT_EQ(results("Friends.next_invite()"), "0");
    EXPECT_EQ(results("Friends.boot_invite()"), "1,4d2") << "always the same";
}

TEST_F(FriendsScriptTest, WithoutAnObjectTheTablesAreEmpty) {
    register_friends_script_api(environment, nullptr);
    EXPECT_EQ(eval("(function() local n = 0 for _, t in ipairs({Friends, Presence}) do "
                   "for _, v in pairs(t) do if type(v) == 'function' or type(v) == 'number' then n "
                   "= n + 1 end end end return n end)()"),
              "0");
}

// Avatars reach a gui material's texture slot through a world's gui.
class FriendsAvatarTest : public FriendsScriptTest, protected test::RecordedRender {
protected:
    // The material has to exist before the script creates a gui from it, and the world must be
    // listed in the host and set as the global w before World is called with it.
    void SetUp() override {
        FriendsScriptTest::SetUp();
        kit.environment = &environment;
        kit.rebuild();
        kit.render.writer.attach(render.get(), render->shader_manager(), true);
        kit.add_material("gui/skin", "material skin shader=gui\n");
        host.listed.push_back(kit.world.get());
        register_math_tables(environment);
        register_world_script_api(environment, host);
        push_script_object(environment.state(), script_object_kind::world, kit.world.get());
        lua_setglobal(environment.state(), "w");
        start();
        ASSERT_EQ(run("gui = World.create_screen_gui(w, 'material', 'gui/skin')"), "");
    }
    // The full collection runs the finalizers of unreachable Lua objects while the world still
    // exists. The world then goes before Friends is destroyed, so no gui material outlives the
    // avatars it may show.
    void TearDown() override {
        lua_gc(environment.state(), LUA_GCCOLLECT, 0);
        kit.world.reset();
        FriendsScriptTest::TearDown();
    }
    // Null when the slot is empty. Relies on the gui made in SetUp being the first one of the
    // world.
    TextureResource* bound() {
        Material* skin = kit.world->gui()->guis()[0]->material(IdHash32("skin").id);
        return skin->texture(IdHash32("avatar_map").id);
    }
    // A running total since the device began recording, so an unchanged number between two checks
    // proves that no texture was made.
    size_t creations() { return device->calls_starting({"create_texture"}).size(); }

    test::WorldKit kit;
    test::ListedWorlds host;
};

TEST_F(FriendsAvatarTest, AnAvatarIsBoundOnceIntoTheSlotAndFreed) {
    // The last argument is how many requests are answered with not_yet before the image is ready:
    // 1 for the small avatar, 0 for the medium one.
    steamworks::hub_set_avatar(test::arabic_user, 0, 1, 1, {1, 2, 3, 4}, 1);
    steamworks::hub_set_avatar(test::arabic_user, 1, 2, 2, std::vector<u8>(16, 9), 0);
    // Left without its closing parenthesis so that the checks below can add a size or leave it
    // out.
    const std::string call = "Friends.avatar(w, gui, '110000100000002', 'skin', 'avatar_map'";
    EXPECT_EQ(eval(call + ", 'tiny')"), "not_yet");
    EXPECT_EQ(bound(), nullptr);
    EXPECT_EQ(eval(call + ", 'tiny')"), "success") << "any other size name asks for small";
    ASSERT_NE(bound(), nullptr);
    EXPECT_EQ(bound()->width, 1u);
    EXPECT_EQ(creations(), 1u);
    EXPECT_EQ(eval(call + ")"), "success") << "asked again for the same slot";
    EXPECT_EQ(creations(), 1u) << "nothing new is made";
    EXPECT_EQ(eval(call + ", 'large')"), "fail");
    // The width of 2 shows that the medium image has replaced the 1 pixel wide small one in the
    // same slot.
    EXPECT_EQ(eval(call + ", 'medium')"), "success");
    EXPECT_EQ(bound()->width, 2u);
    EXPECT_EQ(eval("Friends.avatar(w, gui, '130000000000001', 'skin', 'avatar_map')"), "fail");
    EXPECT_EQ(eval("Friends.avatar(w, gui, '110000100000002', 'none', 'avatar_map', 'medium')"),
              "fail")
        << "no such material in the gui";

    ASSERT_EQ(run("Friends.free_avatar(w, gui, 'skin', 'avatar_map')"), "");
    EXPECT_EQ(bound(), nullptr);
    EXPECT_NE(run("Friends.free_avatar(w, 7, 'skin', 'avatar_map')")
                  .find("Friends.free_avatar: argument 2 must be a gui of the world"),
              std::string::npos);
    // Kept for the end, since w no longer names a live world afterwards.
    clear_world_script_objects(environment.state(), *kit.world);
    EXPECT_NE(run("Friends.avatar(w, gui, '110000100000002', 'skin', 'avatar_map')")
                  .find("argument 1 must be a live world"),
              std::string::npos);
}

} // namespace
} // namespace korvalin

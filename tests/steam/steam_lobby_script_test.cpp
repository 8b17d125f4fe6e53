// The SteamLobby table and the Network's lobby functions over the hub: a script creates a lobby
// another user joins; answers with nothing where a value is empty; handles refused once the lobby
// is left or its backend is gone.
#include "steam/steam_lobby.h"
#include "steam/steam_lobby_script.h"
#include "tests/steam/steam_script_fixture.h"
#include "tests/support/log_capture.h"

namespace korvalin {
namespace {

using test::arabic_user;

// The kinds' checks are process-wide, so one environment has the tables: Ada's. Bo takes part
// through the lobby object itself.
class SteamLobbyScriptTest : public test::SteamScriptFixture {
protected:
    void SetUp() override {
        SteamScriptFixture::SetUp();
        ada = &peer(english, [](LuaEnvironment& lua, NetworkScriptHost* host) {
            register_steam_lobby_script_api(lua, host);
        });
    }
    void TearDown() override {
        // Destroying a joined lobby leaves it at the hub for the current user, so Bo's context
        // must be current here, and the hub must still be up.
        steamworks::hub_set_current_context(arabic);
        for (SteamLobby* lobby : bo_lobbies)
            delete_object(default_allocator(), lobby);
        SteamScriptFixture::TearDown();
    }
    // Takes the id as the script prints it, in hexadecimal without a prefix. The callbacks run
    // before it returns, so the entry answer is already in, and Bo's context stays current for
    // calls on the returned lobby.
    SteamLobby* bo_joins(const std::string& id) {
        steamworks::hub_set_current_context(arabic);
        bo_lobbies.push_back(SteamLobby::join(default_allocator(), std::stoull(id, nullptr, 16)));
        steamworks::run_callbacks();
        return bo_lobbies.back();
    }

    test::SteamScriptPeer* ada = nullptr;
    // Owned by the fixture and deleted in TearDown(); no test deletes one itself.
    std::vector<SteamLobby*> bo_lobbies;
};

TEST_F(SteamLobbyScriptTest, AScriptCreatesALobbyThatAnotherJoins) {
    ASSERT_EQ(ada->run("lobby = Network.create_steam_lobby(Network.STEAM_LOBBY_PUBLIC, 4)"), "");
    // In Lua `a and b` gives b when a is true, so "0" proves both the state and the empty member
    // list. A wrong state would give "false".
    EXPECT_EQ(ada->eval("lobby:state() == SteamLobby.CREATING and #lobby:members()"), "0");
    // The creation's answer is taken during a frame; until then the lobby has no members.
    ada->frame();
    ASSERT_EQ(ada->eval("lobby:state() == SteamLobby.JOINED"), "true");
    std::string id = ada->eval("lobby:id()");
    // The host is set and then cleared in the same script, so the nil checked below comes from the
    // clearing call and not from a host that was never there.
    ASSERT_EQ(ada->run(R"(
        lobby:set_data('map', 'yard')
        lobby:set_data('mode', '')
        lobby:set_member_data('colour', 'red')
        lobby:set_game_session_host('110000100000002')
        lobby:set_game_session_host()
    )"),
              "");
    EXPECT_EQ(ada->eval("lobby:game_session_host()"), "nil") << "cleared by no argument";
    EXPECT_EQ(ada->eval("lobby:data('map')"), "yard");
    EXPECT_EQ(ada->eval("lobby:data('mode')"), "nil") << "an empty value gives nothing";
    EXPECT_EQ(ada->eval("lobby:own_data('team')"), "") << "own data gives the empty text";
    EXPECT_EQ(ada->eval("lobby:own_data('colour')"), "red");
    EXPECT_EQ(ada->eval("lobby:lobby_host()"), "110000100000001");

    SteamLobby* guest = bo_joins(id);
    ASSERT_EQ(guest->state(), SteamLobby::joined);
    guest->set_member_data("colour", "blue");
    // Members come in the order they entered, the owner first, as hexadecimal text.
    EXPECT_EQ(ada->eval("table.concat(lobby:members(), ',')"), "110000100000001,110000100000002");
    EXPECT_EQ(ada->eval("lobby:member_data('110000100000002', 'colour')"), "blue");
    EXPECT_EQ(ada->eval("lobby:member_data('110000100000002', 'team')"), "");
    ASSERT_EQ(ada->run("lobby:set_game_session_host('110000100000002')"), "");
    // Bo's object reads through the current context, so his is chosen again after Ada's script has
    // run.
    steamworks::hub_set_current_context(arabic);
    EXPECT_EQ(guest->game_session_host(), arabic_user);

    ASSERT_EQ(ada->run("Network.leave_steam_lobby(lobby)"), "");
    // The script's handle is dead after leaving, so the outcome is read from the hub: Bo remains
    // and Ada's leave was counted once.
    EXPECT_EQ(steamworks::hub_lobby_members(std::stoull(id, nullptr, 16)),
              std::vector<u64>{arabic_user});
    EXPECT_EQ(steamworks::hub_lobby_leave_count(english), 1u);
    EXPECT_TRUE(ada->net.lobbies().empty());
}

TEST_F(SteamLobbyScriptTest, AFailedLobbyHasNoMembersAndLeavesWithoutTheHub) {
    test::LogCapture log;
    // No lobby has this id. The script still gets an object, and the refusal shows as a state
    // after the next frame rather than as a Lua error.
    ASSERT_EQ(ada->run("lobby = Network.join_steam_lobby('1860000000000ff')"), "");
    EXPECT_EQ(ada->eval("lobby:state() == SteamLobby.JOINING"), "true");
    ada->frame();
    EXPECT_EQ(ada->eval("lobby:state() == SteamLobby.FAILED and #lobby:members()"), "0");
    EXPECT_TRUE(log.contains("SteamLobby: Failed joining lobby: "));
    // The Network lets go of the failed lobby, but no leave reaches the hub because it was never
    // entered.
    ASSERT_EQ(ada->run("Network.leave_steam_lobby(lobby)"), "");
    EXPECT_EQ(steamworks::hub_lobby_leave_count(english), 0u);
    EXPECT_TRUE(ada->net.lobbies().empty());
}

TEST_F(SteamLobbyScriptTest, HandlesOfLeftLobbiesAndOfAGoneBackendAreRefused) {
    // No frame runs in this test, so `kept` is still waiting for its creation answer; that is the
    // 0 its state gives below.
    ASSERT_EQ(ada->run(R"(
        left = Network.create_steam_lobby(0, 2)
        kept = Network.create_steam_lobby(0, 2)
        Network.leave_steam_lobby(left)
    )"),
              "");
    for (const char* call :
         {"left:state()", "Network.leave_steam_lobby(left)", "SteamLobby.data({}, 'k')",
          "kept:data()", "Network.create_steam_lobby('x', 2)", "Network.join_steam_lobby({})"})
        EXPECT_NE(ada->run(call), "") << call;
    EXPECT_EQ(ada->eval("kept:state()"), "0");

    ada->detach(forget_steam_lobby_objects);
    EXPECT_NE(ada->run("kept:state()").find("live SteamLobby"), std::string::npos);
    // Having no backend is an ordinary answer for a script, so creating gives nil instead of
    // raising an error.
    EXPECT_EQ(ada->eval("Network.create_steam_lobby(0, 2)"), "nil") << "no Steam backend";
    ada->attach_client();
    ASSERT_EQ(ada->run("fresh = Network.create_steam_lobby(0, 2)"), "");
    // The new lobby may lie at the address the old one had, so a handle checked by address alone
    // could pass for it.
    EXPECT_NE(ada->run("kept:state()"), "") << "never mistaken for the lobby made next";
    EXPECT_EQ(ada->eval("fresh:state()"), "0");
}

} // namespace
} // namespace korvalin

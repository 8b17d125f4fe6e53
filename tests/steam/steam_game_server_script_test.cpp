// The SteamGameServer and SteamGameServerLobby tables over the in-process hub: a server script
// keeps its listing and data, hears of new members through its handlers and reads its members; a
// client script follows its join object; handles are refused once their object is gone.
#include "network/network_script_api.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "script/script_objects.h"
#include "steam/steam_game_server_lobby_script.h"
#include "steam/steam_game_server_script.h"
#include "steam/steam_lobby_script.h"
#include "tests/steam/steam_game_server_fixture.h"
#include "tests/support/lua_run.h"

#include <cstdio>
#include <string>

namespace korvalin {
namespace {

using test::arabic_user;
using test::english_user;

// A script host over one Network, its tables registered in an environment of its own.
struct ScriptHost final : NetworkScriptHost {
    // The Network is held by reference and has to outlive this host. The context must belong to
    // that Network's user, since run and eval make it current before script code reaches the
    // services.
    ScriptHost(Network& network, steamworks::SteamHubContext* context)
        : net(network), context(context) {}
    Network* network() override { return &net; }
    ResourceManager* resource_manager() override { return nullptr; }
    BinaryConfigValue settings() override { return {}; }
    JobDispatcher* job_dispatcher() override { return nullptr; }
    bool world_live(const World*) override { return false; }
    void release_world(World&) override {}

    // An empty result means that the script ran without an error; otherwise the text holds the
    // error, which the tests search for the expected words.
    std::string run(const std::string& source) {
        steamworks::hub_set_current_context(context);
        return test::run_lua(lua, source);
    }
    // Parentheses cut a Lua expression to exactly one value, so a call that returns nothing reads
    // as "nil" and extra results are dropped.
    std::string eval(const std::string& expression) {
        steamworks::hub_set_current_context(context);
        return test::eval_lua(lua, "(" + expression + ")", "tostring");
    }
    // lua_setglobal pops the handle that was pushed, so the stack ends as it began. Callers
    // register the table for kind before they set a global of it.
    void set_global(const char* name, const char* kind, void* object) {
        push_script_object(lua.state(), kind, object);
        lua_setglobal(lua.state(), name);
    }

    Network& net;
    steamworks::SteamHubContext* context;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

class SteamGameServerScriptTest : public test::GameServerFixture {
protected:
    // Call this after the server is started: the script's global is made from the server pointer
    // as it is at this moment.
    ScriptHost& server_script() {
        server_host = std::make_unique<ScriptHost>(net, host);
        register_steam_game_server_script_api(server_host->lua, server_host.get());
        server_host->set_global("server", "SteamGameServer", server);
        return *server_host;
    }
    // Being a member of the derived class, this is destroyed before the fixture's net, to which it
    // holds a reference.
    std::unique_ptr<ScriptHost> server_host;
};

TEST_F(SteamGameServerScriptTest, AServerScriptKeepsItsListingAndHearsOfNewMembers) {
    start_connected({.max_players = 4});
    ScriptHost& script = server_script();
    // The map name is cut from 40 to 31 characters and the server name from 70 to 63. In the table
    // form the number 3 is stored as the text "3", while the boolean leaves no value for gone.
    // set_data with a key alone removes that key.
    ASSERT_EQ(script.run(R"(
        server:set_map(string.rep('m', 40))
        server:set_server_name(string.rep('n', 70))
        server:set_game_tags('duel,small')
        server:set_data('mode', 'duel')
        server:set_data({round = 3, gone = true, kept = 'yes'})
        server:set_data('kept')
    )"),
              "");
    EXPECT_EQ(script.eval("server:state() == SteamGameServer.CONNECTED"), "true");
    EXPECT_EQ(script.eval("server:app_id()"), "480");
    EXPECT_EQ(script.eval("server:data('round')"), "3");
    for (const char* absent : {"kept", "gone", "never"})
        EXPECT_EQ(script.eval(std::string("server:data('") + absent + "')"), "nil") << absent;
    frames(1);
    steamworks::HubGameServerListing listing;
    ASSERT_TRUE(steamworks::hub_game_server_listing(host, listing));
    EXPECT_EQ(listing.map, std::string(31, 'm'));
    EXPECT_EQ(listing.name, std::string(63, 'n'));
    EXPECT_EQ(listing.tags, "duel,small");
    EXPECT_EQ(listing.key_values["mode"], "duel");
    EXPECT_EQ(listing.key_values["kept"], "") << "a removed key is listed empty";

    test::JoinClient& ada = joiner(english);
    test::JoinClient& bo = joiner(arabic);
    ada.join(27016);
    bo.join(27016);
    frames(6);
    // Both members joined before there were handlers, so their events wait until run_callbacks.
    // The first handler call raises an error, yet both ids are heard and the script itself
    // succeeds. The second run repeats nothing: heard ends with two entries.
    ASSERT_EQ(script.run(R"(
        heard = {}
        handlers = {server_member_added = function(self, id)
            heard[#heard + 1] = (self == handlers and 'self ' or '') .. id
            if #heard == 1 then error('a broken handler stops nothing') end
        end}
        server:run_callbacks(handlers)
        server:run_callbacks(handlers)
        server:set_score('110000100000002', 12)
    )"),
              "");
    EXPECT_EQ(script.eval("table.concat(heard, ',')"), "self 110000100000001,self 110000100000002");
    EXPECT_EQ(script.eval("table.concat(server:members(), ',')"),
              "110000100000001,110000100000002");
    EXPECT_EQ(script.eval("server:name('110000100000002')"), "Bo");
    // An id that is no member gives an empty name, not nil and not an error.
    EXPECT_EQ(script.eval("server:name('1')"), "");
    frames(1);
    ASSERT_TRUE(steamworks::hub_game_server_listing(host, listing));
    ASSERT_EQ(listing.players.size(), 2u);
    // Bo joined second, so the score set under his hexadecimal id shows at index 1.
    EXPECT_EQ(listing.players[1].score, 12u);

    ASSERT_EQ(script.run("server:remove_member('110000100000001')"), "");
    EXPECT_EQ(script.eval("#server:members()"), "1");
    // Each call has to raise a Lua error: a key that is neither text nor table, an id that is not
    // hexadecimal, missing handlers, and a plain table in place of a server handle.
    for (const char* call : {"server:set_data(true)", "server:set_score('x', 1)",
                             "server:run_callbacks()", "SteamGameServer.state({})"})
        EXPECT_NE(script.run(call), "") << call;
    // Once the Network's backend is shut down the handle is refused, although the server object
    // itself is deleted only afterwards.
    on_host();
    net.shutdown_backend();
    EXPECT_NE(script.run("server:state()").find("live SteamGameServer"), std::string::npos);
    steamworks::hub_set_current_context(host);
    delete_object(default_allocator(), server);
    // TearDown shuts down and deletes whatever server points to, so the null keeps it from
    // deleting the object twice.
    server = nullptr;
}

TEST_F(SteamGameServerScriptTest, AClientScriptFollowsItsJoinObject) {
    start_connected({.max_players = 4});
    on_host().set_data("mode", "duel");
    test::JoinClient& ada = joiner(english);
    // This host is local to the test, so it is gone before TearDown destroys Ada and the Network
    // it refers to.
    ScriptHost script(ada.net, english);
    register_steam_game_server_lobby_script_api(script.lua, &script);
    script.set_global("lobby", "SteamGameServerLobby", ada.join(27016));
    EXPECT_EQ(script.eval("lobby:game_session_host()"), "0") << "before the ping answered";
    EXPECT_EQ(script.eval("lobby:state() == SteamGameServerLobby.JOINING"), "true");
    frames(6);
    EXPECT_EQ(script.eval("lobby:state() == SteamGameServerLobby.JOINED"), "true");
    EXPECT_EQ(script.eval("lobby:fail_reason()"), "0");
    // A 64-bit id has at most 16 hexadecimal digits, so 24 bytes suffice. Scripts see ids in this
    // form, lowercase and without leading zeros.
    char host_text[24];
    std::snprintf(host_text, sizeof host_text, "%llx", (unsigned long long)server_id());
    EXPECT_EQ(script.eval("lobby:game_session_host()"), host_text);
    EXPECT_EQ(script.eval("table.concat(lobby:members(), ',')"), "110000100000001");
    // The fixture fills in only the server name, so the description and version arrive empty and
    // leave the two bars side by side.
    EXPECT_EQ(script.eval("lobby:server_name() .. '|' .. lobby:game_description() .. '|' .. "
                          "lobby:server_version()"),
              "Yard server||");
    EXPECT_EQ(script.eval("lobby:data('mode')"), "nil");
    ASSERT_EQ(script.run("lobby:request_data() lobby:auto_update_data()"), "");
    frames(2);
    EXPECT_EQ(script.eval("lobby:data('mode')"), "duel");
    // Lua joins the two numbers as text, so "12" checks both at once: TIMEOUT is 1 and
    // SERVER_IS_FULL is 2.
    EXPECT_EQ(script.eval("SteamGameServerLobby.TIMEOUT .. SteamGameServerLobby.SERVER_IS_FULL"),
              "12");
    EXPECT_NE(script.run("lobby:data()"), "");

    steamworks::hub_set_current_context(english);
    // The script's handles are dropped while Ada's Network still has its lobby. The global lobby
    // remains in the script, but using it now gives an error and does not reach the old object.
    forget_steam_lobby_objects(script.lua.state(), ada.net);
    ada.net.shutdown_backend();
    ada.lobby = nullptr;
    EXPECT_NE(script.run("lobby:state()").find("live SteamGameServerLobby"), std::string::npos);
}

} // namespace
} // namespace korvalin

// The Steam networking tables from Lua, against the in-process hub: the Arabic user's script
// attaches a Steam client, browses the lobbies the English user makes and runs a ping thread.
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_registry.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/network_script_api.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "script/script_objects.h"
#include "steam/steam_game_server_lobby.h"
#include "script/lua_environment.h"
#include "steam/steam_network_script.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/job_pool.h"
#include "tests/support/lua_run.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/network_config_writer.h"

#include <cstdio>
#include <string>

namespace korvalin {
namespace {

// The fixture is itself the script host: the Lua tables get `this` and reach the network,
// resources, settings and jobs through the overrides below. Scripts run as the Arabic user, and
// lobbies to browse are made by the English one.
class SteamNetworkScriptTest : public test::SteamHubFixture, public NetworkScriptHost {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
        steamworks::hub_set_current_context(arabic);
        u64 type = IdHash64("network_config").id;
        // The type has to be known with its load and unload functions before a resource of it is
        // added. Tests attach with "net/game"; "net/none" is not added, for the failing case.
        ResourceType* record = resources.manager().add_type(type);
        record->load = load_network_config;
        record->unload = unload_network_config;
        record->alignment = 16;
        resources.add("network_config", "net/game",
                      data_writer::write_network_config("message chat reliable\n"));
        // Ping threads are counted in this registry, so it is set before any script can start one.
        set_thread_registry(&jobs.registry);
        // Errors are provoked on purpose here. The empty callback keeps them quiet, and tests read
        // the text that run() returns instead.
        lua.set_error_callback([](LuaStack*, u64) {}, 0);
        register_network_script_api(lua, this);
        register_steam_network_script_api(lua, this, default_allocator());
    }
    void TearDown() override {
        // Stops ping threads and detaches any backend a script left, while the thread registry and
        // the hub are still there. Clearing the registry first would take it from under a running
        // thread.
        release_steam_network_script_objects();
        set_thread_registry(nullptr);
        SteamHubFixture::TearDown();
    }

    Network* network() override { return &net; }
    ResourceManager* resource_manager() override { return &resources.manager(); }
    BinaryConfigValue settings() override { return settings_.root(); }
    JobDispatcher* job_dispatcher() override { return &jobs.jobs; }
    // No test here makes a world, so none counts as live and there is nothing to release.
    bool world_live(const World*) override { return false; }
    void release_world(World&) override {}

    std::string run(const std::string& source) { return test::run_lua(lua, source); }
    // The result goes through Lua's tostring, so numbers, booleans and nil are compared as text:
    // "2", "true", "nil".
    std::string eval(const std::string& expression) {
        return test::eval_lua(lua, expression, "tostring");
    }
    // The error a statement raises, "" when it raises none.
    static bool mentions(const std::string& error, const char* text) {
        return error.find(text) != std::string::npos;
    }
    u64 public_lobby(const char* name) {
        english->create_lobby(2, 4);
        u64 id;
        {
            // The newest lobby is the last in the hub's list. The lock is dropped at the end of
            // the scope, before the data is set, since one thread must not lock a std::mutex
            // twice.
            std::lock_guard<std::mutex> guard(steamworks::hub_lock());
            id = steamworks::hub_lobby_views().back().id;
        }
        english->set_lobby_data(id, "name", name);
        // Each lobby gets level 4, as text, which the number filter in the browsing test has to
        // match.
        english->set_lobby_data(id, "level", "4");
        return id;
    }

    test::MemoryResources resources;
    // One worker, so with the main thread the registry holds two threads before a ping thread
    // starts.
    test::JobPool jobs{1};
    test::CompiledConfig settings_{"lan_broadcast_address = \"127.255.255.255\""};
    Network net{BinaryConfigValue{}};
    // Declared last, so it is built after the resources it is given and destroyed before them and
    // the network.
    LuaEnvironment lua{default_allocator(), &resources.manager(), LuaEnvironmentSettings{}};
};

TEST_F(SteamNetworkScriptTest, AClientAttachesOnceAndItsValuesGoStaleWithIt) {
    // The refused call attaches nothing, which is why the next one succeeds.
    EXPECT_TRUE(mentions(run("Network.init_steam_client('net/none')"), "no network_config"));
    ASSERT_EQ(
        run("client = Network.init_steam_client('net/game') browser = client:lobby_browser()"), "");
    EXPECT_NE(net.backend(), nullptr);
    EXPECT_TRUE(mentions(run("Network.init_steam_client('net/game')"), "attached already"));

    // Just the client is shut down, yet the browser taken from it must go stale along with it.
    ASSERT_EQ(run("Network.shutdown_steam_client(client)"), "");
    EXPECT_EQ(net.backend(), nullptr);
    struct Stale {
        const char* statement;
        const char* function;
    } stale[] = {
        {"client:lobby_browser()", "SteamClient.lobby_browser"},
        {"browser:refresh()", "SteamLobbyBrowser.refresh"},
        {"Network.shutdown_steam_client(client)", "Network.shutdown_steam_client"},
        {"SteamPingThread(client)", "SteamPingThread"},
    };
    // The error has to name the function that was called and say that a live object is needed, so
    // a script's author can find the bad call.
    for (const Stale& c : stale) {
        std::string error = run(c.statement);
        EXPECT_TRUE(mentions(error, c.function) && mentions(error, "live")) << error;
    }
    // Attaching again after a shutdown works.
    EXPECT_EQ(run("client = Network.init_steam_client('net/game')"), "");
}

TEST_F(SteamNetworkScriptTest, ScriptsBrowseLobbiesByFilterAndIndexFromZero) {
    // Both lobbies match the filters below: level 4 and three of four places free. The second has
    // an empty name, so its listed name falls back to "Lobby " and its id.
    u64 first = public_lobby("Ada's game");
    public_lobby("");
    ASSERT_EQ(run(R"(
        browser = Network.init_steam_client('net/game'):lobby_browser()
        browser:add_filter('level', 4, SteamLobbyBrowser.EQUAL)
        browser:add_slots_filter(1)
        browser:add_distance_filter(SteamLobbyBrowser.WORLD)
        browser:refresh()
    )"),
              "");
    EXPECT_EQ(eval("browser:is_refreshing()"), "true");
    // A refresh is answered by callbacks, so the list can be read only after this pass.
    steamworks::run_callbacks();
    EXPECT_EQ(eval("browser:is_refreshing()"), "false");
    ASSERT_EQ(eval("browser:num_lobbies()"), "2");
    char id[24];
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(first));
    // Ids reach Lua as hexadecimal text, since a Lua number that is a double cannot hold each
    // 64-bit id exactly.
    EXPECT_EQ(eval("browser:lobby(0).id"), id);
    EXPECT_EQ(eval("browser:lobby(0).name"), "Ada's game");
    EXPECT_EQ(eval("browser:lobby(1).name:sub(1, 6)"), "Lobby ");
    EXPECT_EQ(eval("browser:data(0, 'level')"), "4");
    EXPECT_EQ(eval("browser:data(1, 'absent')"), "");
    // Two lobbies make 0 and 1 the valid indices. 2 is the first past the end, and a value that is
    // no number is reported as outside too.
    for (const char* outside :
         {"browser:lobby(2)", "browser:lobby(-1)", "browser:data(2, 'k')", "browser:lobby('x')"}) {
        std::string error = run(outside);
        EXPECT_TRUE(mentions(error, "SteamLobbyBrowser.") && mentions(error, "outside"))
            << outside << ": " << error;
    }
    // The Lua number 4 made a number filter, and EQUAL arrives as 0.
    EXPECT_EQ(steamworks::hub_lobby_list_calls(arabic)[0], "number level 4 0");

    // A text value makes a text filter; nothing matches it here.
    ASSERT_EQ(run("browser:clear_filters() browser:add_filter('level', 'four', "
                  "SteamLobbyBrowser.EQUAL) browser:refresh()"),
              "");
    steamworks::run_callbacks();
    // Both lobbies hold "4", which is not the text "four".
    EXPECT_EQ(eval("browser:num_lobbies()"), "0");
}

TEST_F(SteamNetworkScriptTest, APingThreadIsMadeFromAClientAndHoldsNothingAfterDestroy) {
    // A plain table is no client, and the constructor refuses it by name.
    EXPECT_TRUE(mentions(run("SteamPingThread({})"), "SteamPingThread"));
    // Adding a peer twice and removing one that was never added are both accepted without an
    // error.
    ASSERT_EQ(run(R"(
        client = Network.init_steam_client('net/game')
        pinger = SteamPingThread(client)
        pinger:add_peer('110000100000001')
        pinger:add_peer('110000100000001')
        pinger:remove_peer('1')
    )"),
              "");
    // 0 is the answer for a peer with no ping measured yet as well as for one that was never
    // added.
    EXPECT_EQ(eval("pinger:ping('110000100000001')"), "0");
    EXPECT_EQ(eval("pinger:ping('2')"), "0");
    EXPECT_EQ(jobs.registry.thread_count(), 3u); // main, the pool's worker, the ping thread
    ASSERT_EQ(run("pinger:destroy()"), "");
    // The count has dropped as soon as destroy() returns, so the thread does not linger after it.
    EXPECT_EQ(jobs.registry.thread_count(), 2u);
    for (const char* stale : {"pinger:ping('1')", "pinger:destroy()", "pinger:add_peer('1')"})
        EXPECT_TRUE(mentions(run(stale), "live SteamPingThread")) << stale;
}

TEST_F(SteamNetworkScriptTest, WhatAScriptLeavesRunningIsReleasedBeforeTheServicesGo) {
    ASSERT_EQ(
        run("client = Network.init_steam_client('net/game') pinger = SteamPingThread(client)"), "");
    // Neither shutdown nor destroy was called by the script, so this one call has to end both the
    // thread and the client. TearDown() calls it again, when nothing is left to release.
    release_steam_network_script_objects();
    EXPECT_EQ(net.backend(), nullptr);
    EXPECT_EQ(jobs.registry.thread_count(), 2u);
}

TEST_F(SteamNetworkScriptTest, JoinObjectsComeFromEitherAddressFormAndLeaveOnce) {
    EXPECT_EQ(eval("Network.join_steam_server('127.0.0.1:27016')"), "nil"); // no backend yet
    // The address comes as one "ip:port" text or as an ip and a port, with the password after
    // either. A nil password counts as none.
    ASSERT_EQ(run(R"(
        client = Network.init_steam_client('net/game')
        joined = {
            Network.join_steam_server('127.0.0.1:27016'),
            Network.join_steam_server('127.0.0.1', 27016),
            Network.join_steam_server('127.0.0.1:27016', nil),
            Network.join_steam_server('127.0.0.1:27016', 'secret'),
            Network.join_steam_server('127.0.0.1', 27016, 'secret'),
        }
    )"),
              "");
    // In the order of the five calls above: the last two gave a password.
    struct Expected {
        bool password;
    } expected[] = {{false}, {false}, {false}, {true}, {true}};
    lua_State* L = lua.state();
    lua_getglobal(L, "joined");
    for (i32 i = 0; i < 5; ++i) {
        // Lua arrays start at 1, hence i + 1. The entry is popped again after the pointer is
        // taken, which leaves the table on top for the next turn.
        lua_rawgeti(L, -1, i + 1);
        auto* join =
            static_cast<SteamGameServerLobby*>(script_object(L, -1, "SteamGameServerLobby"));
        lua_pop(L, 1);
        ASSERT_NE(join, nullptr) << i;
        // The first number of the address is the highest byte: 127 is 0x7F, and 0.0.1 gives
        // 000001.
        EXPECT_EQ(join->server_ip(), 0x7F000001u) << i;
        EXPECT_EQ(join->query_port(), 27016) << i;
        EXPECT_EQ(join->has_password(), expected[i].password) << i;
    }
    // Takes the table off too, so the scripts run next find the stack as it was.
    lua_pop(L, 1);
    // Five joins of one address stay five objects; they are not merged.
    EXPECT_EQ(net.lobbies().size(), 5u);

    // An address in neither form makes nothing.
    for (const char* neither : {"'300.0.0.1:27016'", "'localhost', 27016", "'1.2.3'"})
        EXPECT_EQ(eval(std::string("Network.join_steam_server(") + neither + ")"), "nil")
            << neither;
    EXPECT_EQ(net.lobbies().size(), 5u);

    ASSERT_EQ(run("Network.leave_steam_server(joined[1])"), "");
    EXPECT_EQ(net.lobbies().size(), 4u);
    // Leaving an object already left is quietly accepted and takes nothing else from the network.
    EXPECT_EQ(run("Network.leave_steam_server(joined[1])"), "");
    // The shutdown destroys the join objects still alive; leaving them later does nothing.
    ASSERT_EQ(run("Network.shutdown_steam_client(client)"), "");
    EXPECT_EQ(net.lobbies().size(), 0u);
    EXPECT_EQ(run("Network.leave_steam_server(joined[2]) Network.leave_steam_server(joined[5])"),
              "");
    // Leaving a dead join object is allowed, but asking it for its state is an error, and so is
    // passing a live or dead object of another kind to leave.
    EXPECT_TRUE(mentions(run("joined[2]:state()"), "SteamGameServerLobby.state"));
    EXPECT_TRUE(mentions(run("Network.leave_steam_server(client)"), "Network.leave_steam_server"));
}

TEST_F(SteamNetworkScriptTest, AServerWithOnlyItsNameTakesTheDefaultPortsAndNoPlaces) {
    ASSERT_EQ(run("server = Network.init_steam_server('net/game', {server_name = 'Yard'})"), "");
    steamworks::HubGameServerListing listing;
    // The server is listed as soon as the script returns, with no callbacks run, and under the
    // Arabic user's context.
    ASSERT_TRUE(steamworks::hub_game_server_listing(arabic, listing));
    EXPECT_EQ(listing.steam_port, 8766);
    EXPECT_EQ(listing.game_port, 27015);
    EXPECT_EQ(listing.query_port, 27016);
    EXPECT_EQ(listing.max_players, 0);
    EXPECT_EQ(listing.name, "Yard");
    EXPECT_FALSE(listing.password);

    // A network holds one backend at a time, so neither a second server nor a client can join this
    // one.
    EXPECT_TRUE(mentions(run("Network.init_steam_server('net/game', {})"), "attached already"));
    EXPECT_TRUE(mentions(run("Network.init_steam_client('net/game')"), "attached already"));
    // A server is attached here too, yet the complaint is about the settings: the arguments are
    // checked before the backend.
    EXPECT_TRUE(mentions(run("Network.init_steam_server('net/game')"), "settings table"));
    // Ping threads accept a server as well as a client. This one is destroyed before its server is
    // shut down.
    ASSERT_EQ(run("pinger = SteamPingThread(server) pinger:destroy()"), "");
    ASSERT_EQ(run("Network.shutdown_steam_server(server)"), "");
    EXPECT_EQ(net.backend(), nullptr);
    // The shutdown takes the listing away from the hub as well as the backend from the network.
    EXPECT_FALSE(steamworks::hub_game_server_listing(arabic, listing));
    EXPECT_TRUE(mentions(run("server:state()"), "SteamGameServer.state"));
    EXPECT_TRUE(mentions(run("Network.shutdown_steam_server(server)"),
                         "Network.shutdown_steam_server"));
}

TEST_F(SteamNetworkScriptTest, ScriptsBrowseServersWithRulesPlayersAndFavourites) {
    // The server to be found runs in the English context and is driven through the API directly,
    // because the network under test can hold just one backend.
    steamworks::hub_set_current_context(english);
    ASSERT_TRUE(steamworks::game_server_init(0, 8766, 27015, 27016, 3, "2"));
    steamworks::SteamGameServerApi* server = steamworks::steam_game_server();
    server->set_server_name("Docks");
    server->set_key_value("mode", "duel");
    // The name and score set here are what the player query returns later as "Bo 3".
    server->update_user_data(test::arabic_user, "Bo", 3);
    server->log_on_anonymous();
    // Lets the server's log-on finish before the browser looks for it.
    steamworks::game_server_run_callbacks();
    // The client must attach, and its callbacks run, as the Arabic user.
    steamworks::hub_set_current_context(arabic);

    ASSERT_EQ(run(R"(
        browser = Network.init_steam_client('net/game'):server_browser()
        browser:add_filter({map = '', region = 'eu'})
        browser:refresh(SteamServerBrowser.INTERNET)
    )"),
              "");
    steamworks::run_callbacks();
    ASSERT_EQ(eval("browser:num_servers()"), "1");
    EXPECT_EQ(eval("browser:server(0).server_name .. ' ' .. browser:server(0).ip_address"),
              "Docks 127.0.0.1");
    EXPECT_EQ(eval("browser:server(0).favorite"), "false");
    // select('#', ...) counts the values returned, so a call that gives nothing (0) is told apart
    // from one that gives nil (1). The fetching state is two values: whether it is under way and
    // whether it failed.
    EXPECT_EQ(eval("select('#', browser:is_fetching_data(0))"), "2");
    EXPECT_EQ(eval("select('#', browser:data(0, 'mode'))"), "0"); // no rules asked for yet
    ASSERT_EQ(run("browser:request_data(0) browser:request_players(0)"), "");
    EXPECT_EQ(eval("select('#', browser:players(0))"), "0"); // still fetching
    // Rules and players are separate queries, and one pass of callbacks answers both.
    steamworks::run_callbacks();
    EXPECT_EQ(eval("browser:data(0, 'mode')"), "duel");
    EXPECT_EQ(eval("select('#', browser:data(0, 'absent'))"), "0");
    // Servers are counted from 0, but the players come as a Lua array, whose first entry is 1.
    EXPECT_EQ(eval("browser:players(0)[1].name .. ' ' .. browser:players(0)[1].score"), "Bo 3");

    // The server goes: players are then an empty array and both queries report the failure.
    steamworks::hub_set_current_context(english);
    steamworks::game_server_shutdown();
    steamworks::hub_set_current_context(arabic);
    // The list was not refreshed, so index 0 still names the server that has gone, and the query
    // is sent and fails.
    ASSERT_EQ(run("browser:request_players(0)"), "");
    steamworks::run_callbacks();
    // An array of length 0, unlike the missing value while a query is under way, so a script can
    // loop over it.
    EXPECT_EQ(eval("#browser:players(0)"), "0");
    EXPECT_EQ(eval("select(2, browser:is_fetching_players(0))"), "true");

    // One server is listed, which makes 0 the sole valid index.
    for (const char* outside : {"browser:server(1)", "browser:data(-1, 'k')",
                                "browser:request_players(1)", "browser:players('x')"}) {
        std::string error = run(outside);
        EXPECT_TRUE(mentions(error, "SteamServerBrowser.") && mentions(error, "outside"))
            << outside << ": " << error;
    }
    // The three calls share the address and query port and differ in the game port: 27015, 4000
    // and 1. The list still ends empty, so a removal goes by address and query port and ignores
    // the game port.
    ASSERT_EQ(run("browser:add_favorite('127.0.0.1', 27015, 27016) "
                  "browser:add_favorite('127.0.0.1', 4000, 27016) "
                  "browser:remove_favorite('127.0.0.1', 1, 27016)"),
              "");
    EXPECT_TRUE(steamworks::hub_favorite_games(arabic).empty());
    // A favourite needs a numeric address; a text that is none raises an error naming the function
    // instead of being dropped quietly.
    EXPECT_TRUE(mentions(run("browser:add_favorite('nowhere', 1, 2)"), "add_favorite"));
}

} // namespace
} // namespace korvalin

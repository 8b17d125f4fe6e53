// The LAN tables on the loopback network: a script starts a LAN client, hosts a lobby that two
// joiners of the engine's own (no script) enter, browses for it, and its handles are refused once
// the lobby or the client is gone.
#include "network/lan/lan_client.h"
#include "network/lan/lan_lobby.h"
#include "tests/network/lan_peer.h"
#include "tests/network/loopback_address.h"
#include "tests/network/network_script_fixture.h"

namespace korvalin::test {
namespace {

// A joiner outside the scripts: its own transport, connection and lobby.
struct Joiner : LanPeer {
    Joiner(JobDispatcher& jobs, PeerId id, u32 host_port) : LanPeer(jobs, default_allocator(), id) {
        lobby->join(0, {loopback, host_port});
    }
};

struct LanScriptTest : NetworkScriptTest {
    // A's pair backend leaves, so that its script can start a LAN client.
    LanScriptTest() { a->net.shutdown_backend(); }

    LanLobby* script_lobby(const char* global) {
        lua_State* L = a->lua.state();
        lua_getglobal(L, global);
        auto* lobby = static_cast<LanLobby*>(script_object(L, -1, "LanLobby"));
        lua_pop(L, 1);
        return lobby;
    }
    // Frames of A's network step (its lobbies and browser) and of the joiners.
    void pump(std::vector<std::unique_ptr<Joiner>>& joiners, u32 frames = 20) {
        for (u32 i = 0; i < frames; ++i) {
            EXPECT_EQ(a->run("Network.update(0.1, receiver)"), "");
            for (auto& joiner : joiners)
                joiner->step(0.1f);
        }
    }
};

TEST_F(LanScriptTest, ClientsTakeTheirPeerIdFromTheThirdArgument) {
    ASSERT_EQ(a->run("client = Network.init_lan_client('net/game')"), "");
    EXPECT_NE(a->eval("Network.peer_id()"), "nil");
    EXPECT_NE(a->run("Network.init_lan_client('net/game')").find("attached already"),
              std::string::npos);
    EXPECT_NE(a->run("Network.init_lan_client('net/none')"), "");
    const std::pair<const char*, const char*> ids[] = {{"5", "5"}, {"-1", "nil"}};
    for (const auto& [argument, peer] : ids) {
        ASSERT_EQ(a->run(std::string("Network.shutdown_lan_client(client) "
                                     "client = Network.init_lan_client('net/game', 0, ") +
                         argument + ")"),
                  "");
        EXPECT_EQ(a->eval("Network.peer_id()"), peer) << argument;
    }
    EXPECT_EQ(a->net.backend()->peer_id(), 0xFFFFFFFFFFFFFFFFull);
    // The transport took a port the system chose.
    EXPECT_NE(static_cast<LanClient*>(a->net.backend())->lan_transport().port(), 0u);
}

TEST_F(LanScriptTest, AScriptHostsALobbyThatOthersJoinAndBrowsersFind) {
    ASSERT_EQ(a->run(R"(
        client = Network.init_lan_client('net/game', 0, 16)
        lobby = Network.create_lan_lobby(0, 4)
        members = LanLobby.members(lobby)
        lobby:set_game_session_host('10')
        lobby:set_game_session_host(nil)
        lobby:set_data('mode', 'duel')
        lobby:set_data('map', 'yard')
    )"),
              "");
    EXPECT_EQ(a->eval("#members .. ' ' .. members[1]"), "1 10");
    EXPECT_EQ(a->eval("lobby:game_session_host()"), "nil");
    EXPECT_EQ(a->eval("lobby:state() == LanLobby.JOINED"), "true");
    LanLobby* lobby = script_lobby("lobby");
    ASSERT_NE(lobby, nullptr);
    std::vector<std::unique_ptr<Joiner>> joiners;
    for (PeerId id : {0x21, 0x22}) {
        joiners.push_back(std::make_unique<Joiner>(kit.jobs.jobs, id, lobby->port()));
        pump(joiners, 3);
    }
    pump(joiners);
    EXPECT_EQ(a->eval("table.concat(lobby:members(), ',')"), "10,21,22");
    EXPECT_EQ(joiners[1]->lobby->data("map"), std::string("yard"));
    // Five is past the three members: nothing happens. Index 2 and a peer id both kick.
    ASSERT_EQ(a->run("lobby:kick(5)"), "");
    pump(joiners, 3);
    EXPECT_EQ(a->eval("#lobby:members()"), "3");
    ASSERT_EQ(a->run("lobby:kick(2)"), "");
    pump(joiners, 3);
    EXPECT_EQ(joiners[1]->lobby->state(), LanLobby::failed);
    EXPECT_EQ(a->eval("table.concat(lobby:members(), ',')"), "10,21");
    joiners[0]->lobby->set_member_data("team", "red");
    pump(joiners);
    EXPECT_EQ(a->eval("lobby:member_data('21', 'team')"), "red");
    EXPECT_EQ(a->eval("lobby:member_data('21', 'colour')"), "nil");
    EXPECT_EQ(a->eval("lobby:member_data('99', 'team')"), "");

    // The browser broadcasts to the loopback network (the settings' address) at the lobby's port.
    ASSERT_EQ(a->run("browser = client:lobby_browser() browser:refresh(" +
                     std::to_string(lobby->port()) + ")"),
              "");
    EXPECT_EQ(a->eval("rawequal(browser, client:lobby_browser())"), "true");
    for (u32 i = 0; i < 40 && a->eval("browser:is_refreshing()") == "true"; ++i)
        pump(joiners, 1);
    EXPECT_EQ(a->eval("browser:num_lobbies()"), "1");
    ASSERT_EQ(a->run("found = browser:lobby(0) keys = 0 for _ in pairs(found) do keys = keys + 1 end"),
              "");
    EXPECT_EQ(a->eval("keys"), "3");
    EXPECT_EQ(a->eval("found.mode .. found.map"), "duelyard");
    EXPECT_EQ(a->eval("found.address"), "127.0.0.1:" + std::to_string(lobby->port()));
    EXPECT_EQ(a->eval("browser:lobby(1)"), "nil");
}

TEST_F(LanScriptTest, HandlesOfALobbyLeftOrAClientShutDownAreRefused) {
    ASSERT_EQ(a->run(R"(
        client = Network.init_lan_client('net/game', 0, 16)
        browser = client:lobby_browser()
        lobby = Network.create_lan_lobby(0, 4)
        joining = Network.join_lan_lobby('127.0.0.1:9')
        Network.leave_lan_lobby(lobby)
    )"),
              "");
    EXPECT_NE(a->run("lobby:state()").find("must be a live LanLobby"), std::string::npos);
    EXPECT_NE(a->run("Network.join_lan_lobby('nowhere')").find("is not an address"),
              std::string::npos);
    EXPECT_EQ(a->eval("joining:state() == LanLobby.JOINING"), "true");
    ASSERT_EQ(a->run("Network.shutdown_lan_client(client)"), "");
    for (const char* call : {"joining:state()", "browser:num_lobbies()", "client:lobby_browser()",
                             "Network.shutdown_lan_client(client)", "LanLobby.state(browser)"})
        EXPECT_NE(a->run(call).find("must be a live"), std::string::npos) << call;
    EXPECT_EQ(a->eval("Network.create_lan_lobby(0, 4)"), "nil");
    EXPECT_EQ(a->net.backend(), nullptr);
}

TEST_F(LanScriptTest, AClientLeftAttachedIsShutDownWithTheTables) {
    ASSERT_EQ(a->run("client = Network.init_lan_client('net/game') "
                     "lobby = Network.create_lan_lobby(0, 4)"),
              "");
    unregister_network_script_api(a.get());
    EXPECT_EQ(a->net.backend(), nullptr);
    EXPECT_TRUE(a->net.lobbies().empty());
}

} // namespace
} // namespace korvalin::test

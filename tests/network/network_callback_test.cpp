// What a script ends from inside a network callback (a session event or a remote call that
// Network.update delivers) waits for the update to return: the session, the LAN lobby, the LAN
// client and the synchronizer's world read as gone at once, and nothing the update still uses is
// freed under it. Two script peers play over LAN clients on loopback, B's receiver acting.
#include "network/lan/lan_client.h"
#include "network/lan/lan_lobby.h"
#include "tests/network/network_script_fixture.h"

namespace korvalin::test {
namespace {

// A fresh pair of script peers for each case (B's world may be released). The LAN tables serve
// one script's client at a time: A hosts the lobby from here, and plays the session by script.
struct LanPair : NetworkScriptTest {
    void TestBody() override {}
    ~LanPair() override { a->net.shutdown_backend(); }

    // B joins A's lobby; both start a session, B's handler for event installed first.
    void start(const std::string& event, const std::string& action, const std::string& gone) {
        a->net.shutdown_backend();
        b->net.shutdown_backend();
        ASSERT_TRUE(
            a->net.init_backend(&host_client, kit.jobs.jobs, &config(), a->settings(), false));
        auto* lobby = make_object<LanLobby>(a->net.allocator(), a->net.allocator(),
                                            *a->net.connection(), host_client.lan_transport(), A);
        lobby->create(0, 4);
        a->net.add_lobby(lobby);
        ASSERT_EQ(b->run("client = Network.init_lan_client('net/game', 0, 11) "
                         "lobby = Network.join_lan_lobby('127.0.0.1:" +
                         std::to_string(lobby->port()) + "')"),
                  "");
        for (u32 i = 0; i < 40 && lobby->num_members() != 2; ++i)
            step();
        ASSERT_EQ(lobby->num_members(), 2u);
        step(4);
        ASSERT_EQ(b->run("receiver." + event +
                         " = function(self, ...) if acted then return end acted = true " + action +
                         " dead = " + gone + " end"),
                  "");
        for (ScriptPeer* peer : {a.get(), b.get()}) {
            ASSERT_EQ(peer->run(R"(
                session = Network.create_game_session()
                sync = session:unit_synchronizer()
                UnitSynchronizer.set_world(sync, w)
            )"),
                      "");
        }
        a->session()->set_session_id_seed(7);
        ASSERT_EQ(a->run("session:make_game_session_host() session:add_peer('b')"), "");
        step(12);
    }

    LanClient host_client{0, A, default_allocator()};
};

TEST(NetworkCallbacks, DestructionInsideAnUpdateWaitsForItToReturn) {
    const struct {
        const char* event;
        const char* trigger; // run on A once the session formed; none: the forming itself
    } triggers[] = {
        {"game_object_sync_done", nullptr},
        {"game_object_created",
         "UnitSynchronizer.spawn_unit(sync, 'synced', 'units/float', Vector3(0, 0, 0)) "
         "UnitSynchronizer.spawn_unit(sync, 'synced', 'units/float', Vector3(3, 0, 0))"},
        {"chat", "RPC.chat('b', 'hello')"},
        {"game_session_disconnect", "session:shutdown_game_session_host()"},
    };
    const struct {
        const char* name;
        const char* action;
        const char* gone; // true inside the callback, right after the action
    } actions[] = {
        {"session", "Network.shutdown_game_session()",
         "not pcall(GameSession.peers, session) and Network.game_session() == nil"},
        {"lobby", "Network.leave_lan_lobby(lobby)", "not pcall(LanLobby.state, lobby)"},
        {"client", "Network.shutdown_lan_client(client)",
         "not pcall(LanLobby.state, lobby) and not pcall(GameSession.peers, session) and "
         "Network.peer_id() == nil and Network.game_session() == nil"},
        {"world", "release_world(w)", "not pcall(World.num_units, w)"},
    };
    for (const auto& trigger : triggers) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(trigger.event) + " ends the " + action.name);
            LanPair rig;
            rig.start(trigger.event, action.action, action.gone);
            if (trigger.trigger) {
                ASSERT_NE(rig.b->session(), nullptr);
                ASSERT_TRUE(rig.b->session()->in_session());
                ASSERT_EQ(rig.a->run(trigger.trigger), "");
                rig.step(8);
            }
            EXPECT_EQ(rig.b->eval("acted"), "true");
            EXPECT_EQ(rig.b->eval("dead"), "true");
            EXPECT_TRUE(rig.b->errors.empty()) << rig.b->errors.front();
            const std::string what = action.name;
            if (what == "session" || what == "client") {
                EXPECT_EQ(rig.b->net.game_session(), nullptr);
            }
            if (what == "lobby" || what == "client") {
                EXPECT_TRUE(rig.b->net.lobbies().empty());
            }
            if (what == "client") {
                EXPECT_EQ(rig.b->net.backend(), nullptr);
            }
            if (what == "world") {
                EXPECT_EQ(rig.b->released, 1u);
                if (GameSession* session = rig.b->session()) {
                    EXPECT_EQ(session->unit_synchronizer()->world(), nullptr);
                }
            }
            // B's next update finds nothing of what went.
            EXPECT_EQ(rig.b->run("Network.update(0.05, receiver)"), "");
        }
    }
}

// The host removes B from the session, after kicking it from the lobby or not: the notice reaches
// B over the loopback transport, and B's script hears its session end.
TEST(NetworkCallbacks, AMemberTheHostRemovesHearsItsSessionEnd) {
    for (bool kicked : {false, true}) {
        SCOPED_TRACE(kicked ? "kicked from the lobby first" : "still in the lobby");
        LanPair rig;
        rig.start("game_session_disconnect", "", "tostring((...))");
        ASSERT_TRUE(rig.b->session()->in_session());
        if (kicked)
            static_cast<LanLobby*>(rig.a->net.lobbies()[0])->kick(LanPair::B);
        ASSERT_EQ(rig.a->run("session:remove_peer('b', receiver)"), "");
        rig.step(20);
        EXPECT_EQ(rig.b->eval("acted"), "true");
        EXPECT_EQ(rig.b->eval("dead"), "a"); // the host it was told by
        EXPECT_FALSE(rig.b->session()->in_session());
        EXPECT_TRUE(rig.b->errors.empty()) << rig.b->errors.front();
    }
}

} // namespace
} // namespace korvalin::test

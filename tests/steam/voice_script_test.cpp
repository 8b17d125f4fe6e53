// The voice tables over a Network whose backend is player 1's SteamClient: a client joined from
// a script, its lists and flags, the event callbacks with the world they return, a room hosted by
// the script, and the errors of a Network without a Steam backend.
#include "network/network.h"
#include "network/network_script_api.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "steam/voice_script.h"
#include "tests/network/game_session_fixture.h"
#include "tests/steam/voip_rig.h"
#include "tests/support/job_pool.h"
#include "tests/support/lua_run.h"

namespace korvalin {
namespace {

using test::voice_users;

// Offers the script API nothing but a Network; the other getters answer null or empty. The pointer
// may itself be null, which the last test uses for a host that has no network.
struct NetworkOnly final : NetworkScriptHost {
    Network* network() override { return net; }
    ResourceManager* resource_manager() override { return nullptr; }
    BinaryConfigValue settings() override { return {}; }
    JobDispatcher* job_dispatcher() override { return nullptr; }
    bool world_live(const World*) override { return false; }
    void release_world(World&) override {}
    Network* net = nullptr;
};

// Accepts just the one world whose address is registered with the OrvellaWorld kind.
bool is_players_world(const void* object, const void* world) {
    return object == world;
}

// Ids cross into Lua as lower-case hex text without prefix or leading zeros, so voice_users[1]
// becomes 110000100000012. Tests compare this text with what the API returns, so both must be
// written alike.
std::string id_text(u64 id) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", (unsigned long long)id);
    return text;
}

// Player 0 hosts a room and player 2 joins it, both from C++, while player 1 joins from Lua when a
// test's script asks for it. Checks go through Lua, and through player 1's C++ objects where a
// script can't see the state.
class VoiceScriptTest : public test::VoipRig {
protected:
    void SetUp() override {
        VoipRig::SetUp();
        ASSERT_TRUE(net.init_backend(players[1].client.get(), pool.jobs, &*config, {}, false));
        host.net = &net;
        register_voice_script_api(lua, players[1].voip.get(), &host);
        register_script_object_kind(lua, "OrvellaWorld", is_players_world, &players[1].world);
        push_script_object(lua.state(), "OrvellaWorld", &players[1].world);
        lua_setglobal(lua.state(), "world");
        room = players[0].voip->create_room(transport(0));
        for (int i : {1, 2})
            players[0].voip->room(room)->add_member(voice_users[i]);
        clients[2] = players[2].voip->join_room(transport(2), voice_users[2], voice_users[0], room);
        // The ids become Lua globals, and the callbacks log their events in order so that a test
        // can compare the log as one string. The world and name returned by room_member_added
        // choose where and as what a new member is played.
        EXPECT_EQ(run("me, host, other, room = '" + id_text(voice_users[1]) + "', '" +
                      id_text(voice_users[0]) + "', '" + id_text(voice_users[2]) + "', '" +
                      id_text(room) + R"('
            log = {}
            callbacks = {
                room_member_added = function(self, room, member)
                    log[#log + 1] = 'added ' .. member
                    return world, 'voice'
                end,
                room_member_removed = function(self, room, member)
                    log[#log + 1] = 'removed ' .. member
                end,
                orvella_event_triggered = function(self, room, member, playing)
                    log[#log + 1] = 'triggered ' .. member .. ' ' .. playing
                end,
            })"),
                  "");
    }
    void TearDown() override {
        // The backend works on player 1's client, which the base's TearDown destroys, so it has to
        // let go first.
        net.shutdown_backend();
        VoipRig::TearDown();
    }
    // The script runs in player 1's process.
    std::string run(const std::string& source) {
        // Updating another player leaves that player's context current, so it is set back before
        // each script call.
        steamworks::hub_set_current_context(players[1].context);
        return test::run_lua(lua, source);
    }
    std::string eval(const std::string& expression) {
        steamworks::hub_set_current_context(players[1].context);
        // The parentheses cut an expression to its first value: a failing pcall gives false and a
        // message, and just "false" comes back.
        return test::eval_lua(lua, "(" + expression + ")", "tostring");
    }
    // Player 1 steps through its script.
    void script_step(double dt = 0.1) {
        // Stands in for the rig's step: the clock moves once for the three players, but player 1's
        // voice is updated by the script with its Lua callbacks instead of by update(1) with the
        // C++ receiver.
        ticks.advance(dt);
        update(0);
        steamworks::hub_set_current_context(players[1].context);
        players[1].client->update(0);
        EXPECT_EQ(run("SteamVoip.update(callbacks)"), "");
        players[1].world.hear();
        update(2);
    }

    test::JobPool pool{0};
    test::LoadedConfig config{test::session_config_text};
    Network net{BinaryConfigValue{}};
    NetworkOnly host;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    u64 room = 0;
};

TEST_F(VoiceScriptTest, AJoinedClientKeepsTheListPlaysItsMembersAndTakesItsFlags) {
    EXPECT_EQ(run("client = SteamVoip.join_room(host, room)"), "");
    EXPECT_EQ(eval("#client:members()"), "0");
    EXPECT_EQ(eval("client:room_id() == room"), "true");
    // The rig's C++ receiver would set this on member_added; here Lua answers the event, so the
    // test must.
    players[1].world.playing_for = voice_users[2]; // the one member it will play
    for (int i = 0; i < 10; ++i)
        script_step();
    EXPECT_EQ(eval("table.concat(client:members(), ',') == me .. ',' .. other"), "true");
    // Just the other member is logged, as the own entry raises no event; 40 is the playing id that
    // VoiceWorld::trigger_event returns.
    EXPECT_EQ(
        eval("table.concat(log, ';') == 'added ' .. other .. ';triggered ' .. other .. ' 40'"),
        "true");
    EXPECT_GT(heard(1, 2), 0u);
    EXPECT_EQ(eval("client:receiving(other)"), "true");
    EXPECT_EQ(eval("client:receiving('77')"), "false");
    players[2].talking = false;
    for (int i = 0; i < 6; ++i)
        script_step();
    EXPECT_EQ(eval("client:receiving(other)"), "false");

    // The script joined this client, so the rig's slot is still empty; the pointer lets the test
    // read the flags Lua sets.
    clients[1] = players[1].voip->clients()[0];
    EXPECT_EQ(run("client:select_out(false)"), "");
    for (const VoipClientMember& member : clients[1]->members())
        EXPECT_EQ(member.select_out, 0) << member.id; // the own entry too
    // With a member given, just that entry changes, and an unknown id raises no error.
    EXPECT_EQ(run("client:select_in(false, other); client:select_in(true, '77')"), "");
    EXPECT_EQ(clients[1]->member(voice_users[2])->select_in, 0);
    EXPECT_EQ(eval("client:broken_host()"), "false");

    // Outside an update a leave takes effect at once, without a step. Leaving twice raises no
    // error, but calling a method on the client afterwards does.
    EXPECT_EQ(run("SteamVoip.leave_room(client); SteamVoip.leave_room(client)"), "");
    EXPECT_EQ(players[1].voip->clients().size(), 0u);
    EXPECT_EQ(eval("pcall(client.room_id, client)"), "false");
    EXPECT_FALSE(steamworks::hub_voice_recording(players[1].context));
}

TEST_F(VoiceScriptTest, AHostedRoomAnswersByIdAndLeavingInsideAnEventWaitsForTheUpdate) {
    EXPECT_EQ(run("r = SteamVoip.create_room()"), "");
    // The other member is added first, yet the list is expected in id order, with the id ending in
    // 12 before the one ending in 13.
    EXPECT_EQ(run("SteamVoipRoom.add_member(r, other); SteamVoipRoom.add_member(r, me)"), "");
    EXPECT_EQ(eval("table.concat(SteamVoipRoom.members(r), ',') == me .. ',' .. other"), "true");
    // Counts returned values: no broken member means no values at all, not an empty table.
    EXPECT_EQ(eval("select('#', SteamVoipRoom.broken_members(r))"), "0");
    EXPECT_EQ(run("SteamVoipRoom.remove_member(r, me)"), "");
    EXPECT_EQ(eval("#SteamVoipRoom.members(r)"), "1");
    EXPECT_EQ(eval("pcall(SteamVoipRoom.members, '77')"), "false");
    EXPECT_EQ(run("SteamVoip.destroy_room(r); SteamVoip.destroy_room('77')"), "");
    EXPECT_EQ(eval("pcall(SteamVoipRoom.members, r)"), "false");

    // The client leaves while the update that raised the event is still working on it, and the
    // event even returns a world afterwards. Client, script handle and capture must still be gone
    // after the three steps.
    EXPECT_EQ(run(R"(
        client = SteamVoip.join_room(host, room)
        callbacks.room_member_added = function(self, room, member)
            SteamVoip.leave_room(client)
            return world, 'voice'
        end)"),
              "");
    for (int i = 0; i < 3; ++i)
        script_step();
    EXPECT_EQ(players[1].voip->clients().size(), 0u);
    EXPECT_EQ(eval("pcall(client.members, client)"), "false");
    EXPECT_EQ(players[1].voip->capture_count(), 0u);
}

// An update called from one of its own events does nothing: the outer one is still inside the
// client whose event it is, and an inner update would free that client once it has left.
TEST_F(VoiceScriptTest, AnUpdateFromInsideItsOwnEventDoesNothing) {
    EXPECT_EQ(run(R"(
        client = SteamVoip.join_room(host, room)
        inner = 0
        callbacks.room_member_added = function(self, room, member)
            SteamVoip.leave_room(client)
            inner = inner + 1
            SteamVoip.update(callbacks)
            return world, 'voice'
        end)"),
              "");
    for (int i = 0; i < 3; ++i)
        script_step();
    // One shows that the event ran and that the nested update didn't raise it again.
    EXPECT_EQ(eval("inner"), "1");
    EXPECT_EQ(players[1].voip->clients().size(), 0u);
    EXPECT_EQ(eval("pcall(client.members, client)"), "false");
}

TEST_F(VoiceScriptTest, WithoutASteamBackendRoomsCannotBeMadeAndUpdatesDoNothing) {
    net.shutdown_backend();
    // Takes the message that follows pcall's false, so the reason is checked as well as the
    // failure.
    EXPECT_EQ(eval("select(2, pcall(SteamVoip.create_room)):find('Steam backend') ~= nil"), "true");
    EXPECT_EQ(eval("pcall(SteamVoip.join_room, host, room)"), "false");
    EXPECT_EQ(run("SteamVoip.update()"), "");
    // Until here there was a network without a backend; now there is no network, and the update
    // must still return without an error.
    host.net = nullptr;
    EXPECT_EQ(run("SteamVoip.update(callbacks)"), "");
}

} // namespace
} // namespace korvalin

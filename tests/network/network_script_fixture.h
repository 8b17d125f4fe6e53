// Peers driven by scripts, for the network tables' tests. Each peer is a Network over one in-memory
// hub (a backend that keeps the other peer's endpoint in use), a world of its own made beside the
// kit's, and a Lua environment with the math, World and network tables registered over the peer
// as their host; its global w is its world, release_world releases a world as the program does,
// and receiver is a table that records every remote call and session event into the global log.
// The kit holds the unit resources and the "network_config" resource "net/game" every peer starts
// from; its physics is the real layer's, where a dynamic crate falls and rests.
//
// Main thread; one fixture at a time (the kit's rule). The World tables of both environments share
// one list of the live worlds.
#pragma once

#include "network/connection.h"
#include "network/game_session.h"
#include "network/network.h"
#include "network/network_script_api.h"
#include "network/unit_synchronizer.h"
#include "physics/physics_sdk.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "tests/network/game_session_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/network_config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::test {

// Synchronized units, a plain object type with a field of each scalar kind, a storage larger than
// the stack buffers, and remote calls.
inline const char* const script_config_text = R"(
type flag bool
type count int bits=4 min=-8
type amount float bits=16 min=0 max=10
type place vector3 bits=20 min=-1000 max=1000
type turn quaternion bits=47
type resource resource_id
type tag int bits=4 min=0
type text string
type big uint64
type many array element=big max_size=200
object synced
field position place
field rotation turn
field unit_name resource
field synchronizer_id tag
object other_tag
field position place
field rotation turn
field unit_name resource
field synchronizer_id tag 1
object crate
field count count 3
field flag flag true
field amount amount
object heavy
field items many
message chat reliable text
message nudge priority=2 count
)";

// A dynamic crate whose second root hangs under node 0 on a remote peer, and a crate that floats
// (no gravity), so that it rests where it is until pushed.
inline const char* const crate_unit = R"(node root
node lid position=0.0,0.0,1.0
actor body template=dynamic node=root
shape kind=1 params=0.5,0.5,0.5
)";
inline const char* const float_unit = R"(node root
actor body template=floating node=root
shape kind=1 params=0.5,0.5,0.5
)";

struct ScriptPeer final : NetworkScriptHost {
    ScriptPeer(MemoryHub& hub, WorldKit& kit, ListedWorlds& worlds, const NetworkConfig& config,
               PeerId id, PeerId other, World& world)
        : kit(kit), worlds(worlds), backend(hub, id, other), world(world), id(id) {
        EXPECT_TRUE(net.init_backend(&backend, kit.jobs.jobs, &config, settings_.root(), false));
        lua.set_error_callback([](LuaStack* stack,
                                  u64 user) { reinterpret_cast<ScriptPeer*>(user)->error(stack); },
                               u64(this));
        register_math_tables(lua);
        register_world_script_api(lua, worlds);
        register_network_script_api(lua, this);
        register_lan_lobby_script_api(lua, this);
        push_script_object(lua.state(), script_object_kind::world, &world);
        lua_setglobal(lua.state(), "w");
        lua_pushlightuserdata(lua.state(), this);
        lua_pushcclosure(lua.state(), &ScriptPeer::release_world_function, 1);
        lua_setglobal(lua.state(), "release_world");
        EXPECT_EQ(run(R"(
            log = {}
            local function record(name)
                return function(self, ...)
                    local parts = {name}
                    for _, value in ipairs({...}) do parts[#parts + 1] = tostring(value) end
                    log[#log + 1] = table.concat(parts, " ")
                end
            end
            receiver = {}
            for _, name in ipairs({"chat", "nudge", "game_object_created", "game_object_destroyed",
                                   "game_object_migrated_to_me", "game_object_migrated_away",
                                   "game_object_sync_done", "game_session_disconnect"}) do
                receiver[name] = record(name)
            end
        )"),
                  "");
    }
    // A LAN client the script left attached goes with the tables, as at the program's end.
    ~ScriptPeer() {
        unregister_network_script_api(this);
        net.shutdown_backend();
    }

    Network* network() override { return &net; }
    ResourceManager* resource_manager() override { return &kit.resources.manager(); }
    BinaryConfigValue settings() override { return settings_.root(); }
    JobDispatcher* job_dispatcher() override { return &kit.jobs.jobs; }
    bool world_live(const World* candidate) override {
        for (World* listed : worlds.listed) {
            if (listed == candidate)
                return true;
        }
        return false;
    }

    // Unlists the world (the test owns it).
    void release_world(World& gone) override {
        worlds.listed.erase(std::find(worlds.listed.begin(), worlds.listed.end(), &gone));
        ++released;
    }
    // The global release_world(world), as the program's Application.release_world does it: the
    // world reads as gone at once and, inside a call on it, goes when the call ends.
    static int release_world_function(lua_State* L) {
        auto* peer = static_cast<ScriptPeer*>(lua_touserdata(L, lua_upvalueindex(1)));
        auto* gone = static_cast<World*>(script_object(L, 1, script_object_kind::world));
        if (!gone)
            return 0;
        clear_world_script_objects(L, *gone);
        if (gone->in_script_call())
            gone->request_release();
        else
            peer->release_world(*gone);
        return 0;
    }

    std::string run(const std::string& source) { return run_lua(lua, source); }
    // The text of the expression's first value; nil for a call that returns nothing.
    std::string eval(const std::string& expression) {
        return eval_lua(lua, "(" + expression + ")", "tostring");
    }
    // The log so far, which is then forgotten.
    std::vector<std::string> take_log() {
        std::vector<std::string> out;
        lua_State* L = lua.state();
        lua_getglobal(L, "log");
        for (i32 i = 1; i <= i32(lua_objlen(L, -1)); ++i) {
            lua_rawgeti(L, -1, i);
            out.push_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        run("log = {}");
        return out;
    }
    void error(LuaStack* stack) {
        errors.push_back(stack && stack->L ? lua_tostring(stack->L, -1) : "?");
    }
    GameSession* session() { return net.game_session(); }
    UnitSynchronizer& synchronizer() { return *session()->unit_synchronizer(); }

    WorldKit& kit;
    ListedWorlds& worlds;
    CompiledConfig settings_{"lan_broadcast_address = \"127.255.255.255\""};
    PairBackend backend;
    Network net{BinaryConfigValue{}};
    World& world;
    PeerId id;
    LuaEnvironment lua{default_allocator(), &kit.resources.manager(), LuaEnvironmentSettings{}};
    std::vector<std::string> errors;
    u32 released = 0;
};

struct NetworkScriptTest : ::testing::Test {
    static constexpr PeerId A = 0xA, B = 0xB;

    NetworkScriptTest() {
        kit.add_checked("network_config", load_network_config, unload_network_config, "net/game",
                        data_writer::write_network_config(script_config_text));
        kit.add_unit("units/crate", crate_unit);
        kit.add_unit("units/float", float_unit);
        second = std::make_unique<World>(&kit.resources.manager(), kit.jobs.jobs,
                                         &kit.render.writer, &sdk, nullptr, nullptr, nullptr,
                                         &kit.config);
        worlds.listed.push_back(kit.world.get());
        worlds.listed.push_back(second.get());
        a = std::make_unique<ScriptPeer>(hub, kit, worlds, config(), A, B, *kit.world);
        b = std::make_unique<ScriptPeer>(hub, kit, worlds, config(), B, A, *second);
    }
    ~NetworkScriptTest() override {
        a.reset();
        b.reset();
        second.reset();
    }

    const NetworkConfig& config() {
        return *static_cast<const NetworkConfig*>(kit.resources.manager().find(
            IdHash64("network_config").id, IdHash64("net/game").id));
    }
    // Frames of both peers: time passes, each peer's script runs the network step with its
    // receiver, then its world steps (A's only when a_world).
    void step(u32 frames = 1, bool a_world = true) {
        const f32 dt = 0.05f;
        for (u32 i = 0; i < frames; ++i) {
            ticks.advance(dt);
            for (ScriptPeer* peer : {a.get(), b.get()}) {
                EXPECT_EQ(peer->run("Network.update(0.05, receiver)"), "");
                if (peer != a.get() || a_world)
                    peer->world.update(dt, dt);
            }
        }
    }
    // A hosts a session that B joins; both have their synchronizer's world.
    void form_session() {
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
        ASSERT_TRUE(b->session()->in_session());
    }

    GlobalPhysicsProperties global{"actor_template dynamic dynamic mass 1\n"
                                   "actor_template floating dynamic gravity_disabled mass 1\n"};
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    WorldKit kit{WorldConfig{}, &sdk};
    std::unique_ptr<World> second;
    ListedWorlds worlds;
    FakeTickSource ticks;
    MemoryHub hub;
    std::unique_ptr<ScriptPeer> a, b;
};

} // namespace korvalin::test

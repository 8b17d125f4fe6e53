// Units synchronised between two scripted peers: spawning, poses sent only while a unit moves,
// remote units made kinematic and rebuilt on migration, objects of another synchronizer, and units
// destroyed through the synchronizer or behind its back.
#include "physics/actor.h"
#include "tests/network/network_script_fixture.h"
#include "world/unit.h"
#include "world/world.h"

#include <algorithm>

namespace korvalin::test {
namespace {

Vector3 root_position(const Unit& unit) {
    const Matrix4x4& m = unit.graph().worlds[0];
    return {m.m[3][0], m.m[3][1], m.m[3][2]};
}

void expect_near(const Vector3& actual, const Vector3& expected, f32 tolerance, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

struct UnitSynchronizerTest : NetworkScriptTest {
    // A spawns the unit through its synchronizer; the object id.
    u32 spawn_at_a(const char* unit, const char* where) {
        EXPECT_EQ(a->run(std::string("unit = UnitSynchronizer.spawn_unit(sync, 'synced', '") + unit +
                         "', " + where + ") id = UnitSynchronizer.unit_to_game_object_id(sync, unit)"),
                  "");
        std::string id = a->eval("id");
        EXPECT_EQ(b->run("id = " + id), "");
        return u32(std::stoul(id));
    }
};

TEST_F(UnitSynchronizerTest, ARemoteCrateIsKinematicFollowsTheOwnerAndIsRebuiltOnMigration) {
    form_session();
    // A's world stands still: its crate neither falls nor sends.
    u32 id = spawn_at_a("units/crate", "Vector3(1, 2, 3)");
    step(10, false);
    Unit* local = a->synchronizer().game_object_id_to_unit(id);
    Unit* remote = b->synchronizer().game_object_id_to_unit(id);
    ASSERT_TRUE(local && remote);
    u32 local_reference = local->reference_handle();
    EXPECT_FALSE(local->actor_list()[0]->is_kinematic());
    EXPECT_TRUE(remote->actor_list()[0]->is_kinematic());
    expect_near(root_position(*remote), {1, 2, 3}, 0.01f, "spawned at the object's pose");
    // The second root hangs under node 0, keeping its place.
    EXPECT_EQ(remote->graph().links[1].kind, node_child);
    EXPECT_EQ(remote->graph().links[1].parent, 0);
    expect_near({remote->graph().worlds[1].m[3][0], remote->graph().worlds[1].m[3][1],
                 remote->graph().worlds[1].m[3][2]},
                {1, 2, 4}, 0.01f, "the lid");
    // Kinematic: B's own steps do not let it fall.
    step(20, false);
    expect_near(root_position(*remote), {1, 2, 3}, 0.01f, "after B's steps");
    std::vector<std::string> log = b->take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "game_object_created " + std::to_string(id) + " a"),
              log.end());

    // Migrated to B: B spawns it again with its resource's physics and it falls there, A gets a
    // kinematic copy that follows.
    ASSERT_EQ(a->run("session:migrate_game_object(id, 'b', receiver)"), "");
    step(4);
    Unit* taken = b->synchronizer().game_object_id_to_unit(id);
    Unit* follower = a->synchronizer().game_object_id_to_unit(id);
    ASSERT_TRUE(taken && follower);
    EXPECT_EQ(b->synchronizer().num_local(), 1u);
    EXPECT_EQ(a->synchronizer().num_local(), 0u);
    EXPECT_FALSE(taken->actor_list()[0]->is_kinematic());
    EXPECT_TRUE(follower->actor_list()[0]->is_kinematic());
    EXPECT_EQ(referenced_unit(local_reference), nullptr) << "A's crate was rebuilt";
    step(20);
    EXPECT_LT(root_position(*taken).z, 2.5f);
    // The copy follows a frame or two behind the fall.
    EXPECT_LT(root_position(*follower).z, 0.0f);
    EXPECT_NEAR(root_position(*follower).z, root_position(*taken).z, 1.5f);
    EXPECT_TRUE(a->errors.empty() && b->errors.empty());
}

TEST_F(UnitSynchronizerTest, AUnitAtRestSendsNothingAndOncePushedItsPoseGoesOut) {
    form_session();
    // Position without rotation: unrotated at the position.
    u32 id = spawn_at_a("units/float", "Vector3(5, 0, 0)");
    Unit* local = a->synchronizer().game_object_id_to_unit(id);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->graph().worlds[0].m[0][0], 1.0f);
    EXPECT_EQ(local->graph().worlds[0].m[1][1], 1.0f);
    // Let the spawn's wake and the body's activity run out.
    step(80);
    ASSERT_FALSE(local->is_awake());
    ASSERT_FALSE(local->is_physics_active());
    for (u32 frame = 0; frame < 20; ++frame) {
        step();
        EXPECT_EQ(b->eval("session:game_object_field_batched(id, true)"), "nil") << frame;
    }
    // Pushed: the body wakes and its new pose goes out.
    local->actor_list()[0]->add_velocity({2, 0, 0});
    step(10);
    Unit* remote = b->synchronizer().game_object_id_to_unit(id);
    ASSERT_NE(remote, nullptr);
    EXPECT_GT(root_position(*remote).x, 5.5f);
    EXPECT_NEAR(root_position(*remote).x, root_position(*local).x, 0.25f);
}

TEST_F(UnitSynchronizerTest, ObjectsOfAnotherSynchronizerMakeNoUnit) {
    form_session();
    u32 units = second->unit_count();
    ASSERT_EQ(a->run("other = session:create_game_object('other_tag', {unit_name = 'units/crate'})"),
              "");
    step(6);
    EXPECT_EQ(b->eval("session:game_object_exists(" + a->eval("other") + ")"), "true");
    EXPECT_EQ(second->unit_count(), units);
    EXPECT_EQ(b->synchronizer().num_mapped(), 0u);
}

TEST_F(UnitSynchronizerTest, UpdatesForAUnitDestroyedChangeNothing) {
    form_session();
    u32 id = spawn_at_a("units/float", "Vector3(0, 0, 0)");
    step(4);
    Unit* remote = b->synchronizer().game_object_id_to_unit(id);
    ASSERT_NE(remote, nullptr);
    u32 units = second->unit_count();

    // Destroyed behind the synchronizer's back: it loses the mapping when the next update comes.
    lua_pushlightuserdata(b->lua.state(),
                          reinterpret_cast<void*>(uintptr_t(remote->reference_handle()) << 1 | 1));
    lua_setglobal(b->lua.state(), "remote");
    ASSERT_EQ(b->run("World.destroy_unit(w, remote)"), "");
    Unit* local = a->synchronizer().game_object_id_to_unit(id);
    local->actor_list()[0]->add_velocity({1, 0, 0});
    step(6);
    EXPECT_EQ(second->unit_count(), units - 1);
    EXPECT_EQ(b->synchronizer().num_mapped(), 0u);
    EXPECT_EQ(b->eval("UnitSynchronizer.unit_to_game_object_id(sync, remote)"), "0");
    EXPECT_EQ(b->eval("UnitSynchronizer.game_object_id_to_unit(sync, " + std::to_string(id) + ")"),
              "nil");

    // Destroyed through the synchronizer on the owner: gone on both peers; a stale unit value
    // does nothing.
    ASSERT_EQ(a->run("UnitSynchronizer.destroy_unit(sync, unit) "
                     "UnitSynchronizer.destroy_unit(sync, unit)"),
              "");
    step(4);
    EXPECT_EQ(a->eval("session:game_object_exists(id)"), "false");
    EXPECT_EQ(a->synchronizer().num_mapped(), 0u);
    EXPECT_EQ(a->synchronizer().num_local(), 0u);
    EXPECT_TRUE(a->errors.empty() && b->errors.empty());
}

TEST_F(UnitSynchronizerTest, RefusedSpawnsAndStaleSynchronizersRaise) {
    form_session();
    const std::pair<const char*, const char*> refused[] = {
        {"UnitSynchronizer.spawn_unit(sync, 'nothing', 'units/crate')", "no object type 'nothing'"},
        {"UnitSynchronizer.spawn_unit(sync, 'crate', 'units/crate')", "lacks position"},
        {"UnitSynchronizer.spawn_unit(sync, 'synced', 'units/crate', 5)", "must be a Vector3"},
        {"UnitSynchronizer.spawn_unit(sync, 'synced', 'units/crate', Vector3(0, 0, 0), 1)",
         "must be a Quaternion"},
        {"UnitSynchronizer.set_world(sync, 7)", "must be a world"},
        {"UnitSynchronizer.spawn_unit(session, 'synced', 'units/crate')", "synchronizer"},
    };
    for (const auto& [call, error] : refused) {
        std::string result = a->run(call);
        EXPECT_NE(result.find(error), std::string::npos) << call << ": " << result;
    }
    // Without a world; then with the session gone.
    a->synchronizer().set_world(nullptr);
    EXPECT_NE(a->run("UnitSynchronizer.spawn_unit(sync, 'synced', 'units/crate')").find("no world"),
              std::string::npos);
    ASSERT_EQ(a->run("Network.shutdown_game_session()"), "");
    EXPECT_NE(a->run("UnitSynchronizer.set_world(sync, w)").find("synchronizer"),
              std::string::npos);
}

TEST_F(UnitSynchronizerTest, AReleasedWorldIsForgotten) {
    form_session();
    worlds.listed.pop_back(); // B's world is released as far as the program knows
    u32 units = second->unit_count();
    spawn_at_a("units/float", "Vector3(0, 0, 0)");
    step(4);
    EXPECT_EQ(b->synchronizer().world(), nullptr);
    EXPECT_EQ(second->unit_count(), units);
}

} // namespace
} // namespace korvalin::test

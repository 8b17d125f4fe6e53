/*
 * Runs two worlds side by side on one physics SDK, one resource manager and one render writer, and
 * checks that neither touches the other's things. The fixture takes the first world from the kit
 * and builds the second by hand. The tests spawn a unit into a world, shift one of its nodes with
 * place, step both worlds, and read back where the bodies and the sound voices ended up. The later
 * tests ask about ownership instead: the lookup of a unit's actor, and the terrain decoration and
 * baked lighting that belong to a world.
 */
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/physics_sdk.h"
#include "physics/physics_world.h"
#include "platform/physx/rigid_actor.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/terrain_decoration.h"
#include "script/lua_environment.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "sound/sound_output.h"
#include "sound/sound_voice.h"
#include "sound/sound_world.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/wave_file.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvalin {
namespace {

// The arm is node 1 of two; the tower's top is node 3 of four. Each carries a kinematic body.
const char* arm_unit = R"(node root
node arm parent=0 position=1.0,0.0,0.0
actor arm template=kinematic node=arm
shape kind=0 params=0.25
)";
// The nodes form a chain, so moving base carries the top along. With mid and top each 2 above
// their parent, the top stands 4 above base in z.
const char* tower_unit = R"(node root
node base parent=0
node mid parent=1 position=0.0,0.0,2.0
node top parent=2 position=0.0,0.0,2.0
actor top template=kinematic node=top
shape kind=0 params=0.25
)";

// One world of the kit and one made beside it on the same resources, each with physics and a
// sound output, stepped together.
struct TwoWorlds : ::testing::Test {
    // Both worlds read the kit's resource manager, so a unit or sound added here once can be used
    // in either of them.
    TwoWorlds() {
        kit.resources.add(
            "wav", "sounds/tone",
            data_writer::wav_resource(data_writer::wave_file(data_writer::tone(441, 1.0f))));
        kit.add_unit("units/arm", arm_unit);
        kit.add_unit("units/tower", tower_unit);
        second =
            std::make_unique<World>(&kit.resources.manager(), kit.jobs.jobs, &kit.render.writer,
                                    &sdk, nullptr, nullptr, nullptr, &config);
        for (World* world : {kit.world.get(), second.get()}) {
            SoundOutput* output =
                make_object<SoundOutput>(world->services().sound_world->allocator, "");
            // ASSERT_TRUE returns from the enclosing function, which a constructor does not allow,
            // so the check here is an EXPECT_TRUE.
            EXPECT_TRUE(output->initialize());
            world->services().sound_world->set_output(output);
        }
    }

    // A looping sound of the world linked to the unit's node; its voice.
    SoundVoice* linked_sound(World& world, Unit& unit, i32 node) {
        const auto* record = static_cast<const SoundRecord*>(
            kit.resources.manager().get(IdHash64("wav").id, IdHash64("sounds/tone").id));
        u32 id = world.services().sound_world->play(*record, SoundPlayRequest{1, 1, 1, 0}, 0);
        // The id came from this world's sound world, so the link and the voice lookup go to the
        // same one. The link names the unit as owner, which is how destroying the unit can end it.
        world.services().sound_world->link_sound(id, unit_owner(unit), unit.graph().pose_ref(node));
        return world.services().sound_world->voice(id);
    }

    // Spawns at the identity pose. As the test units have no rotation or scale, a node's world
    // position is the sum of the local positions up its chain.
    static Unit* spawn(World& world, const char* name) {
        u64 id = IdHash64(name).id;
        Matrix4x4 pose = Matrix4x4::identity();
        return world.spawn_unit_simple(&id, &pose);
    }

    // The position is local to the node's parent. It is written straight into the graph's array,
    // so the node has to be marked dirty and the unit woken for the next steps to carry the change
    // on.
    static void place(World& world, Unit& unit, u32 node, const Vector3& position) {
        unit.graph().locals[node].position = position;
        unit.graph().mark_dirty(node);
        world.wake_unit(&unit, 10);
    }

    // The updates alternate, so a world that wrote into the other's bodies or sounds would show up
    // in the positions compared afterwards.
    void step_both() {
        for (int i = 0; i < 3; ++i) {
            kit.world->update(1.0f / 60.0f, 1.0f / 60.0f);
            second->update(1.0f / 60.0f, 1.0f / 60.0f);
        }
    }

    // Reads the pose from the PhysX actor and not from the scene graph, so a match proves that the
    // node's movement reached the physics body.
    static Vector3 body_position(const Actor& actor) {
        physx::Transform pose = actor.physx_actor->global_pose();
        return {pose.p.x, pose.p.y, pose.p.z};
    }

    test::GlobalPhysicsProperties global{"actor_template kinematic dynamic kinematic\n"};
    test::InstalledTestDevice device;
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    WorldConfig config;
    // Members are built from top to bottom and destroyed in reverse. The kit takes the address of
    // sdk, and second uses the kit's resources, jobs and render writer, so second has to stay
    // last: it then goes first.
    test::WorldKit kit{config, &sdk};
    std::unique_ptr<World> second;
};

// A failure is reported at these lines and not at the caller's, so what has to say which body or
// sound was meant.
void expect_at(const Vector3& actual, const Vector3& expected, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4f) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-4f) << what;
    EXPECT_NEAR(actual.z, expected.z, 1e-4f) << what;
}

// The translation is in row 3 of the matrix.
Vector3 position_of(const Matrix4x4& m) {
    return {m.m[3][0], m.m[3][1], m.m[3][2]};
}

TEST_F(TwoWorlds, EachWorldsBodiesAndSoundsFollowTheNodesOfItsOwnUnits) {
    Unit* arm = spawn(*kit.world, "units/arm");
    Unit* tower = spawn(*second, "units/tower");
    ASSERT_TRUE(arm && tower);
    ASSERT_EQ(arm->actor_list().size(), 1u);
    ASSERT_EQ(tower->actor_list().size(), 1u);
    ASSERT_EQ(arm->actor_list()[0]->world, kit.world->services().physics_world);
    ASSERT_EQ(tower->actor_list()[0]->world, second->services().physics_world);
    SoundVoice* arm_sound = linked_sound(*kit.world, *arm, 1);
    SoundVoice* tower_sound = linked_sound(*second, *tower, 3);
    ASSERT_TRUE(arm_sound && tower_sound);

    place(*kit.world, *arm, 1, {2, 3, 0});
    // This moves base, node 1, and not the top that carries the body. The top ends at (-5, 0, 0)
    // plus 2 and 2 along z, which is (-5, 0, 4).
    place(*second, *tower, 1, {-5, 0, 0});
    step_both();
    expect_at(body_position(*arm->actor_list()[0]), {2, 3, 0}, "the arm's body");
    expect_at(body_position(*tower->actor_list()[0]), {-5, 0, 4},
              "the tower's body, three nodes down");
    expect_at(position_of(arm_sound->pose), {2, 3, 0}, "the arm's sound");
    expect_at(position_of(tower_sound->pose), {-5, 0, 4}, "the tower's sound");

    // Scripts see each body's own unit, asked of the world that made it.
    EXPECT_EQ(owner_unit(*kit.world->services().physics_world, arm->actor_list()[0]->owner),
              arm->reference_handle());
    EXPECT_EQ(owner_unit(*second->services().physics_world, tower->actor_list()[0]->owner),
              tower->reference_handle());

    // A unit gone from one world ends its link there; the other world's sound still follows.
    kit.world->destroy_unit(arm);
    place(*second, *tower, 1, {0, 6, 0});
    step_both();
    EXPECT_TRUE(kit.world->services().sound_world->links.empty());
    ASSERT_EQ(second->services().sound_world->links.size(), 1u);
    expect_at(position_of(tower_sound->pose), {0, 6, 4}, "the tower's sound after the arm went");
    expect_at(body_position(*tower->actor_list()[0]), {0, 6, 4},
              "the tower's body after the arm went");
}

// A world asked about a unit of another world answers that it is not its own, so that a script
// never reaches into a world whose step may be running.
TEST_F(TwoWorlds, AWorldFindsOnlyItsOwnUnitsActors) {
    Unit* arm = spawn(*kit.world, "units/arm");
    ASSERT_NE(arm, nullptr);
    UnitPhysicsInstance* instance = nullptr;
    u32 data_actor = 0;
    PhysicsOwnerSink* own = kit.world->services().physics_world->owner_sink();
    PhysicsOwnerSink* other = second->services().physics_world->owner_sink();
    ASSERT_TRUE(own && other && own != other);
    // The name "arm" does exist in the unit, so a refusal here comes from the world and not from
    // the name. The second lookup turns this round: right world, unknown name.
    EXPECT_EQ(
        other->find_unit_actor(arm->reference_handle(), IdHash32("arm").id, instance, data_actor),
        UnitActorLookup::other_world);
    EXPECT_EQ(
        own->find_unit_actor(arm->reference_handle(), IdHash32("none").id, instance, data_actor),
        UnitActorLookup::no_actor);
}

// Scripts name a world's lighting and decoration by the world alone: each call reaches that
// world's own, and a world that goes takes nothing of the other's with it.
TEST_F(TwoWorlds, ScriptsReachEachWorldsOwnDecorationAndLighting) {
    EXPECT_EQ(BakedLighting::of_world(second.get()), second->services().baked_lighting);
    EXPECT_NE(second->services().baked_lighting, kit.world->services().baked_lighting);
    LuaEnvironment lua{default_allocator(), &kit.resources.manager(), LuaEnvironmentSettings{}};
    register_math_tables(lua);
    register_terrain_script_api(lua);
    register_script_object_kind(
        lua, "World", [](const void*, const void*) { return true; }, nullptr);
    push_script_object(lua.state(), "World", second.get());
    lua_setglobal(lua.state(), "second");

    EXPECT_EQ(test::run_lua(lua, "TerrainDecoration.create_observer(second, Vector3(1, 2, 3))"),
              "");
    EXPECT_EQ(second->services().terrain_decoration->observers().size(), 1u);
    EXPECT_TRUE(kit.world->services().terrain_decoration->observers().empty());

    // The first world goes while the kit's resources and render side stay, since second still
    // works on them.
    kit.world.reset();
    EXPECT_EQ(TerrainDecoration::of_world(second.get()), second->services().terrain_decoration);
    EXPECT_EQ(test::run_lua(lua, "TerrainDecoration.move_observer(second, 0, Vector3(4, 5, 6))"),
              "");
    EXPECT_EQ(second->services().terrain_decoration->observers()[0].position.x, 4.0f);
    // Dropped while both the Lua state and the world still exist; lua is a local and ends before
    // the fixture's worlds do.
    clear_script_object(lua.state(), "World", second.get());
}

} // namespace
} // namespace korvalin

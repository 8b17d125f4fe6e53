/*
 * Checks what a Unit builds from its resource: actors, joints, movers, a vehicle, meshes, lights
 * and their materials, and how these are found, changed and dropped. Each test writes a unit as
 * text into a WorldKit and spawns it. Results are read from two sides, the unit's own lists and
 * the logs in which the physics fake and the kit record what was made and destroyed. Taking a log
 * also empties it, so a comparison covers the calls since the previous take, and the order of its
 * lines matters.
 */
#include "animation/animation_state_machine.h"
#include "foundation/math/math_values.h"
#include "physics/actor.h"
#include "physics/joint.h"
#include "physics/mover.h"
#include "physics/vehicle.h"
#include "platform/physx/rigid_actor.h"
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "render_objects/terrain.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/shader_fixture.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/statements.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

using test::id32;

// A name as the physics log writes it.
std::string text(const char* name) {
    return IdHash32::to_string(IdHash32(name));
}

// Log lines written with plain names, as the physics log writes them: every word after the
// first that is not "world" or "none" is a name.
Calls named(const Calls& lines) {
    // For example "create_joint world body" keeps its first two words, and "body" is replaced by
    // the text of its hash.
    Calls out;
    for (const std::string& line : lines) {
        std::string result;
        size_t start = 0;
        for (bool first = true; start <= line.size(); first = false) {
            // find gives npos after the last space, and min turns that into the end of the line.
            // Then start becomes size + 1 and the loop ends.
            size_t end = std::min(line.find(' ', start), line.size());
            std::string word = line.substr(start, end - start);
            result += (first ? "" : " ") +
                      (first || word == "world" || word == "none" ? word : text(word.c_str()));
            start = end + 1;
        }
        out.push_back(result);
    }
    return out;
}

// The templates the unit texts name with template=. An actor of "dynamic" can move and has a mass;
// one of "fixed" comes out as not dynamic.
const char* properties = "actor_template dynamic dynamic mass 1\n"
                         "actor_template fixed\n";

// Actors on three nodes (the third scaled flat), made at spawn or not; a joint to the world, one
// between actors and one left for later; two movers.
const char* physical = R"(node root
node arm parent=0 position=0.0,2.0,0.0
node flat parent=0 position=1.0,0.0,0.0 scale=1.0,0.0,1.0
actor body template=dynamic node=root
shape kind=0 params=0.5
actor arm template=dynamic node=arm create=0
shape kind=0 params=0.25
actor flat template=dynamic node=flat create=0
shape kind=0 params=0.25
actor post template=fixed node=arm
shape kind=1 params=0.5,0.5,0.5
joint anchor type=3 actors=,body frames=1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0,0.0,0.0,1.0,0.5,0.0,0.0,1.0,2.0,3.0,0.0,0.0,0.0,0.0,0.0,0.0
joint link type=3 actors=body,post
joint later create=0 type=3 actors=body,arm
mover walker
mover runner height=1.0
)";

// Holds a world whose physics comes from a fake SDK that logs the calls it gets, with the machine
// unit ready to be spawned.
struct UnitPhysics : ::testing::Test {
    UnitPhysics() {
        kit.add_unit("units/machine", physical);
        kit.log.take();
    }
    Unit* spawn(const Matrix4x4& pose = Matrix4x4::identity()) {
        Unit* unit = kit.spawn("units/machine", pose);
        EXPECT_NE(unit, nullptr);
        return unit;
    }
    // The cast holds because the kit's world gets its physics from the FakePhysicsSdk below.
    test::FakePhysicsWorld& physics() {
        return *static_cast<test::FakePhysicsWorld*>(kit.world->services().physics_world);
    }
    // Gives one entry for each actor slot, with "-" for an empty one, so a comparison checks the
    // index of an actor as well as its presence.
    static Calls made(const Unit& unit) {
        Calls names;
        for (const Actor* actor : unit.actor_list())
            names.push_back(actor ? IdHash32::to_string(IdHash32(actor->name)) : "-");
        return names;
    }

    // The kit keeps the address of sdk and its units need the templates in global, so both are
    // declared before it and outlive it.
    test::GlobalPhysicsProperties global{properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
};

TEST_F(UnitPhysics, SpawnMakesActorsJointsAndMoverInOrderAndDestroyThenCreateGivesThemBack) {
    Unit* unit = spawn();
    // Actors made from templates leave no line in this log, so they are checked through the actor
    // list below. Of the two movers, the first is made at spawn; the joint "later" is held back by
    // create=0.
    EXPECT_EQ(sdk.take(), named(Calls{"create_joint world body", "create_joint body post",
                                      "create_mover walker"}));
    // The arm and flat actors have create=0. Their slots stay empty but are still counted, so the
    // post keeps index 3.
    const Calls spawn_set = {text("body"), "-", "-", text("post")};
    EXPECT_EQ(made(*unit), spawn_set);
    EXPECT_EQ(unit->joint_list().size(), 3u);
    EXPECT_EQ(unit->joint_list()[2], nullptr);
    EXPECT_TRUE(unit->actor_list()[0]->is_dynamic());
    EXPECT_FALSE(unit->actor_list()[3]->is_dynamic());
    EXPECT_EQ(unit->actor_list()[0]->node, 0);
    // Compares addresses: the actor refers to the graph's own poses and not to a copy of them.
    EXPECT_EQ(unit->actor_list()[0]->poses, &unit->graph().poses());
    EXPECT_TRUE(unit->has_physics());
    EXPECT_TRUE(unit->has_active_dynamic_actor());

    unit->destroy_physics();
    EXPECT_EQ(sdk.take(), named(Calls{"destroy_joint", "destroy_joint", "destroy_mover"}));
    EXPECT_FALSE(unit->has_physics());
    EXPECT_TRUE(unit->actor_list().empty());
    EXPECT_EQ(physics().actor_pool().live_count(), 0u);

    // Starts from the templates again, so the actors and the joint with create=0 are left out just
    // as they were at spawn.
    unit->create_physics();
    EXPECT_EQ(made(*unit), spawn_set);
    EXPECT_EQ(sdk.take(), named(Calls{"create_joint world body", "create_joint body post",
                                      "create_mover walker"}));
    // A second call would lose what the first made.
    unit->create_physics();
    EXPECT_EQ(sdk.take(), Calls{});
    EXPECT_EQ(physics().actor_pool().live_count(), 2u);

    kit.world->destroy_unit(unit);
    EXPECT_EQ(physics().actor_pool().live_count(), 0u);
    EXPECT_TRUE(physics().joint_descriptions.empty());
}

TEST_F(UnitPhysics, ASideJoinedToTheWorldHasItsFrameAtTheRootPose) {
    // Turned a quarter about z, then moved.
    Matrix4x4 pose = Matrix4x4::identity();
    // Rows are the images of the axes: x goes to (0, 1, 0) and y to (-1, 0, 0), while z stays.
    pose.m[0][0] = 0, pose.m[0][1] = 1, pose.m[1][0] = -1, pose.m[1][1] = 0;
    pose.m[3][0] = 10, pose.m[3][1] = 20, pose.m[3][2] = 30;
    Unit* unit = spawn(pose);
    JointRecord* anchor = unit->joint_list()[0];
    ASSERT_NE(anchor, nullptr);
    // The frames hold the two sides in turn, even entries for side 0 and odd ones for side 1. The
    // anchor joint leaves its first actor empty, which makes side 0 the world's.
    const JointDescription& made = physics().joint_descriptions.at(anchor);
    auto near = [](const Vector3& a, const Vector3& b) {
        return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f &&
               std::fabs(a.z - b.z) < 1e-5f;
    };
    // Side 0 is the world's: its x axis, y axis and anchor are placed by the root.
    EXPECT_TRUE(near(made.frames[0], {0, 1, 0}));
    EXPECT_TRUE(near(made.frames[2], {0, 0, 1}));
    // The anchor is a point, so it is turned and also moved: (0.5, 0, 0) becomes (0, 0.5, 0), and
    // adding (10, 20, 30) gives (10, 20.5, 30). The axes above are directions and take the turn
    // alone.
    EXPECT_TRUE(near(made.frames[4], {10, 20.5f, 30}));
    // Side 1 belongs to an actor and keeps its own frame.
    EXPECT_TRUE(near(made.frames[1], {0, 1, 0}));
    EXPECT_TRUE(near(made.frames[5], {1, 2, 3}));
}

TEST_F(UnitPhysics, CreateActorLeavesAFilledSlotAndGivesANewBodyItsNodesVelocity) {
    Unit* unit = spawn();
    Actor* body = unit->actor_list()[0];
    // The speed serves as a mark. Had create_actor replaced the body in the filled slot, the 3
    // would be gone.
    body->physx_actor->as_rigid_dynamic()->set_linear_velocity({0, 0, 3});
    EXPECT_EQ(unit->create_actor(0, 2.0f), body);
    EXPECT_EQ(body->physx_actor->as_rigid_dynamic()->linear_velocity().z, 3.0f);

    // The arm node moved one unit along x during the last step of 0.5 s (a step without
    // animations moves only the clocks).
    kit.world->update_animations(0.5f, nullptr);
    // Sets the node's previous pose back by one unit instead of moving the node. The velocity is
    // then 1 unit / 0.5 s = 2, and the factor 2.0 passed to create_actor makes it 4.
    unit->graph().previous_worlds[1].m[3][0] -= 1.0f;
    Actor* arm = unit->create_actor(1, 2.0f);
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(unit->actor_list()[1], arm);
    EXPECT_NEAR(arm->physx_actor->as_rigid_dynamic()->linear_velocity().x, 4.0f, 1e-4f);

    // The unit has four actor templates, so 0 to 3 are valid. 4 is the first index past the end,
    // and -1 is what a failed find_actor returns.
    for (i32 index : {-1, 4, 100})
        EXPECT_EQ(unit->create_actor(index, 1.0f), nullptr) << index;
    unit->destroy_actor(1);
    unit->destroy_actor(-1);
    EXPECT_EQ(unit->actor_list()[1], nullptr);
}

TEST_F(UnitPhysics, StateActorsSkipANodeScaledToNothingAndComeDynamicOrKinematic) {
    Unit* unit = spawn();
    // Node 2 has a y scale of 0, so a shape on it would have no extent in that direction.
    EXPECT_TRUE(unit->node_is_degenerate(2));
    EXPECT_FALSE(unit->node_is_degenerate(1));
    // Both names must be passed over without harm: "flat" has an actor, but on the degenerate
    // node, and "absent" has none at all.
    const u32 dynamic[] = {id32("flat"), id32("absent")};
    const u32 kinematic[] = {id32("arm")};
    // The arm's template is dynamic, so it is the list the name stands in that makes this body
    // kinematic.
    unit->create_state_actors(dynamic, 2, kinematic, 1);
    EXPECT_EQ(unit->actor_list()[2], nullptr);
    ASSERT_NE(unit->actor_list()[1], nullptr);
    EXPECT_TRUE(unit->actor_list()[1]->is_kinematic());

    unit->destroy_state_actors(nullptr, 0, kinematic, 1);
    EXPECT_EQ(unit->actor_list()[1], nullptr);
}

// A state machine's physics state reaches its unit's actors through the World: entering makes
// the set's actors, leaving drops them.
TEST_F(UnitPhysics, APhysicsStateOfTheUnitsMachineMakesAndDropsItsActors) {
    // The ragdoll is the machine unit with bones and a state machine added, so the actor indices
    // are the same and the arm is still slot 1.
    kit.add_unit("units/ragdoll", std::string(physical) + "has_bones\nstate_machine units/limp\n");
    kit.add_bones("units/ragdoll", "bone root\nbone arm\n");
    // The actor set "loose" holds the arm as kinematic. The machine starts in "up", "fall" leads
    // to "limp", which uses the set, and "rise" leads back.
    kit.add_state_machine("units/limp", "bone root\nbone arm\nactors loose kinematic=arm\n"
                                        "layer initial=up\nstate up\ntransition fall limp\n"
                                        "state limp kind=physics actors=loose\n"
                                        "transition rise up\n");
    Unit* unit = kit.spawn("units/ragdoll");
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->animation_state_machine(), nullptr);
    EXPECT_EQ(unit->actor_list()[1], nullptr);
    // The actor is expected as soon as the event returns; no world update runs in between.
    unit->animation_state_machine()->trigger_event(id32("fall"), nullptr);
    ASSERT_NE(unit->actor_list()[1], nullptr);
    EXPECT_TRUE(unit->actor_list()[1]->is_kinematic());
    unit->animation_state_machine()->trigger_event(id32("rise"), nullptr);
    EXPECT_EQ(unit->actor_list()[1], nullptr);
}

TEST_F(UnitPhysics, SetMoverStartsAtTheRootOrWhereTheOldMoverStood) {
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 4;
    Unit* unit = spawn(pose);
    // With no mover left there is no old position to take over, so the next one starts at the
    // root, at x = 4.
    unit->destroy_mover();
    EXPECT_EQ(unit->current_mover(), nullptr);
    Mover* first = unit->set_mover(unit->find_mover(id32("runner")));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->position().x, 4.0f);
    // A place unlike the root's, so that the next check can tell the two apart: the root would
    // give y = 0, the old mover gives 8.
    first->set_position({7, 8, 9});
    Mover* second = unit->set_mover(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->position().y, 8.0f);
    // The unit has movers 0 and 1. A refused index has to leave the current mover standing, as the
    // check of current_mover shows.
    EXPECT_EQ(unit->set_mover(2), nullptr);
    EXPECT_EQ(unit->set_mover(-1), nullptr);
    EXPECT_EQ(unit->current_mover(), second);
    // On a switch the old mover is destroyed before the new one is made. The two refused requests
    // leave no line.
    EXPECT_EQ(sdk.take(), named(Calls{"create_joint world body", "create_joint body post",
                                      "create_mover walker", "destroy_mover", "create_mover runner",
                                      "destroy_mover", "create_mover walker"}));
}

TEST_F(UnitPhysics, CreateJointMakesAMissingOrBrokenJointAgain) {
    Unit* unit = spawn();
    sdk.take();
    JointRecord* link = unit->joint_list()[1];
    // A joint that is whole is handed back as it is, which is why the log at the end has no line
    // for this call.
    EXPECT_EQ(unit->create_joint(1), link);
    // Sets the flag by hand to stand for a joint broken in the simulation. The next create_joint
    // then destroys the old joint before it makes another.
    link->constraint_flags = JointRecord::constraint_broken;
    JointRecord* fresh = unit->create_joint(1);
    EXPECT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->is_broken());
    // A template not made at spawn is made on request; a missing actor joins the world.
    ASSERT_NE(unit->create_joint(unit->find_joint(id32("later"))), nullptr);
    EXPECT_EQ(unit->create_joint(-1), nullptr);
    EXPECT_EQ(unit->create_joint(3), nullptr);
    unit->destroy_joint(2);
    // Out of range, as there are three joints. The call is ignored, so the log ends with the
    // single destroy_joint of index 2.
    unit->destroy_joint(7);
    EXPECT_EQ(sdk.take(), named(Calls{"destroy_joint", "create_joint body post",
                                      "create_joint body world", "destroy_joint"}));
}

// A unit physics block of actor records only, with the reference matrix in its footer.
std::string physics_data(const std::vector<UnitPhysicsActorRecord>& actors,
                         const Matrix4x4& reference) {
    // The records are copied as raw bytes to the start of the block and the footer is put behind
    // them. That is why the footer's actor_offset is 0.
    std::string block(reinterpret_cast<const char*>(actors.data()),
                      actors.size() * sizeof(UnitPhysicsActorRecord));
    UnitPhysicsFooter footer{};
    footer.reference_matrix = reference;
    footer.actor_offset = 0;
    footer.actor_count = u32(actors.size());
    block.append(reinterpret_cast<const char*>(&footer), sizeof footer);
    return block;
}

TEST(UnitPhysicsData, DataActorsFollowTheTemplatesAndGoWithTheirInstance) {
    test::GlobalPhysicsProperties global{properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    Matrix4x4 reference = Matrix4x4::identity();
    reference.m[3][2] = 1.0f;
    // The fourth field decides whether an actor is made at spawn: the door has 1 and is made, the
    // lid has 0 and waits for create_actor.
    std::string block = physics_data({{0, id32("door"), id32("root"), 1, {}, {}, 0, 0, {}},
                                      {1, id32("lid"), id32("root"), 0, {}, {}, 0, 0, {}}},
                                     reference);
    kit.add_unit("units/box", "node root\nactor body template=dynamic node=root\n"
                              "shape kind=0 params=0.5\nphysics_data " +
                                  data_writer::to_hex(block) + "\n");
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 3.0f;
    Unit* unit = kit.spawn("units/box", pose);
    ASSERT_NE(unit, nullptr);
    // Data actors are numbered on after the templates: body is 0, door 1 and lid 2.
    EXPECT_EQ(unit->find_actor(id32("lid")), 2);
    ASSERT_EQ(unit->actor_list().size(), 3u);
    EXPECT_NE(unit->actor_list()[1], nullptr);
    EXPECT_EQ(unit->actor_list()[2], nullptr);
    // The physics world counts within the data block, so the unit's actor 1, the door, is logged
    // as 0.
    EXPECT_EQ(sdk.take(), (Calls{"create_unit_physics", "create_unit_actor 0"}));

    unit->apply_initial_actor_velocities(true);
    // The lid does not exist yet, so the door alone is given a velocity.
    EXPECT_EQ(sdk.take(), Calls{"init_unit_actor_velocity 0"});
    test::FakePhysicsWorld& physics =
        *static_cast<test::FakePhysicsWorld*>(kit.world->services().physics_world);
    // The pose handed over joins the unit's pose and the block's reference matrix: x = 3 comes
    // from the first and z = 1 from the second.
    EXPECT_EQ(physics.velocity_pose.m[3][0], 3.0f);
    EXPECT_EQ(physics.velocity_pose.m[3][2], 1.0f);
    EXPECT_TRUE(physics.velocity_wake);

    EXPECT_NE(unit->create_actor(2, 0.0f), nullptr);
    unit->destroy_actor(2);
    unit->destroy_physics();
    // Unit index 2 is data actor 1. The first release is the lid's, the second the door's in
    // destroy_physics, and the instance goes after its actors. The template's body leaves no line
    // here.
    EXPECT_EQ(sdk.take(), (Calls{"create_unit_actor 1", "release_actor", "release_actor",
                                 "destroy_unit_physics"}));
    EXPECT_EQ(physics.actor_pool().live_count(), 0u);
}

TEST(UnitVehicle, OneDescriptionMakesOneVehicleAtItsChassisNode) {
    test::GlobalPhysicsProperties global{properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    // The chassis is 1 above the root, so a vehicle placed at the root by mistake would fail the
    // check of its pose.
    std::string base = "node root\nnode chassis parent=0 position=0.0,0.0,1.0\n"
                       "actor car template=dynamic node=chassis\nshape kind=0 params=1.0\n";
    // Without flag=1 the description is kept but no vehicle is made at spawn; it takes a call to
    // create_vehicle.
    kit.add_unit("units/parked", base + "vehicle actor=car chassis_node=chassis\n");
    kit.add_unit("units/driven", base + "vehicle flag=1 actor=car chassis_node=chassis\n");
    kit.add_unit("units/two", base + "vehicle\nvehicle\n");
    kit.add_unit("units/plain", base);

    Unit* driven = kit.spawn("units/driven");
    ASSERT_NE(driven->current_vehicle(), nullptr);
    EXPECT_EQ(driven->current_vehicle()->chassis_pose().m[3][2], 1.0f);
    // A unit that already has its vehicle refuses a second one and returns null.
    EXPECT_EQ(driven->create_vehicle(), nullptr);

    Unit* parked = kit.spawn("units/parked");
    EXPECT_EQ(parked->current_vehicle(), nullptr);
    Vehicle* made = parked->create_vehicle();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(parked->current_vehicle(), made);
    parked->destroy_vehicle();
    EXPECT_EQ(parked->current_vehicle(), nullptr);

    // One unit describes two vehicles and the other none. Neither has exactly one description, so
    // both are refused.
    for (const char* name : {"units/two", "units/plain"})
        EXPECT_EQ(kit.spawn(name)->create_vehicle(), nullptr) << name;
    Calls vehicles;
    for (const std::string& call : sdk.take()) {
        // rfind with position 0 can match at the start alone, so this tests for a prefix and
        // leaves out the log's other calls.
        if (call.rfind("create_vehicle", 0) == 0)
            vehicles.push_back(call);
    }
    // One line is from driven at spawn and one from parked on request. The refused calls must not
    // have reached the physics.
    EXPECT_EQ(vehicles, named(Calls{"create_vehicle car", "create_vehicle car"}));
}

TEST(UnitPhysicsless, AWorldWithoutPhysicsMakesNothingAndRefusesEveryRequest) {
    test::GlobalPhysicsProperties global{properties};
    test::FakePhysicsSdk sdk;
    WorldConfig config;
    // The kit still gets a working SDK, so it is this setting that keeps the unit without physics.
    config.disable_physics = 1;
    test::WorldKit kit{config, &sdk};
    kit.add_unit("units/machine", physical);
    Unit* unit = kit.spawn("units/machine");
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(unit->has_physics());
    EXPECT_EQ(unit->create_actor(0, 1.0f), nullptr);
    EXPECT_EQ(unit->create_joint(0), nullptr);
    EXPECT_EQ(unit->set_mover(0), nullptr);
    EXPECT_EQ(unit->create_vehicle(), nullptr);
    // With nothing made, destroying has to do nothing and log nothing.
    unit->destroy_physics();
    // The log has not been taken since the SDK was made, so this covers the spawn as well as the
    // requests.
    EXPECT_TRUE(sdk.calls.empty());
}

// Every kind of component found by its name, first match first; -1 for a name none carries.
TEST(UnitLookups, EachKindFindsByNameAndMissesWithMinusOne) {
    test::GlobalPhysicsProperties global{properties};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    char text[1024];
    // A terrain has no name in the unit text. Its first word is the number find_terrain compares
    // with, so the hash of "ground" is printed into it.
    std::snprintf(text, sizeof text, R"(node root
mesh
mesh_template hull node=0 mesh=1 flags=1
mesh_template sail node=0 mesh=1 flags=1
terrain words=%u,0,0
camera eye node=0
light lamp node=0
lod far node=0
actor body template=dynamic node=root
shape kind=0 params=0.5
joint hinge type=3 actors=body,
mover walker
mover runner
)",
                  id32("ground"));
    kit.add_unit("units/all", text);
    Unit* unit = kit.spawn("units/all");
    ASSERT_NE(unit, nullptr);
    // Pointers to the find methods let one loop check all kinds. The mesh and the mover looked for
    // are second in their lists, so a find that simply returned 0 would fail.
    const struct {
        const char* kind;
        i32 (Unit::*find)(u32) const;
        const char* name;
        i32 index;
    } cases[] = {
        {"mesh", &Unit::find_mesh, "sail", 1},     {"camera", &Unit::find_camera, "eye", 0},
        {"light", &Unit::find_light, "lamp", 0},   {"terrain", &Unit::find_terrain, "ground", 0},
        {"lod", &Unit::find_lod_object, "far", 0}, {"actor", &Unit::find_actor, "body", 0},
        {"mover", &Unit::find_mover, "runner", 1}, {"joint", &Unit::find_joint, "hinge", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((unit->*c.find)(id32(c.name)), c.index) << c.kind;
        EXPECT_EQ((unit->*c.find)(id32("absent")), -1) << c.kind;
    }
    EXPECT_EQ(unit->num_movers(), 2u);
    EXPECT_EQ(unit->joint_template(0)->name, id32("hinge"));
    // The unit has one joint, so 1 is already past the end. A bad index, below or above, gives
    // null.
    EXPECT_EQ(unit->joint_template(1), nullptr);
    EXPECT_EQ(unit->joint_template(-1), nullptr);
}

TEST(UnitVisibility, GroupsMeshesAndTheWholeUnit) {
    test::WorldKit kit;
    // The resource keeps its groups sorted by id.
    std::string groups[] = {"visibility_group empty\n", "visibility_group rigging meshes=1\n"};
    // Which id is smaller depends on the hashes and not on the spelling, so the order is settled
    // here at run time.
    if (id32("rigging") < id32("empty"))
        std::swap(groups[0], groups[1]);
    kit.add_unit("units/ship", R"(node root
mesh
mesh_template hull node=0 mesh=1 flags=1
mesh_template sail node=0 mesh=1 flags=1
terrain flags=3 bounds=-1.0,-1.0,0.0,1.0,1.0,2.0
light lamp node=0
lod far node=0 further=1
)" + groups[0] + groups[1]);
    Unit* unit = kit.spawn("units/ship");
    ASSERT_NE(unit, nullptr);
    auto flags = [&] {
        return std::vector<u32>{unit->mesh_list()[0]->visibility_flags,
                                unit->mesh_list()[1]->visibility_flags};
    };
    // A group without meshes and a name that is no group both change nothing, but
    // has_visibility_group still tells them apart.
    unit->set_visibility(id32("empty"), false);
    unit->set_visibility(id32("absent"), false);
    EXPECT_EQ(flags(), (std::vector<u32>{0xFF, 0xFF}));
    EXPECT_TRUE(unit->has_visibility_group(id32("empty")));
    EXPECT_FALSE(unit->has_visibility_group(id32("absent")));

    // The group lists mesh 1, so the sail is hidden and the hull is not touched.
    unit->set_visibility(id32("rigging"), false);
    EXPECT_EQ(flags(), (std::vector<u32>{0xFF, 0x00}));
    // The last argument is a mask of the bits to change: clearing 0x02 in 0xFF leaves 0xFD. The
    // two calls after it use indices outside the two meshes and are ignored.
    unit->set_mesh_visibility(0, false, 0x02);
    unit->set_mesh_visibility(-1, false, 0xFF);
    unit->set_mesh_visibility(2, false, 0xFF);
    EXPECT_EQ(flags(), (std::vector<u32>{0xFD, 0x00}));

    unit->set_unit_visibility(false);
    EXPECT_EQ(flags(), (std::vector<u32>{0x00, 0x00}));
    EXPECT_TRUE(unit->light_list()[0]->settings.flags & light_disabled);
    // The LOD object's and the terrain's twins leave the active lists of their culling sets (the
    // scene's; the terrain's of the shadow casters' too) and come back.
    auto active = [&](CullableObjects& set, u32 handle) {
        // Changes wait in the render writer's stream until they are applied, so this has to come
        // before the handle is looked up and the set is read.
        kit.apply();
        // The set's entries carry slots and not handles, so the handle is translated first.
        u32 slot = kit.render.world.slot_for_handle(handle);
        for (const CullEntry& entry : set.active())
            if (entry.id == slot)
                return true;
        return false;
    };
    auto shown = [&] {
        RenderWorld& twins = kit.render.world;
        const u32 lod = unit->lod_object_list()[0]->link.handle,
                  terrain = unit->terrain_list()[0]->link.handle;
        return std::vector<bool>{active(twins.scene_set(), lod), active(twins.scene_set(), terrain),
                                 active(twins.shadow_caster_set(), terrain)};
    };
    EXPECT_EQ(shown(), (std::vector<bool>{false, false, false}));
    // Showing the unit sets all the bits again. The bit cleared on the hull and the hidden rigging
    // group are not remembered.
    unit->set_unit_visibility(true);
    EXPECT_EQ(flags(), (std::vector<u32>{0xFF, 0xFF}));
    EXPECT_FALSE(unit->light_list()[0]->settings.flags & light_disabled);
    EXPECT_EQ(shown(), (std::vector<bool>{true, true, true}));
}

// The "material" type and a resource "units/paint" of two materials, "glow" and "dim".
void add_paint(test::WorldKit& kit) {
    ResourceType* type = kit.resources.manager().add_type(IdHash64("material").id);
    type->load = load_material_resource;
    type->unload = unload_material_resource;
    type->online = material_resource_online;
    kit.resources.add("material", "units/paint",
                      data_writer::write_material("material glow shader=lit\n"
                                                  "material dim shader=plain\n"));
    kit.resources.manager().online(IdHash64("material").id, IdHash64("units/paint").id);
}

// A mesh property path writes the variable of every material clone of that name on that mesh:
// the scalar for component 0, else the element the component word names; it never reads.
TEST(UnitProperties, AMeshPathWritesItsMaterialsVariable) {
    test::WorldKit kit;
    add_paint(kit);
    // Two of the mesh's three materials share the name "glow", so one property write must reach
    // two clones. The second mesh, "lid", is there to show that its clones are left alone.
    kit.add_unit("units/box", "node root\ndefault_material units/paint\n"
                              "mesh vertices=0.0,0.0,0.0 stride=12 channel=0:2 material=glow "
                              "material=dim material=glow\n"
                              "mesh_template body mesh=1 flags=1\n"
                              "mesh_template lid mesh=1 flags=1\n");
    Unit* unit = kit.spawn("units/box");
    ASSERT_NE(unit, nullptr);
    const MeshObject& body = *unit->mesh_list()[0];
    ASSERT_EQ(body.materials.size(), 3u);
    CommandBuffer& updates = kit.render.writer.stream()->update_buffer(0);
    // Drops the commands written by the spawn, so the loop below sees those of set_property alone.
    updates.clear();

    struct Case {
        const char* mesh;
        const char* property;
        const char* component; // null: 0, the whole scalar
        u32 kind;              // material_set_scalar, else material_set_scalar_element
        u32 index;
    } cases[] = {
        {"body", "materials", nullptr, material_set_scalar, 0},
        {"body", "materials", "y", material_set_scalar_element, 1},
        {"body", "materials", "q", material_set_scalar_element, 0xFFFFFFFFu},
        {"body", "colour", nullptr, 0, 0}, // not a mesh property: nothing
        {"door", "materials", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mesh) + " " + c.property + " " +
                     (c.component ? c.component : "0"));
        // The path reads: meshes, mesh, property, material, variable, component. The unused places
        // up to 12 keep the default hash.
        IdHash32 path[12] = {
            IdHash32("meshes"), IdHash32(c.mesh), IdHash32(c.property),
            IdHash32("glow"),   IdHash32("tint"), c.component ? IdHash32(c.component) : IdHash32()};
        unit->set_property(path, 0.5f);
        EXPECT_EQ(unit->get_property(path), property_not_found);
        std::vector<u32> handles;
        updates.rewind();
        CommandRecord record;
        while (updates.next_record(record)) {
            EXPECT_EQ(record.kind, c.kind);
            // Guards the copy below: after the first 4 bytes, a payload of 20 leaves 16, which
            // just fills the four words.
            ASSERT_LE(record.payload_size, 20u);
            u32 words[4];
            std::memcpy(words, record.payload + 4, record.payload_size - 4);
            handles.push_back(words[0]);
            EXPECT_EQ(words[1], id32("tint"));
            if (c.kind == material_set_scalar_element) {
                EXPECT_EQ(words[2], c.index);
            }
            f32 value;
            // The value comes after the handle and the variable's name, at word 2. An element
            // write has its index in between, which moves the value to word 3. It is copied as
            // bytes because the words are integers.
            std::memcpy(&value, &words[c.kind == material_set_scalar ? 2 : 3], 4);
            EXPECT_EQ(value, 0.5f);
        }
        updates.clear();
        // Materials 0 and 2 are the two called "glow". Material 1, "dim", must not be written to.
        std::vector<u32> glows = {body.materials[0]->link.handle, body.materials[2]->link.handle};
        // Kind 0 marks the cases that must write nothing. For them no record may arrive, so the
        // list has to be empty.
        EXPECT_EQ(handles, c.kind ? glows : std::vector<u32>{});
    }
}

// A light's own material: cloned at spawn when the unit's materials have it, switched in place,
// cloned when the light had none, taken away with 0; each change re-registers its twin.
TEST(UnitLightMaterials, CloneSwitchAndDropALightsOwnMaterial) {
    test::WorldKit kit;
    add_paint(kit);
    kit.add_unit("units/lamp", "node root\ndefault_material units/paint\n"
                               "light sun node=0 material=glow\n"
                               "light moon node=0 material=missing\n");
    kit.log.take();
    Unit* unit = kit.spawn("units/lamp");
    ASSERT_NE(unit, nullptr);
    Light& sun = *unit->light_list()[0];
    Light& moon = *unit->light_list()[1];
    ASSERT_NE(sun.material, nullptr);
    EXPECT_EQ(sun.material->name, id32("glow"));
    EXPECT_EQ(moon.material, nullptr); // its material is not among the unit's
    Calls made = kit.log.take("create");
    ASSERT_EQ(made.size(), 4u); // scene graph, the sun's material before its light, the moon
    EXPECT_EQ(made[1], "create material");
    EXPECT_EQ(made[2], "create light");

    Material* own = sun.material;
    // An unknown name is refused as a whole: the settings keep "glow" and no twin is touched.
    unit->set_light_material(&sun, id32("absent"));
    EXPECT_EQ(sun.settings.material, id32("glow"));
    EXPECT_TRUE(kit.log.take().empty());

    unit->set_light_material(&sun, id32("dim"));
    EXPECT_EQ(sun.material, own); // assigned in place
    EXPECT_EQ(sun.material->name, id32("dim"));
    EXPECT_EQ(sun.settings.material, id32("dim"));
    // The Material object stays, but its twin is replaced: the new one is created before the old
    // one is destroyed.
    EXPECT_EQ(kit.log.take(), (Calls{"create material", "destroy material"}));

    unit->set_light_material(&moon, id32("glow"));
    ASSERT_NE(moon.material, nullptr);
    EXPECT_EQ(moon.material->shader, id32("lit"));
    unit->set_light_material(&sun, 0);
    EXPECT_EQ(sun.material, nullptr);
    EXPECT_EQ(sun.settings.material, 0u);
    unit->set_light_material(&sun, 0); // no material: only the settings
    // The create is the moon's first clone and the destroy is the sun's material going. The second
    // call with 0 had nothing left to drop and adds no line.
    EXPECT_EQ(kit.log.take(), (Calls{"create material", "destroy material"}));
    kit.world->destroy_unit(unit); // the moon's clone goes with it
    EXPECT_EQ(kit.log.take("destroy material"), Calls{"destroy material"});
}

// A material variation: every mesh clones its materials from the new resource, their twins are
// registered anew and the old ones destroyed.
TEST(UnitMaterialVariation, MeshesTakeTheirMaterialsFromTheNewResource) {
    test::WorldKit kit;
    ResourceType* type = kit.resources.manager().add_type(IdHash64("material").id);
    type->load = load_material_resource;
    type->unload = unload_material_resource;
    type->online = material_resource_online;
    // Both resources name their material "hull", as the mesh asks for it by that name. The shaders
    // differ, which shows the resource a clone came from.
    for (auto [name, shader] : {std::pair{"units/day", "lit"}, {"units/night", "dark"}}) {
        kit.resources.add(
            "material", name,
            data_writer::write_material(std::string("material hull shader=") + shader + "\n"));
        kit.resources.manager().online(IdHash64("material").id, IdHash64(name).id);
    }
    kit.add_unit("units/boat", "node root\ndefault_material units/day\n"
                               "mesh source=box:1,1,1 material=hull\n"
                               "mesh_template hull node=0 mesh=1 flags=1\n");
    Unit* unit = kit.spawn("units/boat");
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->mesh_list()[0]->materials.size(), 1u);
    // Kept as a number, because the old clone's twin is gone by the time the handles are compared.
    u32 old_handle = unit->mesh_list()[0]->materials[0]->link.handle;
    EXPECT_EQ(unit->mesh_list()[0]->materials[0]->shader, id32("lit"));
    kit.log.take();

    // Takes a resource that is already loaded and online; both were brought online in the loop
    // above.
    unit->set_material_variation(
        kit.resources.manager().find(IdHash64("material").id, IdHash64("units/night").id));
    Material* now = unit->mesh_list()[0]->materials[0];
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->shader, id32("dark"));
    EXPECT_NE(now->link.handle, 0xFFFFFFFFu);
    EXPECT_NE(now->link.handle, old_handle);
    EXPECT_EQ(kit.log.take(), (Calls{"create material", "destroy material"}));
}

} // namespace
} // namespace korvalin

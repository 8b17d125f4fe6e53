/*
 * Spawns units from short text descriptions in a WorldKit world, then checks the unit's own state,
 * the world's unit lists and the calls the kit logged. Tests on the SpawnedUnits fixture share one
 * registered two-node unit, while the others build a kit of their own. Reading the log with take()
 * also empties it, so a test drains it before the step whose calls it wants to compare. Membership
 * in the awake, physics and linked lists is held twice, in the world's array and in the position
 * each unit keeps, with -1 for not listed, and the two must agree.
 */
#include "world/unit.h"

#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "script/flow/flow_resource.h"
#include "script/unit_reference.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/statements.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cfloat>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// One record of every component kind, on two nodes.
const char* every_component = R"(node root
node arm parent=0 position=0.0,1.0,0.0
mesh vertices=0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0,0.0 stride=12 channel=0:2 indices=0,1,2 bounds=0.0,0.0,0.0,1.0,1.0,0.0,1.5
mesh_template body node=1 mesh=1 flags=2
terrain flags=3 bounds=-1.0,-1.0,0.0,1.0,1.0,2.0
camera eye node=1
light lamp node=0
lod far node=1 bounds=0.0,0.0,0.0,1.0,1.0,1.0,2.0
)";

// The arm's offset of 1 on y tells local from world positions: with the root at y 2 the arm is at
// world y 3 and local y 1.
const char* two_nodes = "node root\nnode arm parent=0 position=0.0,1.0,0.0\n";

struct SpawnedUnits : ::testing::Test {
    SpawnedUnits() {
        kit.add_unit("units/crate", two_nodes);
        // Drops what has been logged so far, so that a test's first take() shows only its own
        // calls.
        kit.log.take();
    }
    Unit* spawn() { return kit.spawn("units/crate"); }

    test::WorldKit kit;
    // Bound from kit.world, so it has to stay declared after kit: members are initialised in
    // declaration order.
    World& world = *kit.world;
};

TEST(Unit, SetupMakesNodesComponentsAndTwinsInOrderAndTeardownUndoesThem) {
    test::WorldKit kit;
    kit.add_unit("units/everything", every_component);
    kit.log.take();
    Unit* unit = kit.spawn("units/everything");
    ASSERT_NE(unit, nullptr);
    // The whole list is compared, so an extra call or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(kit.log.take(), (Calls{"create scene_graph", "create mesh", "create terrain",
                                     "create camera", "create light", "create lod_object"}));
    EXPECT_EQ(unit->handle_tag(), Unit::script_tag);
    EXPECT_EQ(unit->graph().node_count, 2u);
    EXPECT_EQ(unit->mesh_list().size(), 1u);
    EXPECT_EQ(unit->terrain_list().size(), 1u);
    EXPECT_EQ(unit->camera_list().size(), 1u);
    EXPECT_EQ(unit->light_list().size(), 1u);
    EXPECT_EQ(unit->lod_object_list().size(), 1u);
    // The handle has to resolve back to this very unit, since scripts and queued work may hold the
    // number instead of the pointer.
    EXPECT_EQ(UnitReference::unit(unit->reference_handle()), unit);
    EXPECT_EQ(kit.world->unit_count(), 1u);

    kit.world->destroy_unit(unit);
    // Teardown goes in the same order as setup, scene graph first, and not in reverse.
    EXPECT_EQ(kit.log.take(), (Calls{"destroy scene_graph", "destroy mesh", "destroy terrain",
                                     "destroy camera", "destroy light", "destroy lod_object"}));
    EXPECT_TRUE(kit.world->unit_list().empty());
}

// Only the template's flags matter here: flags=2 in every_component gives a "create mesh" call,
// while flags=4 gives none. The unit still lists the mesh, so the length of mesh_list() does not
// tell how many twins exist.
TEST(Unit, AMeshWithoutRenderFlagsHasNoTwin) {
    test::WorldKit kit;
    kit.add_unit("units/hidden", "node root\nmesh\nmesh_template body node=0 mesh=1 flags=4\n");
    kit.log.take();
    Unit* unit = kit.spawn("units/hidden");
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->mesh_list().size(), 1u);
    EXPECT_EQ(kit.log.take("create"), (Calls{"create scene_graph"}));
}

TEST(Unit, OrientationOverridesLaterEntryWinsAndAnUnknownNodeIsLogged) {
    test::WorldKit kit;
    kit.add_unit("units/crate", two_nodes);
    u32 arm = IdHash32("arm").id;
    // Entries apply in array order. The first and third both name the arm, so its x goes to 1 and
    // then 2 and its scale to 1 and then 3. The unknown name sits between them to show that a bad
    // entry is skipped without ending the pass.
    OrientationOverride overrides[3] = {
        {{1, 0, 0}, arm, {0, 0, 0, 1}, {1, 1, 1}, 0},
        {{0, 0, 0}, IdHash32("nope").id, {0, 0, 0, 1}, {1, 1, 1}, 0},
        {{2, 0, 0}, arm, {0, 0, 0, 1}, {3, 3, 3}, 0},
    };
    // Has to exist before the spawn, because the message is logged while the overrides are
    // applied.
    test::LogCapture log;
    u64 name = IdHash64("units/crate").id, material = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    Unit* unit = kit.world->spawn_unit(&name, &material, &pose, 3, overrides, false);
    ASSERT_NE(unit, nullptr);
    const NodeTransform& local = unit->graph().locals[1];
    EXPECT_EQ(local.position.x, 2.0f);
    EXPECT_EQ(local.scale.y, 3.0f);
    EXPECT_TRUE(log.contains("Could not apply orientation override for node \"" +
                             std::string(IdHash32::to_string(IdHash32("nope"))) + "\" in unit " +
                             IdHash64::to_string(IdHash64("units/crate")) + "."));
}

// The unit's flow starts as a copy of the resource's defaults, whose sub-flow blocks then name the
// unit's own instance data as their owner, not the resource's.
TEST(Unit, TheFlowInstanceIsACopyWhoseSubFlowsNameTheUnit) {
    test::WorldKit kit;
    ResourceType* flow = kit.resources.manager().add_type(IdHash64("flow").id);
    flow->load = load_flow_resource;
    flow->unload = unload_flow_resource;
    // The value 9 is looked for again at the end of the test, inside the unit's own instance
    // bytes.
    data_writer::FlowGraphBytes leaf = data_writer::flow_graph("node 1\nvariable x integer 9\n");
    kit.resources.add("flow", "leaf", leaf.data);
    data_writer::FlowGraphBytes graph = data_writer::flow_graph("node 1\nsubflow leaf\n");
    kit.add_unit("units/flowing", "node root\nflow_data " + data_writer::to_hex(graph.data) +
                                      "\nflow_instance " + data_writer::to_hex(graph.defaults) +
                                      "\n");
    // The unit's graph names leaf as a sub-flow, so leaf is added to the resources before this
    // call.
    online_unit_resource(nullptr, kit.resource("units/flowing"), &kit.resources.manager());

    Unit* unit = kit.spawn("units/flowing");
    ASSERT_NE(unit, nullptr);
    std::span<const u8> instance = unit->flow_instance();
    // The instance holds the graph's own defaults followed by one block for leaf, hence the sum of
    // both sizes. The leaf block therefore starts at offset graph.defaults.size().
    ASSERT_EQ(instance.size(), graph.defaults.size() + leaf.defaults.size());
    const u8* block = instance.data() + graph.defaults.size();
    u8* owner;
    // Copied out with memcpy because a byte span promises neither the alignment nor the type of a
    // pointer.
    std::memcpy(&owner, block + offsetof(FlowInstanceHeader, parent_instance), sizeof owner);
    EXPECT_EQ(owner, instance.data());
    u32 x;
    // The sub-flow's variables start right after its header, and x is the first one.
    std::memcpy(&x, block + sizeof(FlowInstanceHeader), sizeof x);
    EXPECT_EQ(x, 9u);
}

// A unit with bones gets a blender from the "bones" resource named like it, and a state machine
// only when its resource names one; both leave their world's sets with the unit.
TEST(Unit, BonesBringABlenderAndANamedStateMachine) {
    // The third case names a state machine but has no bones, and gets neither object: a machine
    // depends on the bones being there.
    const struct {
        const char* text;
        u32 blenders;
        u32 machines;
    } cases[] = {
        {"node root\nhas_bones\n", 1, 0},
        {"node root\nhas_bones\nstate_machine units/walk\n", 1, 1},
        {"node root\nstate_machine units/walk\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh kit for each case keeps the blender and machine counts from carrying over.
        test::WorldKit kit;
        World& world = *kit.world;
        kit.add_unit("units/walker", c.text);
        // Bones and state machine are registered in every case, so the unit's text alone decides
        // what gets made.
        kit.add_bones("units/walker", "bone root\n");
        kit.add_state_machine("units/walk", "layer\nstate idle\n");
        Unit* unit = kit.spawn("units/walker");
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(world.services().blender_set->blender_count(), c.blenders);
        EXPECT_EQ(world.services().state_machine_set->machine_count(), c.machines);
        EXPECT_EQ(unit->animation_blender() != nullptr, c.blenders == 1);
        EXPECT_EQ(unit->animation_state_machine() != nullptr, c.machines == 1);
        // A blender keeps the unit in the scene update.
        EXPECT_EQ((unit->activity_flags() & unit_needs_scene_update) != 0, c.blenders == 1);
        world.destroy_unit(unit);
        // Both sets must be empty again once the unit is gone, or they would keep entries for a
        // dead unit.
        EXPECT_EQ(world.services().blender_set->blender_count(), 0u);
        EXPECT_EQ(world.services().state_machine_set->machine_count(), 0u);
    }
}

TEST(Unit, BoxOfAUnitWithoutMeshesOrTerrainsIsEmpty) {
    test::WorldKit kit;
    kit.add_unit("units/crate", two_nodes);
    Unit* unit = kit.spawn("units/crate");
    ASSERT_NE(unit, nullptr);
    UnitBox box;
    unit->box(box);
    EXPECT_GT(box.min.x, box.max.x);
    // Empty is expressed as an inverted box, with min at FLT_MAX and max at -FLT_MAX. Growing such
    // a box by a point at z 5 gives min 5 and max 5 with no special case, but a reader must check
    // min against max before using it as a volume.
    EXPECT_EQ(box.min.z, FLT_MAX);
    EXPECT_EQ(box.max.z, -FLT_MAX);
}

TEST(Unit, LinkParentListsStayConsistent) {
    test::WorldKit kit;
    kit.add_unit("units/crate", two_nodes);
    Unit* parent = kit.spawn("units/crate");
    Unit* a = kit.spawn("units/crate");
    Unit* b = kit.spawn("units/crate");
    a->set_link_parent(parent);
    b->set_link_parent(parent);
    // Cleared before each later call, so the counts hold whether children() appends or replaces.
    Array<Unit*> children(default_allocator());
    parent->children(children);
    ASSERT_EQ(children.size(), 2u);
    // A new child goes to the front of the parent's list: a was linked first and b second, so they
    // come back as b, a.
    EXPECT_EQ(children[0], b);
    EXPECT_EQ(children[1], a);
    EXPECT_EQ(a->link_depth(), 1u);

    // The same parent again, or no parent for an unlinked unit, changes nothing.
    a->set_link_parent(parent);
    parent->set_link_parent(nullptr);
    children.clear();
    parent->children(children);
    EXPECT_EQ(children.size(), 2u);

    // Takes out the last entry of the list b, a; the entry before it must survive.
    a->set_link_parent(nullptr);
    children.clear();
    parent->children(children);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0], b);
    EXPECT_EQ(a->link_parent_unit(), nullptr);
}

TEST_F(SpawnedUnits, TheSpawnPoseMovesTheWholeGraph) {
    Matrix4x4 pose = Matrix4x4::identity();
    // Row 3 of the matrix holds the translation, as x, y, z in its first three columns.
    pose.m[3][0] = 1.0f;
    pose.m[3][1] = 2.0f;
    pose.m[3][2] = 3.0f;
    Unit* unit = kit.spawn("units/crate", pose);
    ASSERT_NE(unit, nullptr);
    const Matrix4x4* worlds = unit->graph().worlds;
    EXPECT_EQ(worlds[0].m[3][1], 2.0f);
    EXPECT_EQ(worlds[1].m[3][1], 3.0f); // the arm, one up the y axis from the root
    EXPECT_EQ(worlds[1].m[3][2], 3.0f);
    // The spawn pose is written into the root's local transform. The arm's local position stays at
    // 1 and only its world matrix moves.
    EXPECT_EQ(unit->graph().locals[0].position.z, 3.0f);
    EXPECT_EQ(unit->graph().locals[1].position.y, 1.0f);
}

TEST_F(SpawnedUnits, MaterialNameZeroTakesTheDefaultOnlyWhenItIsLoaded) {
    kit.add_unit("units/painted", "node root\ndefault_material units/paint\n");
    u64 name = IdHash64("units/painted").id, no_material = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    // The default material is named by the unit but not loaded yet. The spawn still succeeds and
    // leaves the variation null.
    Unit* bare = world.spawn_unit(&name, &no_material, &pose, 0, nullptr, true);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->material_variation(), nullptr);

    kit.resources.add("material", "units/paint", "p");
    // The same arguments as before; only the loaded material makes the difference. The default is
    // looked up at spawn time, not once for the resource.
    Unit* painted = world.spawn_unit(&name, &no_material, &pose, 0, nullptr, true);
    ASSERT_NE(painted, nullptr);
    EXPECT_EQ(painted->material_variation(),
              kit.resources.manager().find(IdHash64("material").id, IdHash64("units/paint").id));

    // A named material wins over the default.
    kit.resources.add("material", "units/other", "o");
    u64 other = IdHash64("units/other").id;
    Unit* named = world.spawn_unit(&name, &other, &pose, 0, nullptr, true);
    EXPECT_EQ(named->material_variation(),
              kit.resources.manager().find(IdHash64("material").id, other));
}

TEST_F(SpawnedUnits, ANameWithNeitherResourceNorDefaultGivesNoUnit) {
    test::LogCapture log;
    // A failed spawn returns null, so callers must check the result, and it leaves no partial
    // entry in the unit list.
    EXPECT_EQ(kit.spawn("units/absent"), nullptr);
    EXPECT_TRUE(log.contains("Cannot spawn unit"));
    EXPECT_TRUE(world.unit_list().empty());
}

TEST_F(SpawnedUnits, WakingAnAwakeUnitMovesItsFrameButNotTheList) {
    Unit* unit = spawn();
    world.set_current_frame(10);
    // The result is the current frame plus the given count, here 10 + 5 = 15. The next call gives
    // 10 + 2 = 12, so the latest call wins even when it shortens the wait.
    EXPECT_EQ(world.wake_unit(unit, 5), 15u);
    EXPECT_EQ(world.wake_unit(unit, 2), 12u);
    EXPECT_EQ(unit->awake_until_frame(), 12u);
    EXPECT_EQ(world.awake_unit_list().size(), 1u);
    EXPECT_EQ(unit->list_positions().awake, 0);
    EXPECT_TRUE(unit->activity_flags() & unit_needs_scene_update);
    // No update runs between setting the frame and reading the flag. Frame 13 lies past 12, so the
    // flag follows from comparing the two frames and needs no step to clear it.
    world.set_current_frame(13);
    EXPECT_FALSE(unit->activity_flags() & unit_needs_scene_update);
}

// Two removal schemes are checked side by side. The awake and physics lists fill a hole with their
// last entry, which is quick but reorders them, and the moved unit's stored position must be
// updated too. The world's unit list closes the gap instead and keeps spawn order. After units[0]
// goes, the awake list reads 2, 1 and the unit list 1, 2.
TEST_F(SpawnedUnits, DestroyingSwapsTheLastAwakeUnitIntoTheHole) {
    Unit* units[4] = {spawn(), spawn(), spawn(), spawn()};
    for (Unit* unit : units) {
        world.wake_unit(unit, 1);
        // Units join both lists in the same order, so each has the same position in both.
        world.add_physics_active_unit(unit);
    }
    // The last one: nothing moves.
    world.destroy_unit(units[3]);
    ASSERT_EQ(world.awake_unit_list().size(), 3u);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(units[i]->list_positions().awake, i32(i));
    // One in the middle: the last takes its place and its position.
    world.destroy_unit(units[0]);
    ASSERT_EQ(world.awake_unit_list().size(), 2u);
    EXPECT_EQ(world.awake_unit_list()[0], units[2]);
    EXPECT_EQ(units[2]->list_positions().awake, 0);
    EXPECT_EQ(units[2]->list_positions().physics_active, 0);
    EXPECT_EQ(world.physics_active_unit_list()[0], units[2]);
    EXPECT_EQ(units[1]->list_positions().awake, 1);
    // The spawn order of the others is kept.
    EXPECT_EQ(world.unit_list()[0], units[1]);
    EXPECT_EQ(world.unit_list()[1], units[2]);
}

TEST_F(SpawnedUnits, LinkingKeepsOneEntryAndRefusesCycles) {
    Unit* parent = spawn();
    Unit* child = spawn();
    Unit* grandchild = spawn();
    world.link_unit(child, 0, parent, 1);
    // Linking again under another parent node rewrites the existing link: the parent node changes
    // from 1 to 0 and the linked list keeps its single entry.
    world.link_unit(child, 0, parent, 0);
    EXPECT_EQ(world.linked_unit_count(), 1u);
    EXPECT_EQ(child->graph().links[0].kind, node_linked_child);
    EXPECT_EQ(child->graph().links[0].parent, 0);
    // The child points straight at the parent's world matrices and has no copy, so this pointer is
    // valid only as long as the parent's graph is.
    EXPECT_EQ(child->graph().parent_worlds, parent->graph().worlds);
    EXPECT_EQ(child->link_parent_unit(), parent);
    EXPECT_EQ(child->graph().dirty[0] & 1, 1);
    EXPECT_EQ(child->graph().dirty[127], 1);
    world.link_unit(grandchild, 1, child, 1);
    // Depth counts the links up to the top: parent 0, child 1, grandchild 2.
    EXPECT_EQ(grandchild->link_depth(), 2u);

    test::LogCapture log;
    // Either link would close a loop through grandchild. A refusal must leave the old state alone:
    // parent stays without a parent, and child stays under parent.
    for (Unit* below : {parent, child}) {
        world.link_unit(below, 0, grandchild, 0);
        EXPECT_EQ(below->link_parent_unit(), below == parent ? nullptr : parent);
    }
    // A unit linked to itself is the shortest cycle.
    world.link_unit(parent, 0, parent, 0);
    EXPECT_EQ(parent->link_parent_unit(), nullptr);
    // One line for each refusal, two from the loop and one from the self-link. The linked count
    // stays at 2, for child and grandchild.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(world.linked_unit_count(), 2u);

    // A node the unit lacks is refused too.
    world.link_unit(parent, 0, grandchild, 7);
    EXPECT_EQ(parent->link_parent_unit(), nullptr);
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(SpawnedUnits, UnlinkingAnUnlinkedUnitStillClearsItsLink) {
    Unit* parent = spawn();
    Unit* child = spawn();
    // Unlinking without a link must not disturb the position, which stays at -1.
    world.unlink_unit(child);
    EXPECT_EQ(child->list_positions().linked, -1);
    world.link_unit(child, 0, parent, 0);
    world.unlink_unit(child);
    // A real unlink has to clear the child's parent, its position, the world's list and the
    // parent's list of children.
    EXPECT_EQ(child->link_parent_unit(), nullptr);
    EXPECT_EQ(child->list_positions().linked, -1);
    EXPECT_TRUE(world.linked_unit_list().empty());
    Array<Unit*> children(default_allocator());
    parent->children(children);
    EXPECT_TRUE(children.empty());
}

// Destroying a parent clears its children's parent pointers at once but leaves them in the linked
// list. Code that walks that list can therefore meet a unit whose link_parent_unit() is null.
TEST_F(SpawnedUnits, ADestroyedParentLeavesItsChildrenUnlinked) {
    Unit* parent = spawn();
    Unit* a = spawn();
    Unit* b = spawn();
    world.link_unit(a, 0, parent, 0);
    world.link_unit(b, 0, parent, 1);
    world.destroy_unit(parent);
    for (Unit* child : {a, b}) {
        EXPECT_EQ(child->link_parent_unit(), nullptr);
    }
    // Still listed as linked until the scene step's orphan pass.
    EXPECT_EQ(world.linked_unit_count(), 2u);
}

TEST_F(SpawnedUnits, RemovedUnitsStayInMemoryUntilFreed) {
    Unit* kept = spawn();
    Unit* removed = spawn();
    world.wake_unit(removed, 1);
    // Read before the removal, so that the old number can be tried afterwards.
    u32 reference = removed->reference_handle();
    // First half of a two-step destruction: the unit leaves the lists and its reference and tag
    // stop working, but its memory and its twins remain.
    EXPECT_TRUE(world.remove_unit_from_lists(removed));
    EXPECT_EQ(UnitReference::unit(reference), nullptr);
    EXPECT_EQ(removed->handle_tag(), 0u);
    EXPECT_EQ(removed->list_positions().awake, -1);
    EXPECT_EQ(world.unit_count(), 1u);
    EXPECT_EQ(world.unit_list()[0], kept);
    Calls calls = kit.log.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Unit::trigger_unit_despawning"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy scene_graph"), 0);
    // Second half: only now are the twins destroyed, and the pointer must not be used after this.
    world.free_unit(removed);
    EXPECT_EQ(kit.log.take("destroy"), (Calls{"destroy scene_graph"}));
    // Null is accepted here.
    world.free_unit(nullptr);
}

TEST_F(SpawnedUnits, AKilledUnitRevivesWithANewReference) {
    Unit* unit = spawn();
    u32 old_reference = unit->reference_handle();
    world.remove_unit_from_lists(unit);
    // Drains the first spawn's creations, so that the last check sees only what the revival makes.
    kit.log.take();
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][2] = 4.0f;
    // Puts the same object back with a new pose, which replaces the root's local transform and
    // reaches the arm: its world z becomes 4.
    world.add_unit(unit, &pose);
    // The reference must change although the address is the same; otherwise holders of the old
    // number would reach the revived unit.
    EXPECT_NE(unit->reference_handle(), old_reference);
    EXPECT_EQ(UnitReference::unit(unit->reference_handle()), unit);
    EXPECT_EQ(UnitReference::unit(old_reference), nullptr);
    EXPECT_EQ(unit->handle_tag(), Unit::script_tag);
    EXPECT_EQ(unit->list_positions().awake, 0);
    EXPECT_EQ(world.unit_count(), 1u);
    EXPECT_EQ(unit->graph().worlds[1].m[3][2], 4.0f);
    EXPECT_EQ(unit->graph().locals[0].position.z, 4.0f);
    EXPECT_EQ(unit->graph().dirty[127], 0xFF);
    // Its twins were kept: none is made again.
    EXPECT_EQ(kit.log.take("create"), Calls{});
}

} // namespace
} // namespace korvalin

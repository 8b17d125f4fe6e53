#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "animation/bone_node_mapping.h"
#include "animation/pose_constraint.h"
#include "animation/state_machine_resource.h"
#include "foundation/io/input_archive.h"
#include "tests/animation/scene_graph_fixture.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/state_machine_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalin {
namespace {

using test::Node;
using test::Skeleton;
using test::TestGraph;

// root (node 0) carries hip 1 unit up, the hand 1 unit above the hip; the bones list a bone the
// graph lacks and name the hip twice.
const std::vector<Node> body{
    {"root", -1, {0, 0, 0}}, {"hip", 0, {0, 1, 0}}, {"hand", 1, {0, 1, 0}}};

TEST(BoneNodeMapping, BonesFindTheFirstNodeOfTheirName) {
    TestGraph graph(body);
    Skeleton skeleton("bone root\nbone hip\nbone tail\nbone hand\nbone hip\n");
    test::TestAllocator allocator;
    BoneNodeMapping* mapping = make_bone_node_mapping(allocator, graph.poses, skeleton.resource());
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->bone_count, 5u);
    const u32 expected_nodes[] = {0, 1, no_node, 2, 1};
    for (u32 bone = 0; bone < 5; ++bone)
        EXPECT_EQ(mapping->bone_to_node[bone], expected_nodes[bone]) << bone;
    // The later of two bones of one name is the one the node maps back to.
    EXPECT_EQ(mapping->node_to_bone[0], 0u);
    EXPECT_EQ(mapping->node_to_bone[1], 4u);
    EXPECT_EQ(mapping->node_to_bone[2], 3u);
    destroy_bone_node_mapping(mapping);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// A machine over the body with a constraint table, and a pose B of it to constrain.
struct ConstraintKit {
    explicit ConstraintKit(const std::string& text)
        : graph(body), skeleton("bone root\nbone hip\nbone hand\nbone tail\n"),
          bytes(data_writer::write_state_machine("bone root\nbone hip\nbone hand\nbone tail\n" +
                                                 text)) {
        InputArchive archive = test::memory_archive(bytes, allocator);
        u64 name = 1;
        resource = static_cast<StateMachineResource*>(
            StateMachineResource::load(nullptr, &name, archive, allocator, nullptr, nullptr));
        EXPECT_NE(resource, nullptr);
        // The root stands at the origin: the targets start where the resource puts them.
        machine = std::make_unique<AnimationStateMachine>(AnimationStateMachineContext{},
                                                          resource, nullptr, 0, &graph.poses,
                                                          &skeleton.resource());
        mapping = make_bone_node_mapping(allocator, graph.poses, skeleton.resource());
        // Pose B: the graph's own locals.
        for (u32 i = 0; i < 4; ++i) {
            pose.rotations[i] = {0, 0, 0, 1};
            pose.positions[i] = i < 3 ? graph.locals[i].position : Vector3{0, 0, 0};
        }
    }
    ~ConstraintKit() {
        destroy_bone_node_mapping(mapping);
        machine.reset();
        StateMachineResource::unload(nullptr, resource, allocator, nullptr);
        EXPECT_EQ(allocator.live_blocks, 0u);
    }

    PoseConstraint constraint(u32 index) {
        return make_pose_constraint(resource->constraint_table, index, mapping, machine.get());
    }
    PoseView view() { return {4, pose.rotations, pose.positions}; }

    test::TestAllocator allocator;
    TestGraph graph;
    Skeleton skeleton;
    std::string bytes;
    StateMachineResource* resource = nullptr;
    std::unique_ptr<AnimationStateMachine> machine;
    BoneNodeMapping* mapping = nullptr;
    struct {
        Quaternion rotations[4];
        Vector3 positions[4];
    } pose;
};

void expect_near(const Vector3& a, const Vector3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

// The target stands at (2, 2, 0); the hand's world position starts at (0, 2, 0).
TEST(PoseConstraint, APositionConstraintPullsWeightedBonesTowardItsTarget) {
    struct Case {
        const char* what;
        const char* weights;
        f32 weight;
        Vector3 hip; // local positions afterwards
        Vector3 hand;
    } cases[] = {
        {"hand at weight 1", "hand=1", 1.0f, {0, 1, 0}, {2, 1, 0}},
        {"hand at layer weight 0.5", "hand=1", 0.5f, {0, 1, 0}, {1, 1, 0}},
        {"hand at bone weight 0.5", "hand=0.5", 1.0f, {0, 1, 0}, {1, 1, 0}},
        {"bone weight 0 leaves it", "hand=0", 1.0f, {0, 1, 0}, {0, 1, 0}},
        {"layer weight 0 leaves it", "hand=1", 0.0f, {0, 1, 0}, {0, 1, 0}},
        // The hip moves; the hand, not moved itself, keeps its world position under it.
        {"hip moves under a still hand", "hip=1", 1.0f, {2, 2, 0}, {-2, 0, 0}},
    };
    for (const Case& c : cases) {
        ConstraintKit kit(std::string("weights w ") + c.weights +
                          "\ntarget t 2 2 0\nconstraint p position weights=w target=t\n");
        PoseConstraint constraint = kit.constraint(0);
        ASSERT_EQ(constraint.function, &apply_position_constraint) << c.what;
        PoseView b = kit.view();
        constraint.function(constraint.words, b, b, c.weight);
        expect_near(b.positions[1], c.hip, c.what);
        expect_near(b.positions[2], c.hand, c.what);
        expect_near(b.positions[0], {0, 0, 0}, c.what);
        // The unit's own graph is not written: the constraint solves on its working copy.
        EXPECT_EQ(kit.graph.poses.dirty[changed_mask_any_byte], 0) << c.what;
    }
}

TEST(PoseConstraint, AnAimConstraintTurnsBonesFromTheReferenceTowardTheTarget) {
    // The hip looks along +Y at the hand (the reference); the target lies along +X from it.
    ConstraintKit kit("weights w hip=1\ntarget t 1 1 0\n"
                      "constraint a aim weights=w target=t reference=hand\n");
    PoseConstraint constraint = kit.constraint(0);
    ASSERT_EQ(constraint.function, &apply_aim_constraint);
    PoseView b = kit.view();
    constraint.function(constraint.words, b, b, 1.0f);
    Matrix3x3 turned = Matrix3x3::from_quaternion(b.rotations[1]);
    EXPECT_NEAR(turned.m[1][0], 1.0f, 1e-5f); // the hip's +Y now points along +X
    EXPECT_NEAR(turned.m[1][1], 0.0f, 1e-5f);
    EXPECT_NEAR(turned.m[2][2], 1.0f, 1e-5f); // its +Z stays up
    expect_near(b.positions[1], {0, 1, 0}, "positions are not changed");
    EXPECT_EQ(b.rotations[2].w, 1.0f); // weight 0: skipped
}

TEST(PoseConstraint, AnAimFromABoneOnTheReferencePointStopsBeforeChangingAny) {
    // The hip is the first weighted bone and the reference itself.
    ConstraintKit kit("weights w hip=1 hand=1\ntarget t 1 1 0\n"
                      "constraint a aim weights=w target=t reference=hip\n");
    PoseConstraint constraint = kit.constraint(0);
    PoseView b = kit.view();
    constraint.function(constraint.words, b, b, 1.0f);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(b.rotations[i].w, 1.0f) << i;
}

// What a unit cannot bear gives a constraint without a function, and the blender never attaches
// one: another kind, a reference bone without a node, a weight table shorter than the bones.
TEST(PoseConstraint, ConstraintsThatCannotRunAreNeverAttached) {
    ConstraintKit kit("weights w hip=1\ntarget t 1 1 0\n"
                      "constraint p position weights=w target=t\n"
                      "constraint a aim weights=w target=t reference=tail\n");
    EXPECT_NE(kit.constraint(0).function, nullptr);
    EXPECT_EQ(kit.constraint(2).function, nullptr); // past the table
    // A reference bone without a node is left to run time: it is skipped there.
    PoseConstraint aim = kit.constraint(1);
    ASSERT_NE(aim.function, nullptr);
    PoseView b = kit.view();
    aim.function(aim.words, b, b, 1.0f);
    EXPECT_EQ(b.rotations[1].w, 1.0f);

    u32 offset;
    std::memcpy(&offset, kit.resource->constraint_table.data() + 4, 4);
    u32 kind = 2;
    std::memcpy(kit.resource->constraint_table.data() + offset, &kind, 4);
    PoseConstraint other = kit.constraint(0);
    EXPECT_EQ(other.function, nullptr);

    kind = 0;
    std::memcpy(kit.resource->constraint_table.data() + offset, &kind, 4);
    kit.resource->weight_tables[0].resize(2);
    EXPECT_EQ(kit.constraint(0).function, nullptr);

    test::Skeleton bones("bone root\nbone hip\n");
    AnimationBlender blender(nullptr, &bones.resource(), 0, 0);
    Quaternion r[2] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    Vector3 p[2] = {};
    u32 handle = blender.set_pose({2, r, p}, 0, 0.0f, nullptr, 0);
    blender.add_constraint(handle, other);
    EXPECT_EQ(blender.find_source(handle)->constraint_count, 0u);
    // A fifth is dropped.
    for (int i = 0; i < 6; ++i)
        blender.add_constraint(handle, aim);
    EXPECT_EQ(blender.find_source(handle)->constraint_count, 4u);
}

} // namespace
} // namespace korvalin

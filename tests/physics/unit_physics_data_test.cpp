/*
 * Checks the reading of a unit's physics block, using blocks that the data writer makes from the
 * text in door. One test overwrites a single 32-bit word in a copy of the block and expects
 * check_unit_physics_data to refuse it; the other reads the intact block through the accessors,
 * within their counts and past them. The offsets of the damaged fields come from the block's own
 * footer, so the check has to accept the intact block before they mean anything.
 */
#include "foundation/text/id_hash.h"
#include "physics/unit_physics_data.h"
#include "tests/physics/physics_fixture.h"
#include "tools/data_writer/unit_physics_writer.h"

#include <cstring>

namespace korvalin::test {
namespace {

u32 id(const char* name) {
    return IdHash32(name).id;
}

// Shared part: the material, the hull. Per-unit part: the door (0), its two shapes (1, 2) and the
// joint (3); the door's joint list names joint 0.
const char* door = "physics_material wood override=stone\n"
                   "physics_mesh hull kind=convex box=0.25,0.25,0.25\n"
                   "physics_actor door position=0,0,1 velocity=1,2,3 events=1,2,3,4,5,6\n"
                   "physics_shape convex mesh=hull override=sensor\n"
                   "physics_shape box size=0.5,0.5,0.5\n"
                   "physics_joint hinge actors=door anchor=0,0,2\n"
                   "physics_reference 0,0,4\n";

// The view borrows the string's bytes and must not outlive it. A view of a temporary string is
// good only until the end of the full expression.
UnitPhysicsData view(const std::string& block) {
    return {reinterpret_cast<const u8*>(block.data()), u32(block.size())};
}

UnitPhysicsFooter footer_of(const std::string& block) {
    // Filled from an intact block; the result of the call is not looked at, so this is no way to
    // test a damaged footer.
    UnitPhysicsFooter footer;
    unit_physics_footer(view(block), footer);
    return footer;
}

void put_word(std::string& block, u64 at, u32 value) {
    // Copied bytewise, as the offset need not be aligned for a u32. The four bytes from at must
    // lie inside the block.
    std::memcpy(&block[at], &value, 4);
}

// The check reads collections, whose memory comes through the SDK's foundation.
using UnitPhysicsDataCheck = PhysicsWorldTest;

TEST_F(UnitPhysicsDataCheck, EveryDamagedFieldIsRefused) {
    const std::string block = data_writer::unit_physics_data(door);
    ASSERT_TRUE(check_unit_physics_data(view(block)));
    // No block at all passes, being a unit without physics data, while a hundred zero bytes are a
    // block and do not pass.
    EXPECT_TRUE(check_unit_physics_data({nullptr, 0}));
    EXPECT_FALSE(check_unit_physics_data(view(std::string(100, '\0'))));

    const UnitPhysicsFooter f = footer_of(block);
    const u64 end = block.size();
    const u32 past = u32(end);
    u32 joint_list;
    // The word 40 bytes into the actor record is itself an offset from the start of the block, to
    // the door's list of joint indices. It is read here so that one case can damage the list's
    // first entry.
    std::memcpy(&joint_list, &block[f.actor_offset + 40], 4);
    struct Case {
        const char* what;
        u64 at;
        u32 value;
    };
    // Positions written as end minus something lie in the footer, the others in the records it
    // points to. Values are chosen to be wrong for this block only: joint index 1 is past the end
    // because there is one joint, 0, and object 1 is a shape, so an actor record may not name it.
    const Case cases[] = {
        {"shared part past the end", end - 120, past},
        {"shared part too long", end - 116, f.shared_size + 200},
        {"per-unit part too long", end - 44, 0xffffffff},
        {"per-unit part cut short", end - 44, f.unit_size - 4},
        {"actor records past the end", end - 36, 1000},
        {"joint records past the end", end - 28, 1000},
        {"shape table past the end", end - 20, 1000},
        {"shape overrides past the end", end - 12, 1000},
        {"material overrides past the end", end - 4, 1000},
        {"an actor record naming a shape", f.actor_offset, 1},
        {"a joint list past the end", f.actor_offset + 40, past},
        {"a joint index past the joints", joint_list, 1},
        {"a joint record naming an actor", f.joint_offset + 64, 0},
        {"a shape table out of order", f.shape_table_offset + 4, 1},
        {"a shape override naming an actor", f.shape_override_offset, 0},
        {"a material override naming the mesh", f.material_override_offset, 1},
        {"a per-unit part that is no collection", f.unit_offset, 0},
        {"a shared part that is no collection", f.shared_offset, 0},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the one damaged word is the only reason for a
        // refusal.
        std::string damaged = block;
        put_word(damaged, c.at, c.value);
        EXPECT_FALSE(check_unit_physics_data(view(damaged))) << c.what;
    }
}

TEST_F(UnitPhysicsDataCheck, AccessorsReadTheRecordsAndAnswerNonePastTheirCounts) {
    const std::string block = data_writer::unit_physics_data(door);
    UnitPhysicsData data = view(block);
    EXPECT_EQ(unit_physics_actor_count(data), 1u);
    EXPECT_EQ(find_actor_index(data, id("door")), 0);
    EXPECT_EQ(find_actor_index(data, id("window")), -1);
    EXPECT_EQ(unit_physics_actor_name(data, 0), id("door"));
    EXPECT_EQ(unit_physics_actor_node(data, 0), id("door"));
    EXPECT_TRUE(unit_physics_creates_actor(data, 0));
    EXPECT_EQ(unit_physics_actor_velocity(data, 0).z, 3.0f);
    i32 events[6];
    unit_physics_actor_events(data, 0, events);
    EXPECT_EQ(events[5], 6);
    EXPECT_EQ(unit_physics_joint_count(data, 0), 1u);
    EXPECT_EQ(unit_physics_joint_index(data, 0, 0), 0);
    UnitPhysicsJointRecord joint;
    ASSERT_TRUE(unit_physics_joint(data, 0, joint));
    EXPECT_EQ(joint.collection_index, 3u);
    // Translations sit in row 3, so the anchor 0,0,2 shows up as m[3][2] = 2.
    EXPECT_EQ(joint.frame.m[3][2], 2.0f);
    EXPECT_EQ(unit_physics_reference_matrix(data).m[3][2], 4.0f);
    EXPECT_EQ(unit_physics_material_overrides(data).count, 1u);
    // The override names its shape by index in the per-unit part: 1 is the convex shape, the one
    // with override=sensor.
    EXPECT_EQ(unit_physics_shape_overrides(data)[0].object_index, 1u);

    // From here on the indices are past the counts. Names answer 0, velocities zero, and events
    // and joint indices -1, since 0 is a valid joint index.
    EXPECT_EQ(unit_physics_actor_name(data, 1), 0u);
    EXPECT_EQ(unit_physics_actor_node(data, 7), 0u);
    EXPECT_FALSE(unit_physics_creates_actor(data, 1));
    EXPECT_EQ(unit_physics_actor_velocity(data, 1).x, 0.0f);
    EXPECT_EQ(unit_physics_actor_angular_velocity(data, 1).x, 0.0f);
    // The array still holds the door's events, so a -1 proves that the call writes its answer even
    // for an actor that is not there.
    unit_physics_actor_events(data, 1, events);
    EXPECT_EQ(events[0], -1);
    EXPECT_EQ(unit_physics_joint_count(data, 1), 0u);
    EXPECT_EQ(unit_physics_joint_index(data, 0, 1), -1);
    // A marker value: a refused call must leave the caller's record as it was.
    joint.collection_index = 77;
    EXPECT_FALSE(unit_physics_joint(data, 1, joint));
    EXPECT_EQ(joint.collection_index, 77u);
    // No block at all reads as no data.
    EXPECT_EQ(unit_physics_actor_count({nullptr, 0}), 0u);
    // Without a block the matrix has a 1 in its last corner, as the identity has, and is not all
    // zero.
    EXPECT_EQ(unit_physics_reference_matrix({nullptr, 0}).m[3][3], 1.0f);
}

} // namespace
} // namespace korvalin::test

/*
 * Builds a unit physics block by hand and checks the four answers ShapeTemplateFlags gives about a
 * shape: trigger, collides, queryable and contact response. Templates are written from text,
 * loaded and made global, while the block supplies each shape's own word and any override that
 * names a template by id. The queries run with the properties set, then with none, then on a block
 * whose footer has been altered. The global has to be set before the first queries and cleared
 * before the properties are unloaded.
 */
#include "physics/physics_properties.h"
#include "physics/shape_flag_source.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/physics_properties_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

using data_writer::id32_of;

// A unit physics block of only the two tables that shape flags read, and the footer.
std::string unit_physics(const std::vector<UnitPhysicsShapeRecord>& shapes,
                         const std::vector<UnitPhysicsOverride>& overrides) {
    // Each offset is the block's size just before its table is appended, so the order of these
    // steps matters. The footer goes last because its fields are complete only then.
    std::string block;
    auto append = [&](const void* bytes, size_t size) {
        block.append(static_cast<const char*>(bytes), size);
    };
    UnitPhysicsFooter footer{};
    footer.shape_table_offset = u32(block.size());
    footer.shape_table_count = u32(shapes.size());
    append(shapes.data(), shapes.size() * sizeof(UnitPhysicsShapeRecord));
    footer.shape_override_offset = u32(block.size());
    footer.shape_override_count = u32(overrides.size());
    append(overrides.data(), overrides.size() * sizeof(UnitPhysicsOverride));
    append(&footer, sizeof footer);
    return block;
}

TEST(ShapeTemplateFlags, ARecordAnswersByItsWordOrByTheTemplateItsOverrideNames) {
    TestAllocator allocator;
    std::string properties_data = data_writer::write_physics_properties(
        "shape_template sensor trigger no_scene_queries no_contact_response\n");
    InputArchive archive = memory_archive(properties_data, allocator);
    u64 name = 1;
    auto* properties = static_cast<PhysicsProperties*>(
        load_physics_properties_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
    ASSERT_NE(properties, nullptr);

    constexpr u32 collides = unit_shape_collides, queryable = unit_shape_queryable;
    std::string block = unit_physics({{0, 0, 10, collides | queryable},
                                      {1, 0, 20, unit_shape_trigger},
                                      {1, 1, 21, collides},
                                      {1, 2, 22, collides | queryable},
                                      {1, 3, 23, 0}},
                                     {{21, id32_of("sensor")}, {22, 0}, {23, id32_of("unknown")}});
    UnitPhysicsData data{reinterpret_cast<const u8*>(block.data()), u32(block.size())};
    struct Case {
        u32 actor, shape;
        bool trigger, collides, queryable, response;
    };
    // Shape 3 has the word 0, which would make it not collide; the expected true shows that an
    // override with a nonzero id replaces the word even when no template has that id.
    const Case cases[] = {
        {0, 0, false, true, true, true},  // the default word
        {1, 0, true, false, false, true}, // the default word: a trigger
        {1, 1, true, true, false, false}, // the sensor template: flag 1 clear, so it collides
        {1, 2, false, true, true, true},  // an override of id 0: the default word
        {1, 3, false, true, true, true},  // a template the properties lack: the default one
        {1, 7, false, true, true, true},  // no record: a plain solid shape
    };
    set_global_physics_properties(properties);
    for (const Case& c : cases) {
        ShapeTemplateFlags flags(data, c.actor);
        EXPECT_EQ(flags.is_trigger(c.shape), c.trigger) << c.actor << "/" << c.shape;
        EXPECT_EQ(flags.collides(c.shape), c.collides) << c.actor << "/" << c.shape;
        EXPECT_EQ(flags.is_queryable(c.shape), c.queryable) << c.actor << "/" << c.shape;
        EXPECT_EQ(flags.has_contact_response(c.shape), c.response) << c.actor << "/" << c.shape;
    }
    // Cleared before the unload, or the global would go on pointing at released properties.
    set_global_physics_properties(nullptr);
    ShapeTemplateFlags without(data, 1);
    // Shape 1 answered false under the sensor template, so true here cannot come from that
    // template.
    EXPECT_TRUE(without.has_contact_response(1)) << "no properties: the default template";
    unload_physics_properties_resource(nullptr, properties, allocator, nullptr);

    // A table the footer makes run past the block's end reads as no table.
    std::string damaged = block;
    u32 huge = 0x10000000;
    std::memcpy(damaged.data() + damaged.size() - 20, &huge, 4);
    UnitPhysicsData cut{reinterpret_cast<const u8*>(damaged.data()), u32(damaged.size())};
    EXPECT_EQ(unit_physics_shape_table(cut).count, 0u);
    // In the intact block this shape's word makes it a trigger that does not collide, so true
    // shows that the word is no longer read.
    EXPECT_TRUE(ShapeTemplateFlags(cut, 1).collides(0)) << "answers as a shape without a record";
}

} // namespace
} // namespace korvalin::test

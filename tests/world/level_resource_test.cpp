/*
 * Levels are written from text by the data writer, loaded through load_level_resource by
 * LoadedLevel, and read back through LevelResource or as raw words of the written bytes. One text
 * that fills every table serves three tests: it is read back, damaged one field at a time to see
 * the load refused, and loaded with an allocator that runs out. Smaller texts cover absent parts,
 * record strides, entry sizes and the physics meshes made on bring-in. The offsets and strides
 * used here are the written format, so a change to the format has to be made here too.
 */
#include "tests/support/name_ids.h"
#include "tests/support/shader_fixture.h"
#include "world/level_resource.h"

#include "world/story_curve.h"

#include "tests/support/log_capture.h"
#include "tests/world/level_fixture.h"
#include "tests/world/recording_physics_sdk.h"
#include "world/unit.h"
#include "world/unit_resource.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvalin::level_resource_test {
namespace {

using test::LoadedLevel;
using test::set_word;
using test::word_at;
using namespace data_writer;

using test::id32;
using test::id64;

// Two sound-scape sources of 108 bytes, the second starting 0x11 0x22 0x33 0x44.
std::string two_scape_sources() {
    // Two hex digits make one byte. The leading 02000000 is the count, low byte first; 216 zeros
    // are one whole source, and 8 + 208 digits make the other. The marker lets a test tell the
    // second source from the first, which is all zero.
    return "02000000" + std::string(216, '0') + "11223344" + std::string(208, '0');
}

// One record in every table.
const std::string every_table = R"(
word0 77
background 1
object_set walls
object_set roofs
unit 11 units/crate material=materials/wood position=1,2,3 rotation=0,0,1,0 scale=2,2,2 sets=walls,roofs
override lid position=0,0,1 rotation=0,1,0,0 scale=1,1,3
unit_data health float 12.5
unit_data loot.kind string gold
unit 12 units/barrel
unit 13 units/hill sets=roofs
data title string Yard
data flags.open bool true
data -
light 0 lamp color=1,0.5,0.25 intensity=3 type=1 material=glow
box wall position=4,5,6 half=1,2,3 node=1 actor=static shape=wall sets=walls
link 1 0
effect fx/smoke position=7,8,9 start sets=roofs
effect fx/steam
spline path points=0,0,0,1,0,0,1,1,0
spline loop points=5,5,5
volume spawn position=10,0,0 min=0,0,5 max=4,4,7 polygon=0,0,4,0,4,4,0,4 triangle=1:0,1,2 triangle=3:0,2,3
volume spawn min=-1,-1,-1 max=1,1,1 polygon=-1,-1,1,-1,0,1 triangle=1:0,1,2
volume exit min=0,0,0 max=1,1,1 polygon=0,0,1,0,0,1 triangle=2:0,1,2
nested 5 levels/attic position=0,0,10
sound_scape )" + two_scape_sources() +
                                R"(
sound_scape_sets 1 walls
scatter 0a0b0c0d
navigation
vertex -1,1,2
end
story intro start=0 end=2
node_channel 0 0 1 keys=0:0,2:4
event_track 3 0.5,1.5
story outro
prototype
node root
node corner parent=0 position=1,0,0
mesh
end
volume_geometry
node root
end
volume_geometry
node root
node second parent=0
end
flow
event go 0
node event words=state list=1
node nothing
variable speed number 4
end
)";

// Records are addressed by their place in the text: unit 0 is the crate, 1 the barrel and 2 the
// hill, while 11 to 13 are the ids stored in them. The level pointer is the start of the loaded
// block, so positions in the block can be compared with offsets counted from it.
TEST(LevelResource, EveryTableReadsBackInPlace) {
    LoadedLevel loaded(every_table);
    ASSERT_NE(loaded.level, nullptr);
    const LevelResource& level = *loaded.level;
    const u8* block = reinterpret_cast<const u8*>(&level);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(level.size(), loaded.bytes.size());
    EXPECT_EQ(level.word(0), 77u);

    ASSERT_EQ(level.unit_count(), 3u);
    EXPECT_EQ(level.background_unit_count(), 1u);
    const LevelUnitRecord& crate = level.unit(0);
    EXPECT_EQ(crate.id, 11u);
    EXPECT_EQ(crate.unit, id64("units/crate"));
    EXPECT_EQ(crate.material, id64("materials/wood"));
    EXPECT_EQ(crate.position.z, 3.0f);
    EXPECT_EQ(crate.rotation.z, 1.0f);
    EXPECT_EQ(crate.scale.y, 2.0f);
    ASSERT_EQ(crate.override_count, 1u);
    const OrientationOverride& lid = level.orientation_overrides(0)[0];
    EXPECT_EQ(lid.node_name, id32("lid"));
    EXPECT_EQ(lid.position.z, 1.0f);
    EXPECT_EQ(lid.rotation.y, 1.0f);
    EXPECT_EQ(lid.scale.z, 3.0f);
    EXPECT_EQ(level.unit(1).material, 0u);
    EXPECT_EQ(level.unit(1).override_count, 0u);

    // Unit data: two entries for the crate, none for the barrel.
    const u8* data = level.unit_data(0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(flow_word(data, 0), 2u);
    LevelDataEntry health, loot;
    // The second argument is the number of bytes that may be read; 64 is more than either entry
    // takes. The health entry is depth, key, kind and value, four words or 16 bytes, so loot
    // starts at data + 4 + 16.
    ASSERT_TRUE(read_level_data_entry(data + 4, 64, health));
    ASSERT_TRUE(read_level_data_entry(data + 4 + health.size, 64, loot));
    EXPECT_EQ(health.kind, 2u);
    f32 value;
    std::memcpy(&value, health.value, 4);
    EXPECT_EQ(value, 12.5f);
    // The dot in loot.kind makes two nested keys, hence depth 2 and one hashed key for each part.
    ASSERT_EQ(loot.depth, 2u);
    EXPECT_EQ(loot.key(0), id32("loot"));
    EXPECT_EQ(loot.key(1), id32("kind"));
    EXPECT_STREQ(reinterpret_cast<const char*>(loot.value), "gold");
    EXPECT_EQ(level.unit_data(1), nullptr);
    // The bare - entry counts too, beside title and flags.open.
    EXPECT_EQ(flow_word(level.level_data(), 0), 3u);

    ASSERT_EQ(level.light_override_count(), 1u);
    const LevelLightOverride& light = level.light_overrides()[0];
    EXPECT_EQ(light.light, id32("lamp"));
    EXPECT_EQ(light.settings.color.y, 0.5f);
    EXPECT_EQ(light.settings.intensity, 3.0f);
    EXPECT_EQ(light.settings.type, 1);
    // A light's material is kept as a 32-bit id, while the unit record above holds a 64-bit one.
    // The two are not interchangeable.
    EXPECT_EQ(light.settings.material, id32("glow"));

    ASSERT_EQ(level.static_box_count(), 1u);
    const LevelStaticBox& box = level.static_boxes()[0];
    // The fourth row of the pose is the translation, so m[3][1] is the y of position 4,5,6.
    EXPECT_EQ(box.pose.m[3][1], 5.0f);
    EXPECT_EQ(box.half_extents.z, 3.0f);
    EXPECT_EQ(box.flow_node, 1u);
    EXPECT_EQ(box.actor_template, id32("static"));
    EXPECT_EQ(box.shape_template, id32("wall"));
    ASSERT_EQ(level.unit_link_count(), 1u);
    // In link 1 0 the unit comes first and the flow node second; with the two swapped this would
    // read 0.
    EXPECT_EQ(level.unit_links()[0].unit, 1u);

    ASSERT_EQ(level.particle_effect_count(), 2u);
    EXPECT_EQ(level.particle_effects()[0].effect, id64("fx/smoke"));
    EXPECT_EQ(level.particle_effects()[0].position.x, 7.0f);
    EXPECT_NE(level.particle_effects()[0].start_at_spawn, 0u);
    EXPECT_EQ(level.particle_effects()[1].start_at_spawn, 0u);

    ASSERT_EQ(level.nested_level_count(), 1u);
    EXPECT_EQ(level.nested_levels()[0].id, 5u);
    EXPECT_EQ(level.nested_levels()[0].level, id64("levels/attic"));
    EXPECT_EQ(level.nested_levels()[0].position.z, 10.0f);

    // Object sets: names in order, and the lists of units, effects, boxes and sound-scape entries.
    ASSERT_EQ(level.object_set_count(), 2u);
    EXPECT_STREQ(level.object_set_name(1), "roofs");
    EXPECT_TRUE(level.unit_in_object_set(0, id32("walls")));
    EXPECT_TRUE(level.unit_in_object_set(2, id32("roofs")));
    EXPECT_FALSE(level.unit_in_object_set(2, id32("walls")));
    EXPECT_EQ(level.unit_object_sets(1).count, 0u);
    EXPECT_TRUE(level.particle_effect_object_sets(0).contains(id32("roofs")));
    EXPECT_TRUE(level.static_box_object_sets(0).contains(id32("walls")));
    EXPECT_EQ(level.sound_scape_entry_count(), 2u);
    EXPECT_EQ(level.sound_scape_object_sets(0).count, 0u);
    // The text names a source by its index, so source 0 keeps an empty list. There are two lists
    // because the block holds two sources, not because two were named.
    EXPECT_TRUE(level.sound_scape_object_sets(1).contains(id32("walls")));

    // Blocks of other subsystems start where the header says and run to the end of the block.
    ASSERT_NE(level.navigation_data().data, nullptr);
    EXPECT_EQ(level.navigation_data().data[4], 1); // one vertex
    EXPECT_EQ(level.scatter().data[0], 0x0a);
    // The count takes 4 bytes and the first source 108, so the second source starts at byte 112.
    EXPECT_EQ(level.sound_scape().data[4 + 108], 0x11);
    EXPECT_EQ(u64(level.scatter().data - block) + level.scatter().size, level.size());

    LevelBytes outro = level.story(id32("outro"));
    ASSERT_NE(outro.data, nullptr);
    // A story without channels still has a header that can be read. A null pointer is the answer
    // for a name the level does not have.
    EXPECT_EQ(StoryData::at(outro.data)->channel_count(), 0u);
    const StoryData& intro = *StoryData::at(level.story(id32("intro")).data);
    EXPECT_EQ(intro.channel_count(), 1u);
    EXPECT_EQ(intro.end_time(), 2.0f);
    EXPECT_EQ(intro.first_event_track()->times()[1], 1.5f);

    // Word 28 of the header is the offset of the flow graph, and the view reaches from there to
    // the end of the level.
    EXPECT_EQ(level.flow().size, level.size() - level.word(28));
    EXPECT_EQ(flow_word(level.flow().data, flow_header_node_count), 2u);
    EXPECT_EQ(flow_word(level.flow().data, flow_header_variable_count), 1u);

    // The embedded geometries, each read on its own.
    ASSERT_NE(level.prototype(), nullptr);
    // The text gives embedded geometries no name. The prototype carries the id of "prototype" and
    // a volume geometry that of "volume", so the name cannot tell one volume geometry from
    // another; their index does.
    EXPECT_EQ(level.prototype()->name, id64("prototype"));
    EXPECT_EQ(level.prototype()->scene_graph.node_count, 2u);
    EXPECT_EQ(level.prototype()->meshes.size(), 1u);
    ASSERT_EQ(level.volume_geometry_count(), 2u);
    ASSERT_NE(level.volume_geometries(), nullptr);
    EXPECT_EQ(level.volume_geometries()[0]->scene_graph.node_count, 1u);
    EXPECT_EQ(level.volume_geometries()[1]->scene_graph.node_count, 2u);
    EXPECT_EQ(level.volume_geometries()[1]->name, id64("volume"));
}

TEST(LevelResource, AbsentPartsGiveEmptyResults) {
    LoadedLevel loaded("unit 1 units/crate\n");
    ASSERT_NE(loaded.level, nullptr);
    const LevelResource& level = *loaded.level;
    // A prototype always exists; without bytes it is empty and still named.
    ASSERT_NE(level.prototype(), nullptr);
    EXPECT_EQ(level.prototype()->name, id64("prototype"));
    EXPECT_EQ(level.prototype()->scene_graph.node_count, 0u);
    EXPECT_EQ(level.volume_geometries(), nullptr);
    EXPECT_EQ(level.unit_data(0), nullptr);
    // A lookup that finds nothing gives a view with a null pointer and a count of 0, so the
    // pointer or the count must be tested before a point is read.
    EXPECT_EQ(level.spline(id32("path")).points, nullptr);
    EXPECT_EQ(level.spline(id32("path")).point_count, 0u);
    EXPECT_EQ(level.spline_by_index(0).points, nullptr);
    EXPECT_EQ(level.story(id32("intro")).data, nullptr);
    EXPECT_EQ(level.navigation_data().data, nullptr);
    EXPECT_EQ(level.scatter().data, nullptr);
    EXPECT_EQ(level.sound_scape().data, nullptr);
    EXPECT_EQ(level.sound_scape_entry_count(), 0u);
    // Unlike unit_data, which is null for a unit without data, level_data points at a list here,
    // and the list's count is 0.
    EXPECT_EQ(flow_word(level.level_data(), 0), 0u);

    // This level has a story table that lacks the name asked for, which is a different path from
    // the level above with no stories at all.
    LoadedLevel stories("story intro\n");
    ASSERT_NE(stories.level, nullptr);
    EXPECT_EQ(stories->story(id32("outro")).data, nullptr);
}

TEST(LevelResource, SplinesAreFoundByNameAndByPosition) {
    LoadedLevel loaded(
        "spline a points=1,2,3\nspline b points=4,5,6,7,8,9\nspline b points=0,0,0\n");
    ASSERT_NE(loaded.level, nullptr);
    // Two splines are called b. The name finds the first of them, with two points, and the second
    // can be reached by its index 2 alone. Index 3 is one past the last spline and gives the empty
    // view.
    LevelSpline b = loaded->spline(id32("b"));
    ASSERT_EQ(b.point_count, 2u);
    EXPECT_EQ(b.points[1].z, 9.0f);
    EXPECT_EQ(loaded->spline_by_index(2).point_count, 1u);
    EXPECT_EQ(loaded->spline_by_index(0).points[0].y, 2.0f);
    EXPECT_EQ(loaded->spline_by_index(3).points, nullptr);
}

// Each fixed record sits at the stride the format states: the second record of a table is found
// by that stride alone, read from the bytes as written, apart from the reader's own records.
TEST(LevelResource, EachTableHoldsRecordsOfTheirStatedSize) {
    struct Case {
        const char* text;
        u32 table_word; // header word holding the table's offset; 0: the unit records
        u32 lead;       // bytes before the first record
        u32 stride;
        u32 field; // a word of the second record, at this offset in it
        u32 expected;
    } cases[] = {
        {"unit 11 units/a\nunit 12 units/b", 0, 0, 72, 0, 12},
        {"unit 1 units/a\nlight 0 a\nlight 0 b", level_light_overrides, 4, 60, 4, id32("b")},
        {"box a half=1,1,1\nbox b half=1,1,1 actor=heavy\nflow\nnode nothing\nend", level_boxes, 0,
         88, 80, id32("heavy")},
        {"unit 1 units/a\nlink 0 0\nlink 0 1\nflow\nnode nothing\nnode nothing\nend", level_links,
         0, 12, 4, 1},
        {"effect fx/a\neffect fx/b", level_effects, 0, 56, 0, u32(id64("fx/b"))},
        {"nested 1 levels/a\nnested 2 levels/b", level_nested, 0, 56, 0, 2},
        {"spline a points=0,0,0,1,1,1\nspline b points=2,2,2", level_splines, 0, 8 + 12 * 2, 0,
         id32("b")},
        {"volume a min=0,0,0 max=1,1,1 polygon=0,0,1,0,0,1 triangle=1:0,1,2\n"
         "volume b min=0,0,0 max=1,1,1 polygon=0,0,1,0",
         level_volumes, 0, 172 + 8 * 3 + 16 * 1, 152, id32("b")},
        {"object_set s\nunit 1 units/a\nunit 2 units/b sets=s", level_unit_sets, 0, 8, 0, 1},
    };
    // Splines and volumes vary in size, so their stride is that of the first record as written: 8
    // + 12 * 2 = 32 bytes for a spline of two points, and 172 + 8 * 3 + 16 * 1 = 212 for a volume
    // of three corners and one triangle. Changing the first record in such a text changes the
    // stride.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LoadedLevel loaded(c.text);
        ASSERT_NE(loaded.level, nullptr);
        // Offset 0 is free to mark the unit records, since the header's first word holds the word0
        // value and no table offset. The units start at byte 152.
        u32 table = c.table_word ? word_at(loaded.bytes, c.table_word) : 152;
        // For the light overrides this reads 4 + 60 + 4 = 68 bytes into the table, where the
        // second record must hold the id of b.
        EXPECT_EQ(word_at(loaded.bytes, table + c.lead + c.stride + c.field), c.expected);
    }
    // An orientation override: 48 bytes, its node name after the position.
    LoadedLevel loaded("unit 1 units/a\noverride a\noverride b");
    ASSERT_NE(loaded.level, nullptr);
    // Byte 68 of the unit record holds the offset of its overrides, counted from the start of the
    // level. From there 48 bytes skip override a and 12 more skip the position of b.
    EXPECT_EQ(word_at(loaded.bytes, word_at(loaded.bytes, 152 + 68) + 48 + 12), id32("b"));
}

TEST(LevelResource, DataEntriesTakeTheirStoredSize) {
    struct Case {
        const char* entry;
        u32 size;
        u32 kind;
    };
    // An entry is its depth, one word for each key, the kind and then the value. So a.b.c bool
    // takes 4 + 12 + 4 + 4 = 24 bytes, abc with its NUL fills 4 bytes without padding and gives 16
    // + 4 = 20, and the bare - is a depth of 0 with nothing behind it.
    const Case cases[] = {
        {"data -", 4, 0},
        {"data name string abcd", 24, 3}, // depth, key, kind, length, 5 bytes and 3 of padding
        {"data name string abc", 20, 3},
        {"data a.b.c bool true", 24, 1},
        {"data speed float 2.5", 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        LoadedLevel loaded(c.entry);
        ASSERT_NE(loaded.level, nullptr);
        const u8* list = loaded->level_data();
        LevelDataEntry entry;
        ASSERT_TRUE(read_level_data_entry(list + 4, loaded->size(), entry));
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ(entry.kind, c.kind);
    }

    // A kind outside the three carries no value; a string must end in its NUL.
    const u32 other[] = {1, 7, 9};
    LevelDataEntry entry;
    ASSERT_TRUE(read_level_data_entry(reinterpret_cast<const u8*>(other), sizeof other, entry));
    // Depth, key and kind are three words, so the size is still known and a reader can step over
    // the entry.
    EXPECT_EQ(entry.size, 12u);
    EXPECT_EQ(entry.value, nullptr);
    // The last word is the four letters abcd and the array ends with it, so there is no NUL either
    // among them or behind them.
    const u32 unterminated[] = {1, 7, 3, 4, 0x64636261};
    EXPECT_FALSE(read_level_data_entry(reinterpret_cast<const u8*>(unterminated),
                                       sizeof unterminated, entry));
    // At 4 bytes a key this depth needs 2^32 bytes, which is 0 in 32-bit arithmetic. The refusal
    // shows that the bound holds without such a wrap.
    const u32 deep[] = {0x40000000, 7};
    EXPECT_FALSE(read_level_data_entry(reinterpret_cast<const u8*>(deep), sizeof deep, entry));
}

// A level whose flow graph embeds a sub-flow: its node's resolved address and block offset are
// written after load, so no other table may lie over them.
const char* subflow_level = R"(
unit 1 units/crate
flow
subflow flows/door
end
)";

// Offsets inside the graph count from the graph's own start, so flow is added again after each
// step: header word to node table, first table entry to node 0. The sub-flow is the graph's first
// node, and the fields written after load lie 16 bytes into it. The result is an offset in the
// whole level.
u32 subflow_fields(const std::string& bytes) {
    u32 flow = word_at(bytes, level_flow);
    u32 node = flow + word_at(bytes, flow + word_at(bytes, flow + flow_header_node_table));
    return node + 8 + 8;
}

TEST(LevelResource, EachMalformedBlockIsRefused) {
    const std::string good = level_resource(every_table);
    const u32 unit0 = LevelResource::header_size;
    // Reads the undamaged bytes, so a table's place stays known whatever a case has done to its
    // own copy.
    auto header = [&](u32 word) { return word_at(good, word); };
    // The first story ("intro": one channel of two keys, one event track of two times).
    const u32 story_table = header(level_stories);
    // The story table is a count, then 8 bytes for each story, then the stories. A story's offset,
    // the second word of its entry, counts from the end of those entries: with two stories, from
    // byte 4 + 8 * 2 = 20 of the table.
    const u32 intro =
        story_table + 4 + 8 * word_at(good, story_table) + word_at(good, story_table + 8);
    const u32 intro_events = intro + word_at(good, intro + 12);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // Several values are the first that must fail: the level has three units and two flow nodes,
    // so background count 4, unit index 3 and node index 2 are each just out of range. Others are
    // large enough to upset a 32-bit product: 1 << 30 overrides of 48 bytes come to 0 there, so a
    // count has to be bounded without one.
    const Case cases[] = {
        {"cut inside the header", [](std::string& b) { b.resize(100); }},
        {"cut inside the last table", [](std::string& b) { b.resize(b.size() - 12); }},
        {"more units than bytes", [](std::string& b) { set_word(b, level_unit_count, 1u << 28); }},
        {"more background than units",
         [](std::string& b) { set_word(b, level_background_count, 4); }},
        {"unit data past the end",
         [&](std::string& b) { set_word(b, header(level_unit_data_table), u32(b.size()) + 8); }},
        {"deep data entry",
         [&](std::string& b) {
             // The first word of the unit data table is the offset of the crate's list. Its count
             // takes 4 bytes, so the word behind it is the depth of the first entry.
             set_word(b, word_at(b, header(level_unit_data_table)) + 4, 0x10000000);
         }},
        {"string entry without its NUL",
         [&](std::string& b) {
             // The level's title "Yard": depth, key, kind, length, then the text and its NUL.
             b[header(level_data) + 4 + 16 + 4] = 'x';
         }},
        {"string entry longer than the block",
         [&](std::string& b) { set_word(b, header(level_data) + 4 + 12, 0xFFFFFFF0u); }},
        {"too many orientation overrides",
         [&](std::string& b) { set_word(b, unit0 + 64, 1u << 30); }},
        {"light override for a fourth unit",
         [&](std::string& b) { set_word(b, header(level_light_overrides) + 4, 3); }},
        {"light overrides in the header",
         [&](std::string& b) {
             // The offset is well inside the block, so a test against the end of the level would
             // accept it. It is refused because a table may not lie over the header.
             set_word(b, level_light_overrides, LevelResource::prototype_slot);
         }},
        {"too many static boxes", [](std::string& b) { set_word(b, level_box_count, 1u << 27); }},
        {"box for a missing flow node",
         [&](std::string& b) { set_word(b, header(level_boxes) + 76, 2); }},
        {"link for a missing unit", [&](std::string& b) { set_word(b, header(level_links), 3); }},
        {"link for a missing flow node",
         [&](std::string& b) { set_word(b, header(level_links) + 4, 9); }},
        {"effects off their 8-byte alignment",
         [&](std::string& b) { set_word(b, level_effects, header(level_effects) + 4); }},
        {"spline longer than the block",
         [&](std::string& b) { set_word(b, header(level_splines) + 4, 1u << 29); }},
        {"volume polygon longer than the block",
         [&](std::string& b) { set_word(b, header(level_volumes) + 168, 1u << 28); }},
        {"volume triangles outside it",
         [&](std::string& b) { set_word(b, header(level_volumes) + 164, u32(b.size())); }},
        {"triangle naming a fifth vertex",
         [&](std::string& b) {
             // The triangles' offset counts from the volume record, not from the level. The spawn
             // polygon has corners 0 to 3, so 4 is the first index that names no corner.
             u32 volume = header(level_volumes);
             set_word(b, volume + word_at(b, volume + 164) + 8, 4);
         }},
        {"too many volumes", [](std::string& b) { set_word(b, level_volume_count, 1000); }},
        {"object set name past the end",
         [&](std::string& b) { set_word(b, header(level_object_set_names), u32(b.size())); }},
        {"object set name without a NUL",
         [](std::string& b) {
             // The block must grow before the offset is set, since size - 8 is then the start of
             // the eight z. The name lies inside the block, but no NUL follows up to its end.
             b.resize(b.size() + 8, 'z');
             set_word(b, word_at(b, level_object_set_names), u32(b.size()) - 8);
         }},
        {"object-set list longer than the block",
         [&](std::string& b) { set_word(b, header(level_unit_sets), 1u << 29); }},
        {"sound scape with more entries than lists",
         [&](std::string& b) { set_word(b, header(level_sound_scape), 1u << 28); }},
        {"too many nested levels",
         [](std::string& b) { set_word(b, level_nested_count, 1u << 26); }},
        {"story past the end",
         [&](std::string& b) { set_word(b, header(level_stories) + 8, u32(b.size())); }},
        {"story channels past the end", [&](std::string& b) { set_word(b, intro + 4, 1u << 26); }},
        {"story curve without keys", [&](std::string& b) { set_word(b, intro + 72, 0); }},
        {"story keys past the end",
         [&](std::string& b) { set_word(b, intro + 88, u32(b.size())); }},
        {"Hermite story keys without tangents",
         [&](std::string& b) { set_word(b, intro + 68, 2); }},
        {"story events past the end",
         [&](std::string& b) { set_word(b, intro + 12, u32(b.size())); }},
        {"story event track longer than the block",
         [&](std::string& b) { set_word(b, intro_events + 8, 1u << 28); }},
        {"story event cursor past its track",
         [&](std::string& b) { set_word(b, intro_events + 4, 3); }},
        {"prototype range past the end",
         [&](std::string& b) { set_word(b, level_prototype_size, u32(b.size())); }},
        {"damaged volume geometry",
         [&](std::string& b) {
             u32 entry = header(level_volume_geometries);
             // The first word of the table is the first geometry's offset from the start of the
             // level.
             set_word(b, word_at(b, entry) + 4, 0x7FFFFFFF); // its mesh count
         }},
        {"navigation tables past the end",
         [&](std::string& b) { set_word(b, header(level_navigation) + 8, 1u << 20); }},
        {"sound scape sources past the end",
         [&](std::string& b) {
             u32 at = header(level_sound_scape);
             // This is the smallest count whose sources cannot fit: with 1000 bytes left, 1000 /
             // 108 + 1 = 10 sources would need 1080.
             set_word(b, at, (u32(b.size()) - at) / 108 + 1);
         }},
        {"flow graph in the header", [](std::string& b) { set_word(b, level_flow, 0); }},
        {"damaged flow graph",
         [&](std::string& b) { set_word(b, header(level_flow) + flow_header_node_count, 1000); }},
        {"flow instance template past the end",
         [&](std::string& b) { set_word(b, level_flow_instance, u32(b.size()) - 4); }},
    };
    // The undamaged level has to load first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_NE(LoadedLevel(good, true).level, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so no case sees what an earlier one did.
        std::string bytes = good;
        c.damage(bytes);
        test::LogCapture log;
        // The second argument picks the constructor that takes the bytes as they are; without it
        // the string would go through the data writer as level text.
        LoadedLevel loaded(bytes, true);
        EXPECT_EQ(loaded.level, nullptr);
        // The message may give the resource by its name or, after a #, in another form; both are
        // accepted.
        EXPECT_TRUE(log.contains("Resource damaged: levels/yard.level") ||
                    log.contains("Resource damaged: #"))
            << (log.lines().empty() ? "" : log.lines().back());
    }

    // The sub-flow fields: a table laid over them is refused, the graph alone is accepted.
    std::string subflow = level_resource(subflow_level);
    EXPECT_NE(LoadedLevel(subflow, true).level, nullptr);
    // The new offset lies inside the block, so it is the overlap with the sub-flow's fields that
    // has to be noticed, not a range past the end.
    set_word(subflow, level_light_overrides, subflow_fields(subflow));
    EXPECT_EQ(LoadedLevel(subflow, true).level, nullptr);
}

TEST(LevelResource, ALoadWithoutMemoryGivesNullAndKeepsNothing) {
    std::string bytes = level_resource(every_table);
    // Each round lets one more allocation through before the refusals begin: 0 refuses the first
    // request, 11 grants eleven and refuses the twelfth. This walks the failure through the steps
    // of the load.
    for (u32 fail_after = 0; fail_after < 12; ++fail_after) {
        SCOPED_TRACE(fail_after);
        test::TestAllocator allocator;
        struct FailingAfter final : Allocator {
            FailingAfter(Allocator& backing, u32 n)
                : Allocator(nullptr), backing(backing), left(n) {}
            AllocResult allocate(u64 size, u32 alignment) override {
                if (left == 0)
                    return {};
                --left;
                return backing.allocate(size, alignment);
            }
            // Frees pass straight through and do not add to left, so giving memory back does not
            // put off the failure.
            u64 deallocate(void* p) override { return backing.deallocate(p); }
            u64 allocated_size(void* p) override { return backing.allocated_size(p); }
            bool is_thread_safe() const override { return false; }
            Allocator& backing;
            u32 left;
        } failing(allocator, fail_after);
        // The archive draws on the backing allocator, so the requests counted here are not spent
        // on setting it up.
        InputArchive archive = test::memory_archive(bytes, allocator);
        u64 name = 1;
        void* level = load_level_resource(nullptr, &name, archive, failing, nullptr, nullptr);
        // A load that got all the memory it asked for must be given back through the same
        // allocator.
        if (level)
            unload_level_resource(nullptr, level, failing, nullptr);
    }
}

// The cooked data is 16 hex digits, or 8 bytes, which is the size the recorded calls show.
const char* physics_geometry = R"(
node root
mesh
actor body
shape kind=3 cooked=0102030405060708
mesh_extra 00000000
)";

TEST(LevelResource, BringInMakesPhysicsMeshesForEveryEmbeddedGeometry) {
    std::string text = std::string("prototype\n") + physics_geometry + "end\nvolume_geometry\n" +
                       physics_geometry + "end\n";
    LoadedLevel loaded(text);
    ASSERT_NE(loaded.level, nullptr);
    test::RecordingPhysicsSdk sdk;
    PhysicsSdk* installed = &sdk;
    bring_in_level_resource(&installed, loaded.level);
    // One call comes from the prototype and one from the volume geometry, as both hold the same
    // shape.
    EXPECT_EQ(sdk.calls, (std::vector<std::string>{"triangle_mesh 8", "triangle_mesh 8"}));
    sdk.calls.clear();
    bring_out_level_resource(&installed, loaded.level);
    // The list was cleared before, so these two calls belong to the bring-out alone, one for each
    // mesh made.
    EXPECT_EQ(sdk.calls.size(), 2u);

    // Without physics nothing is made.
    PhysicsSdk* none = nullptr;
    bring_in_level_resource(&none, loaded.level);
    bring_out_level_resource(&none, loaded.level);
    // Still the two calls from before: with a null SDK neither function adds one.
    EXPECT_TRUE(sdk.calls.size() == 2u);
}

} // namespace
} // namespace korvalin::level_resource_test

/*
 * Feeds short level texts to level_resource and checks the result at byte level or by the error
 * thrown. The header constants index words of the block, and the words for tables hold byte
 * offsets from the block's start, so the tests read a header first and then follow it. The scatter
 * test also builds the same brushes with scatter_block, which ties the two writers to one layout.
 * The last test covers texts that must end in std::invalid_argument.
 */
#include "tests/tools/written_words.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/scatter_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

using test::word;

TEST(LevelWriter, TablesStartOnEightBytesAndSectionsEmbedTheirFormats) {
    // The text holds one or more statements for each table checked below, so that the offsets are
    // those of tables with content.
    std::string block = level_resource("unit 1 units/a\nunit 2 units/b\nbackground 1\n"
                                       "effect fx/a\nprototype\nnode root\nend\n"
                                       "story s 01\nstory t 0203\n");
    EXPECT_EQ(word(block, level_unit_count), 2u);
    EXPECT_EQ(word(block, level_background_count), 1u);
    // The failure message prints the header's own offset, which tells the seven tables apart.
    for (uint32_t header : {level_unit_data_table, level_light_overrides, level_prototype_offset,
                            level_flow, level_flow_instance, level_effects, level_stories})
        EXPECT_EQ(word(block, header) % 8, 0u) << header;
    EXPECT_NE(word(block, level_prototype_size), 0u);
    // Stories: their offsets count from the end of the table, each padded to four bytes.
    uint32_t stories = word(block, level_stories);
    // The table is a count followed by 8-byte entries with the data offset in their second word:
    // entry 0 has it at 4 + 4 = 8, entry 1 at 12 + 4 = 16. The one byte of story s is padded to
    // four, so story t starts at 4.
    EXPECT_EQ(word(block, stories), 2u);
    EXPECT_EQ(word(block, stories + 8), 0u);
    EXPECT_EQ(word(block, stories + 16), 4u);
    // 4 for the count and 16 for two entries reach the end of the table; 4 more skip the padded
    // first story and land on the 02 of "0203".
    EXPECT_EQ(uint8_t(block[stories + 4 + 16 + 4]), 0x02);
}

// Brush records of 48 bytes after the count, then each brush's 32-byte instances in order.
TEST(LevelWriter, ScatterLinesWriteTheScatterBlock) {
    // The first brush sets its options and owns both instances, while the second leaves the pool
    // size out and has no instances, so explicit and default values are both seen.
    std::string level = level_resource("scatter_brush rocks/a spawn_distance=10 fade=scale "
                                       "pool_size=8 preheat\n"
                                       "scatter_instance 7 position=1,2,3\n"
                                       "scatter_instance 9 rotation=0,0,1,0\n"
                                       "scatter_brush rocks/b spawn_distance=4 fixed_density\n");
    // The offset has to be non-zero before it is used, or the comparison below would look at the
    // start of the level instead.
    uint32_t at = word(level, level_scatter);
    ASSERT_NE(at, 0u);
    std::string block = scatter_block("brush rocks/a spawn_distance=10 fade=scale pool_size=8 "
                                      "preheat\ninstance 7 position=1,2,3\n"
                                      "instance 9 rotation=0,0,1,0\n"
                                      "brush rocks/b spawn_distance=4 fixed_density\n");
    // Offsets inside the scatter block count from the block's own start, so it can be embedded at
    // any place in the level without a change to its bytes.
    EXPECT_EQ(level.substr(at, block.size()), block);
    ASSERT_EQ(block.size(), 4u + 2 * 48 + 2 * 32);
    EXPECT_EQ(word(block, 0), 2u);
    float f;
    std::memcpy(&f, block.data() + 4 + 12, 4); // unspawn distance: the spawn distance
    EXPECT_EQ(f, 10.0f);
    EXPECT_EQ(word(block, 4 + 16), 2u);        // SCALE
    std::memcpy(&f, block.data() + 4 + 28, 4); // fading to 1
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(word(block, 4 + 32), 8u);
    EXPECT_EQ(block.substr(4 + 36, 2), std::string("\x01\x01", 2));
    // The brush ends with its instance count and the offset of its first instance: 4 + 2 * 48 =
    // 100, just past both brush records.
    EXPECT_EQ(word(block, 4 + 40), 2u);
    EXPECT_EQ(word(block, 4 + 44), 100u);
    // An instance keeps its number 12 bytes in, so the first one at 100 shows 7.
    EXPECT_EQ(word(block, 100 + 12), 7u);
    EXPECT_EQ(word(block, 4 + 48 + 32), 0xFFFFFFFFu); // pool_size -1
    EXPECT_EQ(block[4 + 48 + 37], 0);                 // fixed density
    EXPECT_EQ(word(block, 4 + 48 + 40), 0u);
}

TEST(LevelWriter, RefusesTextItCannotWrite) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"override lid\n", "line 1: no unit before this line"},
        {"unit 1\n", "line 1: a unit is ID UNIT"},
        {"unit 1 u rotation=0,0,1\n", "rotation takes 4 values"},
        {"data a.b number 3\n", "kind is bool, float or string"},
        {"data - bool true\n", "an empty data entry takes nothing more"},
        {"box position=1,2,3\n", "a box is LABEL"},
        {"spline s points=1,2\n", "come in threes"},
        {"volume v polygon=1,2,3\n", "come in pairs"},
        {"volume v triangle=0,1,2\n", "a triangle is WEIGHT:A,B,C"},
        {"unit 1 u\nbackground 2\n", "more background units than units"},
        {"sound_scape 01000000\nsound_scape_sets 1 a\n", "names an entry the sound scape lacks"},
        {"sound_scape 00000000\nsound_scape_source hum\n", "either hex or sound_scape_source"},
        {"sound_scape_source hum radius=1 half=1,1,1\n", "a sphere (radius=) or a box (half=)"},
        {"prototype\nnode root\n", "line 1: the section has no \"end\""},
        {"\nflow\nnode 99\nend\n", "in the section from line 2"},
        {"light 0 lamp\nscatter 0g\n", "line 2:"},
        {"scatter 00\nscatter_brush r spawn_distance=1\n", "either hex or scatter_ lines"},
        {"scatter_instance 1\n", "an instance needs a brush before it"},
        {"scatter_brush r spawn_distance=1 fade=3x\n", "3x"},
        {"terrain\n", "line 1: unknown statement 'terrain'"},
        {"navigation\nvertex 0,0,0\npolygon 0 0\nend\n", "a polygon has 3 to 6 vertices"},
        {"navigation\ngrid 1 1\npolygon 0 1 9\nend\n", "a polygon names vertex 9 of 4"},
        {"navigation\ngrid 2 1\npolygon 1 4 5\nend\n",
         "the edge of vertices 1 and 4 belongs to more than two polygons"},
        {"navigation\nvertex 0,0\nend\n", "in the section from line 1: line 1: vertex takes X,Y,Z"},
    };
    for (const auto& c : cases) {
        try {
            level_resource(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            // A substring is enough, so a case can pin the line number, the wording or both.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer

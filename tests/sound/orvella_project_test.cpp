/*
 * Builds sound projects from short texts with the data writer, and tests what the project check
 * and the section lookups make of the bytes. A good project has to pass the check and is then read
 * back through ProjectSections by index and by name id. For bad ones, a table pairs a text and an
 * optional change to its bytes with the fault expected, and one loop takes each row through the
 * writer, the change and the check. Sections are read only from projects whose check is expected
 * to pass.
 */
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_project.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/name_ids.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvalin {
namespace {

using test::id32;
using test::ProjectBytes;
using test::section;
using test::set_word;
using test::small_master;
using test::word_at;

TEST(OrvellaProject, TheWritersProjectIsValidAndFoundByName) {
    ProjectBytes bytes(data_writer::orvella_master(small_master));
    ProjectCheck check = bytes.check();
    // The check's message is printed with the failure. The test stops here if the check fails,
    // because everything below reads the sections on the strength of it.
    ASSERT_TRUE(check.ok) << check.message;
    ProjectSections sections(bytes.project());

    ASSERT_EQ(sections.bus_count(), 2u);
    EXPECT_EQ(sections.find_bus(id32("effects")), 1u);
    // A bus name that is not found gives 2 here, the bus count and so one past the last index.
    // That differs from no_index, which marks the missing parent below.
    EXPECT_EQ(sections.find_bus(id32("nowhere")), 2u);
    EXPECT_EQ(sections.bus(1).parent, 0u);
    EXPECT_EQ(sections.bus(1).pitch, 100.0f);
    EXPECT_EQ(sections.bus(0).parent, no_index);

    ASSERT_EQ(sections.node_count(), 6u);
    // This order also decides the types used below: node 2 is read as a RandomNode, 4 as a
    // SwitchNode and 5 as a SustainNode. If a node moves in small_master, those lines have to
    // follow.
    const NodeKind kinds[] = {NodeKind::sound,   NodeKind::sound,       NodeKind::random,
                              NodeKind::silence, NodeKind::switch_case, NodeKind::sustain};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(sections.node_kind(i), kinds[i]) << i;
    const SoundNode& boop = sections.node<SoundNode>(1);
    EXPECT_EQ(boop.sound_id(), data_writer::id_of("boop"));
    EXPECT_EQ(boop.loop, 1u);
    EXPECT_EQ(boop.min_volume, 0.5f);
    EXPECT_EQ(sections.node<SoundNode>(0).first_binding, 0u);
    const RandomNode& either = sections.node<RandomNode>(2);
    EXPECT_EQ(either.weight_sum, 4.0f);
    // Children name nodes by index, so the second child is node 1, the "boop" sound read above.
    EXPECT_EQ(either.children()[1].node, 1u);
    const SwitchNode& by_speed = sections.node<SwitchNode>(4);
    ASSERT_EQ(by_speed.case_count, 2u);
    EXPECT_EQ(by_speed.cases()[1].condition_set, no_index);
    // condition_set is a byte offset into the condition area, not the index of a set. Since
    // word_at reads from a std::string, the first four bytes of the set are copied into one.
    const u8* set = by_speed.condition_area() + by_speed.cases()[0].condition_set;
    EXPECT_EQ(word_at(std::string(reinterpret_cast<const char*>(set), 4), 0), 2u) << "groups";
    EXPECT_EQ(sections.node<SustainNode>(5).end_node, 2u);
    EXPECT_EQ(sections.node<SustainNode>(5).release_time, 0.5f);

    // The chain from rpm_pitch reaches "distance", so both links carry the flag.
    EXPECT_EQ(sections.binding(0).uses_distance, 1u);
    // Bindings are chained by index within one table: node 0 starts at binding 0 through
    // first_binding, and goes on from there to binding 1.
    EXPECT_EQ(sections.binding(0).next, 1u);
    EXPECT_EQ(sections.binding_keys(sections.binding(0))[1].value, 1200.0f);

    const EventRecord* play = sections.find_event(id32("play_beep"));
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->max_instances, 4u);
    EXPECT_EQ(play->max_distance, 40.0f);
    ASSERT_EQ(play->action_count, 2u);
    EXPECT_EQ(play->action(0)->follow_or_fade, 1u);
    EXPECT_EQ(play->action(1)->delay, 2.0f);
    const EventRecord* engine = sections.find_event(id32("engine"));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->max_instances, no_index);
    EXPECT_EQ(engine->action(2)->fade_time(), 0.5f);
    // An unknown event gives null, unlike an unknown bus, so the result is tested as a pointer and
    // not against a count.
    EXPECT_EQ(sections.find_event(id32("silent")), nullptr);

    const Environment* cave = sections.find_environment(id32("cave"));
    ASSERT_NE(cave, nullptr);
    EXPECT_EQ(cave->room, -1000);
    EXPECT_EQ(cave->decay_time, 2.5f);
    EXPECT_EQ(sections.find_environment(id32("hall"))->reverb, -10000);
}

// A project's text, then a change to its bytes (or none), and the fault the check names.
struct DamagedProject {
    // Printed when an expectation fails, to tell which row it was.
    const char* what;
    std::string text;
    // Changes the written bytes in place. It is null where the text itself holds the fault, such
    // as a bus listed before its parent.
    std::function<void(std::string&)> damage;
    // A part of the message is enough, since the test searches for it. The row with three random
    // nodes in a loop uses this and leaves out the node that the message starts with.
    const char* message;
};

const std::string bus_and_curve = "bus master\ncurve flat 0:1\n";
// This has to stay below bus_and_curve, because globals in one file are initialised in the order
// they are written. It makes "beep" node 0, so the first node a row adds is node 1.
const std::string one_sound = bus_and_curve + "sound beep sound=beep bus=master curve=flat\n";

std::vector<DamagedProject> damaged_projects() {
    // Finds the byte position of a node. The node section starts with its count, then holds one
    // offset per node, measured from the start of the section. For node 1 the offset is read at
    // section + 8 and added to the section's own position.
    auto node_at = [](const std::string& master, u32 index) {
        return section(master, 2) + word_at(master, section(master, 2) + 4 + 4 * index);
    };
    // The header holds the section offsets from byte 4 on, four bytes each: buses, distance
    // curves, nodes, events, environments, bindings. The sixth ends at byte 28, so a cut to 20
    // bytes loses the last two. An offset of 6 is small enough to lie in the data but is no
    // multiple of four.
    return {
        {"a header cut short", one_sound, [](std::string& m) { m.resize(20); },
         "the header is cut short"},
        {"a section past the end", one_sound,
         [](std::string& m) { set_word(m, 4 + 4 * 3, u32(m.size())); },
         "the event section lies outside the data"},
        {"a section off its boundary", one_sound, [](std::string& m) { set_word(m, 4, 6); },
         "the bus section lies outside the data"},
        {"a count beyond the data", one_sound,
         [](std::string& m) { set_word(m, section(m, 0), 0x10000000); },
         "the bus section's 268435456 records run past the end of the data"},
        {"a parent after its child", "bus low parent=high\nbus high\n", nullptr,
         "bus 0 has parent 1, which does not come before it"},
        {"a curve without keys", one_sound,
         [](std::string& m) { set_word(m, section(m, 1) + 4, 0); }, "distance curve 0 has no keys"},
        {"curve keys past the end", one_sound,
         [](std::string& m) { set_word(m, section(m, 1) + 4, 1000); },
         "distance curve 0's keys lie outside the data"},
        {"a node of an unknown kind", one_sound,
         [&](std::string& m) { set_word(m, node_at(m, 0), 9); }, "node 0 has kind 9"},
        {"a node past the end", one_sound,
         [](std::string& m) { set_word(m, section(m, 2) + 4, 0xFFFFFF00); },
         "node 0 lies outside the data"},
        {"a curve index out of range", one_sound,
         [&](std::string& m) { set_word(m, node_at(m, 0) + 44, 1); },
         "node 0 names distance curve 1 of 1"},
        {"a bus index out of range", one_sound,
         [&](std::string& m) { set_word(m, node_at(m, 0) + 64, 7); }, "node 0 names bus 7 of 1"},
        {"a binding past the end", one_sound,
         [&](std::string& m) { set_word(m, node_at(m, 0) + 68, 5); },
         "node 0's parameter binding 5 lies outside the data"},
        {"a binding chain that loops",
         one_sound + "binding a parameter=x target=pitch keys=0:0 next=b\n"
                     "binding b parameter=y target=pitch keys=0:0 next=a\n"
                     "sound bound sound=s bus=master curve=flat binding=a\n",
         nullptr, "node 1's parameter bindings do not end"},
        {"a binding without keys",
         bus_and_curve + "binding a parameter=x target=volume keys=0:0\n"
                         "sound s sound=s bus=master curve=flat binding=a\n",
         [](std::string& m) { set_word(m, section(m, 5) + 16, 0); },
         "parameter binding 0 has no keys"},
        {"a random child out of range", one_sound + "random pick beep:1\n",
         [&](std::string& m) { set_word(m, node_at(m, 1) + 24, 2); },
         "node 1 names child node 2 of 2"},
        {"random nodes in a loop",
         one_sound + "random a beep:1 b:1\nrandom b beep:1 c:1\nrandom c a:1\n", nullptr,
         "leads back to node 1 through random or sustain nodes"},
        {"a sustain that loops on itself", one_sound + "sustain hum loop=hum\n", nullptr,
         "node 1 leads back to node 1 through random or sustain nodes"},
        {"a sustain without a loop node", one_sound + "sustain hum loop=beep\n",
         [&](std::string& m) { set_word(m, node_at(m, 1) + 12, no_index); },
         "node 1 names loop node 4294967295 of 2"},
        {"switch conditions past the end", one_sound + "switch pick case=beep:x>1\n",
         [&](std::string& m) { set_word(m, node_at(m, 1) + 16, 0x100000); },
         "node 1's switch conditions lie outside the data"},
        {"events out of order", one_sound + "event a\nevent b\n",
         [](std::string& m) {
             // After its count the event section holds eight bytes per event, the name and the
             // offset of its record. Swapping whole pairs keeps each offset with its name, so the
             // order is the only fault.
             u32 at = section(m, 3) + 4;
             std::string first = m.substr(at, 8);
             m.replace(at, 8, m.substr(at + 8, 8));
             m.replace(at + 8, 8, first);
         },
         "the event names are not in ascending order at record 1"},
        {"an event past the end", one_sound + "event a\n",
         [](std::string& m) { set_word(m, section(m, 3) + 8, 0x7FFFFFF0); },
         "event 0 lies outside the data"},
        {"an action naming a node out of range", one_sound + "event a\naction play beep\n",
         [](std::string& m) {
             // The record's offset is the second word of the event's pair, and counts from the
             // start of the section.
             u32 event = section(m, 3) + word_at(m, section(m, 3) + 8);
             // The word at byte 16 of an event is the offset of its first action, counted from the
             // event. The action's node index is eight bytes into it.
             set_word(m, event + word_at(m, event + 16) + 8, 3);
         },
         "action 0 of event 0 names node 3 of 1"},
        // A kind no action has, its node out of range: it would be looked up all the same.
        {"an action of an unknown kind", one_sound + "event a\naction play beep\n",
         [](std::string& m) {
             u32 event = section(m, 3) + word_at(m, section(m, 3) + 8);
             u32 action = event + word_at(m, event + 16);
             // The message expected below names the kind and not the node, so the kind has to be
             // refused before the node is looked at.
             set_word(m, action, 9);
             set_word(m, action + 8, 0xFFFFFF);
         },
         "action 0 of event 0 has kind 9"},
        {"environments out of order", one_sound + "environment a\nenvironment b\n",
         [](std::string& m) {
             u32 at = section(m, 4) + 4;
             // Writing the first name over the second gives two equal names. The order is
             // therefore strict, and a duplicate is refused like a descending pair.
             set_word(m, at + 8, word_at(m, at));
         },
         "the environment names are not in ascending order at record 1"},
    };
}

TEST(OrvellaProject, DamagedProjectsAreRefusedWithTheirFault) {
    for (const DamagedProject& c : damaged_projects()) {
        std::string master = data_writer::orvella_master(c.text);
        // Calling an empty std::function throws, so rows without a change skip this step.
        if (c.damage)
            c.damage(master);
        ProjectBytes bytes(master);
        ProjectCheck check = bytes.check();
        EXPECT_FALSE(check.ok) << c.what;
        EXPECT_NE(std::string(check.message).find(c.message), std::string::npos)
            << c.what << ": " << check.message;
    }
}

TEST(OrvellaProject, AnEmptyProjectIsValid) {
    ProjectBytes bytes(data_writer::orvella_master(""));
    EXPECT_TRUE(bytes.check().ok);
    // A lookup among no events has to end in null as well, without reading a first record.
    EXPECT_EQ(ProjectSections(bytes.project()).find_event(id32("any")), nullptr);
}

} // namespace
} // namespace korvalin

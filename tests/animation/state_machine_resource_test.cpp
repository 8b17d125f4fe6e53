#include "animation/expression_program.h"
#include "animation/state_machine_resource.h"
#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/state_machine_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvalin {
namespace {

// A machine with every list filled: two layers, a blend set with weight programs, transitions,
// timed events, a masked state with constraints, a driven clip and a physics state.
const char* const full = R"(
bone root
bone spine
bone head
event land
event jump
variable speed 0.5
variable lean 0
weights upper spine=1 head=0.5
weights all rest=1
target look 0 1 2
target hand 1 0 0
constraint aim_head aim weights=upper target=look reference=head
constraint reach position weights=all target=hand
actors ragdoll dynamic=arm,leg kinematic=hips
layer initial=idle
state idle clips=anims/idle,anims/idle2 chances=0.25,0.75 random=loop loop end_event=done end_lead=0.2
speed 1 + speed
transition jump air time=0.25 mode=at_end marker=foot
timed 0.5 step
timed 0.1 start kind=enter
state air kind=blend_set clips=anims/a,anims/b blend=offset root=delta_position mask=upper constraints=aim_head,reach suppress=1,3
weight window(speed, 0)
weight window(speed, 1)
state pose kind=driven clips=anims/c time=lean
layer
state none
state fall kind=physics actors=ragdoll
)";

struct Loaded {
    explicit Loaded(const std::string& bytes, bool swap = false) {
        InputArchive archive = test::memory_archive(bytes, allocator, swap);
        u64 name = IdHash64("units/hero").id;
        resource = static_cast<StateMachineResource*>(
            StateMachineResource::load(nullptr, &name, archive, allocator, nullptr, nullptr));
    }
    ~Loaded() {
        StateMachineResource::unload(nullptr, resource, allocator, nullptr);
        EXPECT_EQ(allocator.live_blocks, 0u);
    }
    test::TestAllocator allocator;
    StateMachineResource* resource = nullptr;
};

f32 run_program(const StateDefinition& state, u32 start, const f32* variables) {
    f32 entries[32];
    ExpressionStack stack{entries, 0, 32};
    run_expression(state.program_words.data() + start, variables, stack);
    return entries[0];
}

u32 table_word(const StateMachineResource& r, u32 offset) {
    u32 value;
    std::memcpy(&value, r.constraint_table.data() + offset, 4);
    return value;
}

TEST(StateMachineResource, TheWrittenMachineLoadsWithEveryList) {
    Loaded loaded(data_writer::write_state_machine(full));
    ASSERT_NE(loaded.resource, nullptr);
    const StateMachineResource& r = *loaded.resource;
    ASSERT_EQ(r.layers.size(), 2u);
    EXPECT_EQ(r.layers[0].initial_state, 0u);
    EXPECT_EQ(r.layers[1].initial_state, state_machine_none);
    ASSERT_EQ(r.event_ids.size(), 2u);
    EXPECT_LT(r.event_ids[0], r.event_ids[1]);
    EXPECT_TRUE(r.has_event(IdHash32("jump").id));
    EXPECT_FALSE(r.has_event(IdHash32("walk").id));
    ASSERT_EQ(r.variable_defaults.size(), 2u);
    EXPECT_EQ(r.variable_names[1], IdHash32("lean").id);
    EXPECT_EQ(r.variable_defaults[0], 0.5f);
    ASSERT_EQ(r.weight_tables.size(), 2u);
    EXPECT_EQ(r.weight_tables[0][0], 0.0f);
    EXPECT_EQ(r.weight_tables[0][2], 0.5f);
    EXPECT_EQ(r.weight_tables[1][1], 1.0f);
    EXPECT_EQ(r.constraint_target_positions[0].z, 2.0f);
    EXPECT_EQ(table_word(r, 0), 2u);
    u32 aim = table_word(r, 4);
    EXPECT_EQ(table_word(r, aim), 1u);
    EXPECT_EQ(table_word(r, aim + 12), 2u); // reference bone: head
    EXPECT_EQ(table_word(r, table_word(r, 8)), 0u);
    ASSERT_EQ(r.actor_sets.size(), 1u);
    EXPECT_EQ(r.actor_sets[0].dynamic_actors.size(), 2u);
    EXPECT_EQ(r.actor_sets[0].kinematic_actors[0], IdHash32("hips").id);

    const StateDefinition& idle = r.layers[0].states[0];
    EXPECT_EQ(idle.kind, u32(state_kind_clip));
    EXPECT_EQ(idle.animations[1], IdHash64("anims/idle2").id);
    EXPECT_EQ(idle.cumulative_weights[1], 1.0f);
    EXPECT_EQ(idle.random_mode, 1u);
    EXPECT_EQ(idle.loop, 1);
    EXPECT_EQ(idle.end_event, IdHash32("done").id);
    EXPECT_FLOAT_EQ(idle.end_lead_time, 0.2f);
    ASSERT_EQ(idle.transitions.size(), 1u);
    EXPECT_EQ(idle.transitions[0].target, 1u);
    EXPECT_EQ(idle.transitions[0].mode, 1u);
    EXPECT_EQ(idle.transitions[0].sync_marker, IdHash32("foot").id);
    ASSERT_EQ(idle.timed_events.size(), 2u);
    EXPECT_EQ(idle.timed_events[0].kind, 3u); // sorted by time
    EXPECT_EQ(run_program(idle, idle.speed_program, r.variable_defaults.data()), 1.5f);

    const StateDefinition& air = r.layers[0].states[1];
    EXPECT_EQ(air.blend_mode, 1u);
    EXPECT_EQ(air.root_mode, 2u);
    EXPECT_EQ(air.mask, 0u);
    EXPECT_EQ(air.layer_suppression_mask, 0xAu);
    EXPECT_EQ(air.constraints.size(), 2u);
    ASSERT_EQ(air.weight_programs.size(), 2u);
    EXPECT_EQ(run_program(air, air.weight_programs[0], r.variable_defaults.data()), 0.5f);
    EXPECT_EQ(run_program(air, air.speed_program, r.variable_defaults.data()), 1.0f);
    EXPECT_EQ(r.layers[0].states[2].time_variable, 1u);
    EXPECT_EQ(r.layers[1].states[1].actor_set, 0u);
}

TEST(StateMachineResource, BothByteOrdersLoadToTheSameValues) {
    std::string little = data_writer::write_state_machine(full);
    std::string big = data_writer::write_state_machine(std::string("byte_order big\n") + full);
    EXPECT_NE(little, big);
    Loaded a(little);
    Loaded b(big, true);
    ASSERT_NE(a.resource, nullptr);
    ASSERT_NE(b.resource, nullptr);
    const StateDefinition& sa = a.resource->layers[0].states[1];
    const StateDefinition& sb = b.resource->layers[0].states[1];
    EXPECT_EQ(sa.id, sb.id);
    EXPECT_EQ(sa.animations[1], sb.animations[1]);
    EXPECT_EQ(
        std::memcmp(sa.program_words.data(), sb.program_words.data(), 4 * sa.program_words.size()),
        0);
    ASSERT_EQ(a.resource->constraint_table.size(), b.resource->constraint_table.size());
    EXPECT_EQ(std::memcmp(a.resource->constraint_table.data(), b.resource->constraint_table.data(),
                          a.resource->constraint_table.size()),
              0);
    EXPECT_EQ(a.resource->constraint_target_positions[1].x,
              b.resource->constraint_target_positions[1].x);
}

TEST(StateMachineResource, EmptyListsAreLegal) {
    Loaded none(data_writer::write_state_machine(""));
    ASSERT_NE(none.resource, nullptr);
    EXPECT_EQ(none.resource->layers.size(), 0u);
    EXPECT_TRUE(none.resource->has_event(IdHash32("anything").id));

    // A kind-1 state with no clips, events, constraints or words of its own but its speed.
    Loaded empty(data_writer::write_state_machine("layer initial=rest\nstate rest\n"));
    ASSERT_NE(empty.resource, nullptr);
    const StateDefinition& rest = empty.resource->layers[0].states[0];
    EXPECT_EQ(rest.kind, u32(state_kind_none));
    EXPECT_TRUE(rest.animations.empty());
    EXPECT_TRUE(rest.timed_events.empty());
    EXPECT_TRUE(rest.constraints.empty());
}

// Damage in the stream itself: each refused by name, nothing leaked.
TEST(StateMachineResource, DamagedStreamsAreRefusedByName) {
    std::string good = data_writer::write_state_machine("layer initial=s\nstate s clips=x\n");
    // Layer count, state count, then state s: its u64 id, its kind, its clip count.
    const size_t s_kind = 16;
    const size_t s_clip_count = 20;
    auto word = [&](size_t at, u32 value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    auto text = [](const char* source) { return data_writer::write_state_machine(source); };
    struct Case {
        const char* what;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {"sound", good, nullptr},
        {"cut short", good.substr(0, good.size() - 3), "its lists run past its end"},
        {"no bytes", "", "its lists run past its end"},
        {"layer count past the bytes", word(0, 0x10000000u), "its lists run past its end"},
        {"clip count past the bytes", word(s_clip_count, 0xFFFFFFFFu),
         "its lists run past its end"},
        {"unknown kind", word(s_kind, 9), "a state has an unknown kind"},
        {"a clip state without clips", text("layer\nstate s kind=clip\n"),
         "a state that plays clips lists none"},
        {"19 clips",
         text("layer\nstate s kind=blend_set clips=a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s\n"),
         "a state plays more than 18 clips"},
        {"5 constraints",
         text("weights w\ntarget t 0 0 0\nconstraint p position weights=w target=t\n"
              "layer\nstate s constraints=p,p,p,p,p\n"),
         "a state lists more than 4 constraints"},
        {"a blend set short of weight programs",
         text("layer\nstate s kind=blend_set clips=a,b\nweight 1\n"),
         "a blend set's weight programs do not match its clips"},
    };
    test::TestAllocator allocator;
    for (const Case& c : cases) {
        test::LogCapture log;
        InputArchive archive = test::memory_archive(c.bytes, allocator);
        u64 name = IdHash64("machines/hero").id;
        void* loaded =
            StateMachineResource::load(nullptr, &name, archive, allocator, nullptr, nullptr);
        EXPECT_EQ(loaded != nullptr, c.fault == nullptr) << c.what;
        if (c.fault) {
            EXPECT_TRUE(log.contains(std::string("State machine ") +
                                     IdHash64::to_string(IdHash64("machines/hero")) +
                                     " refused: " + c.fault))
                << c.what;
        }
        StateMachineResource::unload(nullptr, loaded, allocator, nullptr);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// Every index a machine follows at run time must lie inside the array it names: one damage to a
// sound resource at a time.
TEST(StateMachineResource, TheCheckRefusesEveryIndexOutsideItsArray) {
    using Damage = void (*)(StateMachineResource&);
    struct Case {
        const char* what;
        Damage damage;
        const char* fault;
    } cases[] = {
        {"initial state", [](StateMachineResource& r) { r.layers[0].initial_state = 3; },
         "a layer's initial state is outside the layer"},
        {"transition target",
         [](StateMachineResource& r) { r.layers[0].states[0].transitions[0].target = 3; },
         "a transition targets a state outside its layer"},
        {"mask", [](StateMachineResource& r) { r.layers[0].states[1].mask = 2; },
         "a state's mask names a weight table the machine does not have"},
        {"time variable", [](StateMachineResource& r) { r.layers[0].states[2].time_variable = 2; },
         "a driven state's time variable is not one of the machine's"},
        {"actor set", [](StateMachineResource& r) { r.layers[1].states[1].actor_set = 1; },
         "a physics state names an actor set the machine does not have"},
        {"constraint index",
         [](StateMachineResource& r) { r.layers[0].states[1].constraints[1] = 2; },
         "a state names a constraint the table does not have"},
        {"speed program start",
         [](StateMachineResource& r) { r.layers[0].states[0].speed_program = 1000; },
         "a program starts outside its state's words"},
        {"weight program start",
         [](StateMachineResource& r) { r.layers[0].states[1].weight_programs[1] = 1000; },
         "a program starts outside its state's words"},
        {"program without its end",
         [](StateMachineResource& r) { r.layers[0].states[0].program_words.back() = 0; },
         "a program runs past its state's words"},
        {"underflowing program",
         [](StateMachineResource& r) {
             PodArray<u32>& words = r.layers[0].states[0].program_words;
             words[r.layers[0].states[0].speed_program] = expression_operator | 0;
         },
         "a program takes more values than it pushed"},
        {"variable in a program",
         [](StateMachineResource& r) {
             PodArray<u32>& words = r.layers[0].states[1].program_words;
             words[r.layers[0].states[1].weight_programs[0]] = expression_variable | 2;
         },
         "a program names a variable the machine does not have"},
        {"variable defaults", [](StateMachineResource& r) { r.variable_defaults.resize(1); },
         "its variable names and defaults differ in count"},
        {"constraint offsets",
         [](StateMachineResource& r) {
             u32 count = 200;
             std::memcpy(r.constraint_table.data(), &count, 4);
         },
         "its constraint offsets run past the table"},
        {"constraint record outside",
         [](StateMachineResource& r) {
             u32 offset = r.constraint_table.size() - 4;
             std::memcpy(r.constraint_table.data() + 4, &offset, 4);
         },
         "a constraint record lies outside the table"},
        {"constraint kind 2",
         [](StateMachineResource& r) {
             u32 offset;
             std::memcpy(&offset, r.constraint_table.data() + 4, 4);
             u32 kind = 2;
             std::memcpy(r.constraint_table.data() + offset, &kind, 4);
         },
         "a constraint record has an unknown kind"},
        {"constraint weight table",
         [](StateMachineResource& r) {
             r.weight_tables.resize(0);
             r.layers[0].states[1].mask = ~0u;
         },
         "a constraint names a weight table the machine does not have"},
        {"constraint target",
         [](StateMachineResource& r) {
             r.constraint_target_names.resize(1);
             r.constraint_target_positions.resize(1);
         },
         "a constraint names a target the machine does not have"},
    };
    for (const Case& c : cases) {
        Loaded loaded(data_writer::write_state_machine(full));
        ASSERT_NE(loaded.resource, nullptr);
        c.damage(*loaded.resource);
        const char* fault = loaded.resource->check();
        EXPECT_STREQ(fault, c.fault) << c.what;
    }
}

} // namespace
} // namespace korvalin

/*
 * Runs animation state machines built from short text descriptions over a three-bone chain,
 * together with the blender and player that turn their states into poses. The text goes through
 * the data writer and the resource loader, so each test also passes through the stored byte form.
 * A frame steps the machines first, then gathers clip events, then updates the player and the
 * blenders, and the tests read states, clock times, poses and the shared event stream afterwards.
 * Triggers are sent between frames, and expected values follow from the clip lengths, markers and
 * events in the clips table.
 */
#include "animation/animation_blender.h"
#include "animation/animation_player.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/state_machine_resource.h"
#include "foundation/io/input_archive.h"
#include "foundation/math/random.h"
#include "foundation/text/id_hash.h"
#include "tests/animation/bone_chain.h"
#include "tests/animation/scene_graph_fixture.h"
#include "tests/support/data_fixture.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/state_machine_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::chain;
using test::Skeleton;
using test::TestGraph;

// The names and their order match the nodes of chain, so the skeleton, the machine text and the
// scene graph agree on three bones.
const char* const bones_text = "bone root\nbone hip\nbone hand\n";

// Machines know events, variables, targets and markers by 32-bit name hashes, so tests compare
// hashes and not strings.
u32 id32(const char* name) {
    return IdHash32(name).id;
}

// Clips every machine of these tests can name: "one" and "other" last a second, "two" two
// seconds; "marked" has the markers left at 0.25 and right at 0.75; "stepping" raises footstep
// at 0.5.
const char* const clips[][2] = {
    {"one", "length 1\nbones 3\nrotation 1 0 0 0 0 1\n"},
    {"other", "length 1\nbones 3\nrotation 1 0 0 0 0.70710678 0.70710678\n"},
    {"two", "length 2\nbones 3\n"},
    {"marked", "length 1\nbones 3\nmarker 0.25 left\nmarker 0.75 right\n"},
    {"stepping", "length 1\nbones 3\nevent 0.5 footstep\n"},
};

// The clips above in resources, and a machine resource loaded from the data writer's bytes of
// text (kept in bytes, which the resource points into); null where the loader refuses it.
StateMachineResource* load_machine(test::MemoryResources& resources, const std::string& text,
                                   std::string& bytes, Allocator& allocator) {
    // The animation type gets its loader and its 16-byte alignment before the first clip is added,
    // and the clips are in place before the machine that names them is loaded.
    ResourceType* type = resources.manager().add_type(IdHash64("animation").id);
    type->load = load_animation_resource;
    type->alignment = 16;
    for (const auto& clip : clips)
        resources.add("animation", clip[0], data_writer::write_animation(clip[1]));
    bytes = data_writer::write_state_machine(text);
    InputArchive archive = test::memory_archive(bytes, allocator);
    u64 name = 1;
    return static_cast<StateMachineResource*>(
        StateMachineResource::load(nullptr, &name, archive, allocator, nullptr, nullptr));
}

// Physics states' actor sets as they are asked for.
struct RecordingActors final : AnimationStateActors {
    void create_state_actors(u64 owner, const ActorSet& set) override {
        // An entry holds the verb, the owner and the number of dynamic actors, such as "create 9
        // 2" for owner 9 with two actors, so one string comparison checks all three and the list
        // keeps the call order.
        calls.push_back("create " + std::to_string(owner) + " " +
                        std::to_string(set.dynamic_actors.size()));
    }
    void destroy_state_actors(u64 owner, const ActorSet& set) override {
        calls.push_back("destroy " + std::to_string(owner) + " " +
                        std::to_string(set.dynamic_actors.size()));
    }
    std::vector<std::string> calls;
};

// A machine over the chain, its blender and the player, stepped as the World steps them.
struct MachineKit {
    explicit MachineKit(const std::string& text, const char* machine_bones = bones_text,
                        u32 seed = 7)
        : player(pool.jobs), blenders(pool.jobs, &player),
          set(AnimationStateMachineContext{&resources.manager(), &actors}) {
        // Seeding comes before the machine is created, so anything creation draws from the global
        // generator is the same in every run.
        seed_global_random(seed);
        resource = load_machine(resources, machine_bones + text, bytes, allocator);
        EXPECT_NE(resource, nullptr) << text;
        // The blender has to exist first because the machine is created with a pointer to it.
        blender = blenders.create(&graph.poses, &skeleton.resource(), 5, owner);
        machine = set.create(resource, blender, owner, &graph.poses, &skeleton.resource());
    }
    ~MachineKit() {
        // The machine goes before the blender it points to, and the resource goes after both. The
        // pointer is null when the set refused to make the machine, as the test with another
        // skeleton expects.
        if (machine)
            set.destroy(machine);
        blenders.destroy(blender);
        StateMachineResource::unload(nullptr, resource, allocator, nullptr);
    }

    // One world frame of animation; the events it emitted, by id.
    std::vector<u32> frame(f32 dt) {
        // The machines run first and write their own events to the stream. The blenders' clip
        // events are collected before the player and blenders move on, so they come from the
        // previous frame's evaluation and arrive one frame late.
        set.update(dt, pool.jobs);
        blenders.emit_events(set.event_stream);
        player.update(nullptr);
        player.set_all_evaluate_flags(0);
        blenders.update(dt);
        std::vector<u32> ids;
        // A record takes 24 bytes and its payload starts 8 bytes in, so a 48-byte stream is read
        // at 0 and 24. The payload is copied out with memcpy because the byte buffer promises no
        // alignment for it.
        for (u32 at = 0; at + 24 <= set.event_stream.size(); at += 24) {
            AnimationEventPayload payload;
            std::memcpy(&payload, set.event_stream.data() + at + 8, sizeof payload);
            EXPECT_EQ(payload.unit, owner);
            ids.push_back(payload.event);
        }
        // Emptying the stream here makes the next call return its own events alone.
        set.event_stream.resize(0);
        return ids;
    }
    // Gives -2 for a layer the machine does not have, which keeps that case apart from the -1 of a
    // layer that has no state.
    i32 state(u32 layer) {
        i32 states[8];
        u32 n = machine->get_state(states, 8);
        return layer < n ? states[layer] : -2;
    }
    // Asks the blender which clip weighs most in the layer's current source; the ratio is a
    // required output that these tests do not use.
    const AnimationResource* dominant(u32 layer) {
        f32 ratio = 0;
        return blender->dominant_clip(machine->playback(layer).handle, ratio);
    }
    const AnimationResource* clip(const char* name) {
        return static_cast<const AnimationResource*>(
            resources.manager().get(IdHash64("animation").id, IdHash64(name).id));
    }
    // Reads the player's clock for the first clip of the layer's source, which is separate from
    // the time the machine keeps in its playback. Without a source the result is -1, a time no
    // clip can have.
    f64 clip_time(u32 layer) {
        const BlendSource* source = blender->find_source(machine->playback(layer).handle);
        return source ? player.time_and_loops(source->handles[0]).time : -1.0;
    }

    static constexpr u64 owner = 0x8000000000000009ull;
    // Members are built in this order, and the constructor relies on it: the pool comes before the
    // player, the player before the blenders, and the resources and actors before the set that
    // takes their addresses. Destruction runs in reverse.
    test::TestAllocator allocator;
    TestGraph graph{chain};
    Skeleton skeleton{bones_text};
    test::JobPool pool{1};
    test::MemoryResources resources;
    RecordingActors actors;
    AnimationPlayer player;
    AnimationBlenderSet blenders;
    AnimationStateMachineSet set;
    // Must stay unchanged while the resource is loaded, since the resource points into it.
    std::string bytes;
    StateMachineResource* resource = nullptr;
    AnimationBlender* blender = nullptr;
    AnimationStateMachine* machine = nullptr;
};

// Many units' machines over one player, stepped as the World steps them; the machines either
// through the set (those whose frame stays local in a job) or one by one in list order, as the
// set's update must behave. No blender shares evaluations: which of two sharing blenders takes
// the clip events of their evaluation depends on which batch of the blender job runs first.
struct Crowd {
    static constexpr u32 units = 150;

    Crowd(const std::string& text, u32 workers)
        : pool(workers), player(pool.jobs), blenders(pool.jobs, &player),
          set(AnimationStateMachineContext{&resources.manager(), nullptr}) {
        // Each crowd reseeds with the same number as it is built, so two crowds built one after
        // the other from the same text start from equal random draws.
        seed_global_random(11);
        resource = load_machine(resources, bones_text + text, bytes, allocator);
        // A refused resource leaves the machine list empty, which the test notices by comparing
        // the list's size with units.
        for (u32 i = 0; i < units && resource; ++i) {
            // Each graph is allocated on its own, so the pose addresses given to blenders and
            // machines stay valid while the vector grows.
            graphs.push_back(std::make_unique<TestGraph>(chain));
            // Owners differ by unit, so a comparison of stream bytes also notices events that were
            // credited to the wrong unit.
            u64 owner = 0x8000000000000000ull + i;
            AnimationBlender* blender =
                blenders.create(&graphs[i]->poses, &skeleton.resource(), 5, owner);
            machines.push_back(
                set.create(resource, blender, owner, &graphs[i]->poses, &skeleton.resource()));
        }
    }
    ~Crowd() {
        for (AnimationStateMachine* machine : machines) {
            // The blender is read from the machine before the machine is destroyed, because the
            // crowd keeps no other pointer to it.
            AnimationBlender* blender = machine ? machine->blender : nullptr;
            set.destroy(machine);
            blenders.destroy(blender);
        }
        StateMachineResource::unload(nullptr, resource, allocator, nullptr);
    }

    // Frame n: a seventh of the units is told to go or to stop, then the animation half of a
    // world frame; the stream's bytes.
    std::string frame(u32 n, f32 dt, bool in_order) {
        // Unit 3 is told in frames 3, 10, 17 and so on. The word changes every seven frames, so it
        // gets go in frame 3, stop in frame 10 and go again in frame 17.
        for (u32 i = n % 7; i < machines.size(); i += 7)
            machines[i]->trigger_event(id32(n / 7 % 2 ? "stop" : "go"), nullptr);
        // The in-order path writes straight to the set's stream on the calling thread, which gives
        // the event order that the job path is measured against.
        if (in_order) {
            for (AnimationStateMachine* machine : machines)
                machine->update(dt, set.event_stream);
        } else {
            set.update(dt, pool.jobs);
        }
        blenders.emit_events(set.event_stream);
        player.update(nullptr);
        player.set_all_evaluate_flags(0);
        blenders.update(dt);
        // The bytes are copied before the stream is emptied, so the caller can compare whole
        // frames.
        std::string stream(set.event_stream.begin(), set.event_stream.end());
        set.event_stream.resize(0);
        return stream;
    }

    test::TestAllocator allocator;
    Skeleton skeleton{bones_text};
    test::JobPool pool;
    test::MemoryResources resources;
    AnimationPlayer player;
    AnimationBlenderSet blenders;
    AnimationStateMachineSet set;
    std::string bytes;
    StateMachineResource* resource = nullptr;
    std::vector<std::unique_ptr<TestGraph>> graphs;
    std::vector<AnimationStateMachine*> machines;
};

TEST(AnimationStateMachine, TheSetsJobStepsMachinesAsTheyWouldOneByOne) {
    // The text mixes random clip picks, end events, triggers and blend sets. Layer 0 raises stride
    // and tick, and layer 1 changes state on them, so an event handled in the wrong order would
    // change states as well as the stream.
    const std::string text =
        "variable speed 0.3\nvariable rate 1\n"
        "layer initial=idle\n"
        "state idle clips=one,other loop random=no_repeat end_event=tick end_lead=0.1\n"
        "speed rate\ntimed 0.3 half\ntransition go walk time=0.2\n"
        "state walk clips=stepping loop\nspeed rate\ntimed 0.2 stride kind=trigger\n"
        "transition go run time=0.2\ntransition stop idle time=0.3 mode=at_end\n"
        "state run kind=blend_set clips=one,two loop\nweight 1 - speed\nweight speed\n"
        "transition stop idle time=0.2\n"
        "layer initial=rest\nstate rest\ntransition stride lean time=0.1\n"
        "transition tick lean time=0.1\n"
        "state lean clips=two\ntimed 0.1 leaned kind=enter\ntransition stride rest time=0.25\n"
        "transition tick rest\n";
    // Both crowds get the same text and the same seed; they differ in their worker count and in
    // how their machines are stepped.
    Crowd jobs(text, 4);
    Crowd reference(text, 1);
    ASSERT_EQ(jobs.machines.size(), Crowd::units);
    ASSERT_EQ(reference.machines.size(), Crowd::units);
    // Units at their own rates reach their events in different frames, local ones among them.
    for (u32 i = 0; i < Crowd::units; ++i) {
        // Slot 1 is rate, the second variable declared. The values run from 0.6 to 1.32, since i %
        // 37 reaches 36, and the reference gets exactly the same floats.
        jobs.machines[i]->variables[1] = 0.6f + 0.02f * f32(i % 37);
        reference.machines[i]->variables[1] = jobs.machines[i]->variables[1];
    }
    u32 events = 0;
    for (u32 n = 0; n < 90; ++n) {
        SCOPED_TRACE(testing::Message() << "frame " << n);
        std::string stream = jobs.frame(n, 1.0f / 30, false);
        // Both crowds advance inside this loop with equal input, so the first difference stops the
        // test at the frame where it appears.
        ASSERT_EQ(stream, reference.frame(n, 1.0f / 30, true)) << "the events and their order";
        events += u32(stream.size() / 24);
        ASSERT_EQ(jobs.player.instance_count(), reference.player.instance_count());
        ASSERT_EQ(jobs.player.evaluation_count(), reference.player.evaluation_count());
        for (u32 i = 0; i < Crowd::units; ++i) {
            const AnimationBlender& a = *jobs.machines[i]->blender;
            const AnimationBlender& b = *reference.machines[i]->blender;
            ASSERT_EQ(a.has_pose, b.has_pose) << "unit " << i;
            // Poses are compared bit for bit and not within a tolerance, because the same
            // arithmetic must give the same result however the work is split among threads.
            ASSERT_EQ(std::memcmp(a.result.rotations, b.result.rotations,
                                  a.result.count * sizeof(Quaternion)),
                      0)
                << "unit " << i;
            ASSERT_EQ(std::memcmp(a.result.positions, b.result.positions,
                                  a.result.count * sizeof(Vector3)),
                      0)
                << "unit " << i;
            for (u32 layer = 0; layer < 2; ++layer)
                ASSERT_EQ(jobs.machines[i]->playback(layer).time,
                          reference.machines[i]->playback(layer).time);
        }
    }
    // Without this, a run in which no event was ever raised would compare empty streams and pass.
    EXPECT_GT(events, Crowd::units) << "the frames raise events for the order to be checked";
}

TEST(AnimationStateMachine, LookupsAnswerByNameAndIndex) {
    // Three variables are declared and two share a name, so speed takes slots 0 and 1 and lean
    // takes slot 2. The second layer names no initial state.
    MachineKit listed("event go\nevent stop\nvariable speed 1\nvariable speed 2\nvariable lean 0\n"
                      "target aim 1 2 3\n"
                      "layer initial=a\nstate a clips=one loop\nlayer\nstate b clips=two\n");
    ASSERT_NE(listed.machine, nullptr);
    AnimationStateMachine& m = *listed.machine;
    EXPECT_TRUE(m.has_event(id32("go")));
    EXPECT_FALSE(m.has_event(id32("jump")));
    EXPECT_EQ(m.find_variable(id32("speed")), 0) << "the first of repeated names";
    EXPECT_EQ(m.find_variable(id32("lean")), 2);
    EXPECT_EQ(m.find_variable(id32("none")), -1);
    EXPECT_EQ(m.find_constraint_target(id32("aim")), 0);
    EXPECT_EQ(m.find_constraint_target(id32("none")), -1);
    // The repeated name keeps a slot of its own with its own starting value, although a lookup by
    // name finds the first.
    EXPECT_EQ(m.variables[1], 2.0f);
    // Row 3 of the matrix holds the translation, and column 1 is the y of 1 2 3. The root stands
    // at the origin, so nothing is added to it.
    EXPECT_EQ(m.constraint_targets[0].m[3][1], 2.0f) << "placed from the unit's root";

    // More room than layers: only the layers are written; a layer without a state gives -1.
    i32 states[32];
    // Filled with a value that no state index takes here, so an entry left alone can be told from
    // a written one.
    std::fill(std::begin(states), std::end(states), 99);
    EXPECT_EQ(m.get_state(states, 32), 2u);
    EXPECT_EQ(states[0], 0);
    EXPECT_EQ(states[1], -1);
    EXPECT_EQ(states[2], 99);

    // -1 leaves a layer; a state the layer lacks too.
    const i32 set_values[] = {-1, 0};
    m.set_state(set_values, 2);
    EXPECT_EQ(listed.state(0), 0);
    EXPECT_EQ(listed.state(1), 0);
    // 5 is past layer 0's single state, -7 is a negative other than -1, and 3 is meant for a third
    // layer that the machine lacks.
    const i32 outside[] = {5, -7, 3};
    m.set_state(outside, 3);
    EXPECT_EQ(listed.state(0), 0);
    EXPECT_EQ(listed.state(1), 0);
    // Starting from ones shows that asking for an unknown layer writes zeros and does not simply
    // leave the array alone.
    f32 info[2] = {1, 1};
    m.layer_info(9, info);
    EXPECT_EQ(info[0], 0.0f);
    EXPECT_EQ(info[1], 0.0f);

    // With no event list every event is known.
    MachineKit open("layer\nstate a\n");
    EXPECT_TRUE(open.machine->has_event(id32("anything")));
}

TEST(AnimationStateMachine, RandomClipsArePickedFromTheMachinesSeed) {
    struct Case {
        const char* random;
        bool changes_at_every_loop;
    } cases[] = {{"no_repeat", true}, {"enter", false}};
    // With two clips, a pick that may not repeat has to be the other clip, so no_repeat changes at
    // every loop whatever the seed. The enter mode picks once, when the state is entered, and
    // keeps that clip.
    for (const Case& c : cases) {
        MachineKit kit(std::string("layer initial=a\nstate a clips=one,other loop random=") +
                       c.random + "\n");
        ASSERT_NE(kit.machine, nullptr);
        const AnimationResource* before = kit.dominant(0);
        ASSERT_TRUE(before == kit.clip("one") || before == kit.clip("other"));
        u32 loops = 0;
        // Twelve frames of 0.3 s make 3.6 s, which takes a one-second clip past its end three
        // times.
        for (int i = 0; i < 12; ++i) {
            kit.frame(0.3f);
            // Clips are compared just when the loop count has moved, since a new pick is made at a
            // loop's end.
            if (kit.machine->playback(0).loop_count == loops)
                continue;
            loops = kit.machine->playback(0).loop_count;
            const AnimationResource* now = kit.dominant(0);
            EXPECT_EQ(now != before, c.changes_at_every_loop) << c.random << " loop " << loops;
            before = now;
        }
        // Makes sure the comparison inside the loop really ran.
        EXPECT_GE(loops, 2u);
    }
}

TEST(AnimationStateMachine, TheEndEventFiresOncePerStay) {
    // Layer 1 flips between x and y on every "finish" that layer 0's looping state raises.
    MachineKit kit("layer initial=a\nstate a clips=one loop end_event=finish end_lead=0.1\n"
                   "layer initial=x\nstate x\ntransition finish y\nstate y\n"
                   "transition finish x\n");
    // Twelve quarter-second frames take the one-second clip through three loops. With a lead of
    // 0.1 the end event is due at 0.9, which the fourth frame passes on its way from 0.75 to 1.
    for (int i = 0; i < 12; ++i)
        kit.frame(0.25f);
    EXPECT_EQ(kit.state(1), 1) << "three loops, one flip";
}

TEST(AnimationStateMachine, AnInternalEventComesBeforeTheEndEvent) {
    MachineKit kit("layer initial=a\nstate a clips=one end_event=finish end_lead=0.2\n"
                   "timed 0.9 ping kind=trigger\n"
                   "layer initial=idle\nstate idle\ntransition ping pinged\n"
                   "transition finish finished\nstate pinged\ntransition finish finished\n"
                   "state finished\n");
    // One frame passes both points: the end event is due at 1 - 0.2 = 0.8 and ping at 0.9. Had
    // finish come first, layer 1 would have gone from idle straight to state 2.
    kit.frame(0.95f);
    EXPECT_EQ(kit.state(1), 1) << "the timed event wins the update";
    // The end event was put off and not lost: this short frame raises it, and layer 1 goes from
    // pinged to finished.
    kit.frame(0.01f);
    EXPECT_EQ(kit.state(1), 2) << "the end event follows";
}

TEST(AnimationStateMachine, AtEndWaitsUntilTheBlendTimeIsLeft) {
    MachineKit kit("event go\nlayer initial=a\nstate a clips=one loop\n"
                   "transition go b time=0.3 mode=at_end\nstate b clips=two\n");
    kit.frame(0.2f);
    kit.machine->trigger_event(id32("go"), nullptr);
    EXPECT_TRUE(kit.machine->playback(0).pending);
    // At 0.2 s the clip has 0.8 s left, and the blend needs the last 0.3 s, so the wait is 0.8 -
    // 0.3 = 0.5 s.
    EXPECT_NEAR(kit.machine->playback(0).pending_delay, 0.5, 1e-6);
    for (f32 dt : {0.3f, 0.15f}) {
        kit.frame(dt);
        EXPECT_EQ(kit.state(0), 0) << "0.45 s of the 0.5 s passed";
    }
    // The time waited is now 0.55 s, past the 0.5 s delay, so the transition is taken and nothing
    // stays pending.
    kit.frame(0.1f);
    EXPECT_EQ(kit.state(0), 1);
    EXPECT_FALSE(kit.machine->playback(0).pending);
}

TEST(AnimationStateMachine, MarkerTransitionsWaitForTheirMarker) {
    const std::string text = "layer initial=a\nstate a clips=marked loop\n"
                             "transition go b mode=next_marker marker=right\n"
                             "transition wrap b mode=next_marker\nstate b clips=marked\n"
                             "layer initial=n\nstate n\ntransition go m marker=right\nstate m\n";
    {
        MachineKit kit(text);
        // At 0.1 s the next marker is left at 0.25, while the transition asks for right, so the
        // event is dropped and nothing is queued.
        kit.frame(0.1f);
        kit.machine->trigger_event(id32("go"), nullptr);
        EXPECT_FALSE(kit.machine->playback(0).pending) << "the next marker is left";
        EXPECT_EQ(kit.state(1), 0) << "a layer without a source has no marker to hold";
        kit.frame(0.4f);
        kit.machine->trigger_event(id32("go"), nullptr);
        ASSERT_TRUE(kit.machine->playback(0).pending);
        // At 0.5 s the next marker is right at 0.75, which is 0.25 s away.
        EXPECT_NEAR(kit.machine->playback(0).pending_delay, 0.25, 1e-6);
        EXPECT_EQ(kit.machine->playback(0).pending_marker, id32("right"));
        kit.frame(0.3f);
        EXPECT_EQ(kit.state(0), 1);
        // The frame ends at 0.8 s in the old clip, yet the new state stands at its own right
        // marker, 0.75, without the extra 0.05 s.
        EXPECT_NEAR(kit.machine->playback(0).time, 0.75, 1e-6) << "aligned to right";
    }
    {
        // Past the last marker of a looping clip the delay wraps through its end.
        MachineKit kit(text);
        kit.frame(0.9f);
        kit.machine->trigger_event(id32("wrap"), nullptr);
        ASSERT_TRUE(kit.machine->playback(0).pending);
        // From 0.9 s there is 0.1 s to the end and another 0.25 s to left in the next pass, 0.35 s
        // in all. This transition names no marker, so the next one is taken whichever it is.
        EXPECT_NEAR(kit.machine->playback(0).pending_delay, 0.35, 1e-6);
        EXPECT_EQ(kit.machine->playback(0).pending_marker, id32("left"));
    }
}

TEST(AnimationStateMachine, KeepPhaseStartsTheTargetAtAFraction) {
    struct Case {
        const char* mode;
        // Null when the event is sent without a parameter.
        const AnimationEventParameter* parameter;
        f64 time; // of the target, two seconds long
    };
    // The parameter's fraction replaces the phase of the state being left: 0.25 of two seconds is
    // 0.5 s, whereas the phase of 0.4 gives 0.8 s.
    const AnimationEventParameter quarter{1, 0, 0.25f};
    // A fraction of zero still counts as given and starts the target at 0, unlike a missing
    // parameter.
    const AnimationEventParameter zero{1, 0, 0.0f};
    // Its second field is 3 and not 0, so its 0.9 is ignored and the phase of 0.4 applies, giving
    // 0.8 s and not 1.8 s.
    const AnimationEventParameter other_key{1, 3, 0.9f};
    const Case cases[] = {
        {"keep_phase", nullptr, 0.8},  {"keep_phase_end", nullptr, 0.8},
        {"keep_phase", &quarter, 0.5}, {"keep_phase_end", &quarter, 0.5},
        {"keep_phase", &zero, 0.0},    {"keep_phase", &other_key, 0.8},
    };
    for (const Case& c : cases) {
        MachineKit kit(std::string("layer initial=a\nstate a clips=one loop\ntransition go b "
                                   "mode=") +
                       c.mode + "\nstate b clips=two loop\n");
        kit.frame(0.4f);
        kit.machine->trigger_event(id32("go"), c.parameter);
        EXPECT_EQ(kit.state(0), 1);
        EXPECT_NEAR(kit.machine->playback(0).time, c.time, 1e-6) << c.mode;
        // A frame of zero length hands the start time to the player without moving it, so the
        // player's clock can be held to the same value.
        kit.frame(0.0f);
        EXPECT_NEAR(kit.clip_time(0), c.time, 1e-6) << c.mode;
    }
}

TEST(AnimationStateMachine, ADrivenClipTakesItsTimeFromAVariable) {
    struct Case {
        // The value is used as seconds and kept within the clip's two seconds: -1 becomes 0, 7
        // becomes 2, and NaN becomes 0.
        f32 value;
        f64 time;
    } cases[] = {{0.5f, 0.5}, {-1.0f, 0.0}, {std::nanf(""), 0.0}, {7.0f, 2.0}, {1.25f, 1.25}};
    for (const Case& c : cases) {
        MachineKit kit("variable t 0\nlayer initial=d\nstate d kind=driven clips=two time=t\n"
                       "timed 0.1 tick\ntimed 0.2 poke kind=trigger\n");
        kit.machine->variables[0] = c.value;
        // The half second that passes must not move the clip, because its time comes from the
        // variable alone.
        std::vector<u32> events = kit.frame(0.5f);
        EXPECT_NEAR(kit.clip_time(0), c.time, 1e-6) << c.value;
        EXPECT_EQ(kit.machine->playback(0).speed, 0.0f);
        EXPECT_TRUE(events.empty()) << "a driven clip raises no timed events";
    }
}

TEST(AnimationStateMachine, EnterAndExitEventsReachTheStreamInTheNextUpdate) {
    MachineKit kit("layer initial=a\nstate a clips=one loop\ntimed 0.5 leaving kind=exit\n"
                   "transition go b\nstate b clips=two\ntimed 0 arrived kind=enter\n"
                   "timed 0.05 mid\ntimed 0.1 later kind=enter\n");
    EXPECT_TRUE(kit.frame(0.2f).empty()) << "the scan stops at an exit event";
    // The transition has no mode, so the state changes inside this call, but its exit and enter
    // events wait for the next update to reach the stream.
    kit.machine->trigger_event(id32("go"), nullptr);
    EXPECT_EQ(kit.frame(0.01f), (std::vector<u32>{id32("leaving"), id32("arrived")}));
    // The plain event mid ends the run of leading enter events, so later is not raised on entry.
    // At 0.02 s, mid's own time of 0.05 has not come either.
    EXPECT_TRUE(kit.frame(0.01f).empty()) << "only the leading enter events are raised";
}

TEST(AnimationStateMachine, TimedAndClipEventsReachTheStream) {
    MachineKit kit("layer initial=a\nstate a clips=stepping loop\ntimed 0.25 half\n");
    EXPECT_TRUE(kit.frame(0.2f).empty());
    // The frame goes from 0.2 to 0.3 s and passes half at 0.25.
    EXPECT_EQ(kit.frame(0.1f), std::vector<u32>{id32("half")});
    // The clip's own event is raised by the player's evaluation, a frame after it is passed.
    std::vector<u32> seen;
    // These frames end at about 0.4, 0.5, 0.6 and 0.7 s, enough to pass footstep at 0.5 and leave
    // a frame for it to arrive.
    for (int i = 0; i < 4; ++i)
        for (u32 id : kit.frame(0.1f))
            seen.push_back(id);
    EXPECT_EQ(seen, std::vector<u32>{id32("footstep")});
}

// A looping clip's event reaches the stream once per pass at any frame length, frames that cross
// the loop's end included, played alone or as the heavier clip of a blend set. The player's clock
// says how many passes have reached the event: loops completed, and this pass once its time (as
// the evaluation compares it) is at the event; the stream has them a frame later.
TEST(AnimationStateMachine, ALoopingClipsEventIsRaisedOncePerPassAtAnyFrameLength) {
    // In the second machine speed is 0.75, so stepping weighs 0.75 against 0.25 for one, and the
    // state plays at 0.6 + 0.75 * 0.6 = 1.05.
    const char* const machines[] = {
        "layer initial=a\nstate a clips=stepping loop\n",
        "variable speed 0.75\nlayer initial=move\n"
        "state move kind=blend_set clips=one,stepping loop\nweight 1 - speed\nweight speed\n"
        "speed 0.6 + speed * 0.6\n",
    };
    const f32 steps[] = {1.0f / 60, 1.0f / 30, 0.05f, 0.1f, 0.25f, 0.3f, 0.45f, 0.7f, 0.9f};
    for (const char* machine : machines) {
        for (f32 dt : steps) {
            SCOPED_TRACE(testing::Message() << machine << "dt " << dt);
            MachineKit kit(machine);
            const BlendSource* source = kit.blender->find_source(kit.machine->playback(0).handle);
            ASSERT_NE(source, nullptr);
            // The last clip is stepping in both machines: index 0 when it plays alone and index 1
            // in the blend set.
            u32 stepping = source->handles[source->clip_count - 1];
            u32 raised = 0, passed = 0;
            AnimationTimeAndLoops at{0.0, 0};
            while (at.loops < 4) {
                for (u32 id : kit.frame(dt)) {
                    EXPECT_EQ(id, id32("footstep"));
                    ++raised;
                }
                // Compared before passed is refreshed, which allows for the one-frame delay. With
                // dt 0.3 and speed 1, the second frame ends at 0.6 and sets passed to 1, and the
                // third frame delivers the event.
                ASSERT_EQ(raised, passed) << "at " << at.time << " after " << at.loops << " loops";
                at = kit.player.time_and_loops(stepping);
                passed = at.loops + (f32(at.time) >= 0.5f ? 1 : 0);
            }
        }
    }
}

TEST(AnimationStateMachine, BlendSetWeightsFollowTheirPrograms) {
    MachineKit kit("variable speed 0.25\nlayer initial=move\n"
                   "state move kind=blend_set clips=one,two loop\nweight 1 - speed\n"
                   "weight speed\nspeed 1 + speed\n");
    kit.frame(0.1f);
    const BlendSource* source = kit.blender->find_source(kit.machine->playback(0).handle);
    ASSERT_NE(source, nullptr);
    // With speed at 0.25 the programs give 1 - 0.25 = 0.75 and 0.25, and the state's own speed is
    // 1 + 0.25 = 1.25. The ratio of 2 is the second clip's two seconds over the first clip's one.
    EXPECT_FLOAT_EQ(source->weights[0], 0.75f);
    EXPECT_FLOAT_EQ(source->weights[1], 0.25f);
    EXPECT_FLOAT_EQ(source->ratios[1], 2.0f);
    EXPECT_FLOAT_EQ(kit.machine->playback(0).speed, 1.25f);
    // The first weight becomes 1 - 3 = -2 and is clamped to 0, while the second stays at 3:
    // weights are not scaled to add up to 1. The source is updated in place, so the pointer from
    // before still reads it.
    kit.machine->variables[0] = 3.0f;
    kit.frame(0.1f);
    EXPECT_EQ(source->weights[0], 0.0f) << "a negative weight is clamped";
    EXPECT_FLOAT_EQ(source->weights[1], 3.0f);
}

TEST(AnimationStateMachine, PhysicsStatesMakeAndDropTheirActorsAndHoldThePose) {
    MachineKit kit("actors ragdoll dynamic=hip,hand\nlayer initial=a\nstate a clips=one loop\n"
                   "transition fall limp\nstate limp kind=physics actors=ragdoll\n"
                   "transition rise a time=0.2\n");
    // Raises the hip from its usual height of 1 to 3, so a pose held from the nodes can be told
    // from the chain's resting pose.
    kit.graph.locals[1].position = {0, 3, 0};
    kit.graph.update();
    kit.machine->trigger_event(id32("fall"), nullptr);
    std::string owner = std::to_string(MachineKit::owner);
    // The actors are asked for inside trigger_event, before any frame runs, and the 2 counts hip
    // and hand.
    EXPECT_EQ(kit.actors.calls, std::vector<std::string>{"create " + owner + " 2"});
    kit.frame(0.1f);
    EXPECT_FLOAT_EQ(kit.blender->result.positions[1].y, 3.0f) << "the nodes' pose is held";
    kit.machine->trigger_event(id32("rise"), nullptr);
    // The actors are dropped as soon as the state is left, without waiting for the 0.2 s blend to
    // finish.
    EXPECT_EQ(kit.actors.calls.back(), "destroy " + owner + " 2");
    EXPECT_EQ(kit.state(0), 0);
}

TEST(AnimationStateMachine, AMachineForAnotherSkeletonIsNotMade) {
    // Declared before the kit, so it is already listening when the kit's constructor makes the set
    // refuse the machine.
    test::LogCapture log;
    // The machine text is written for two bones while the kit's skeleton has three. The resource
    // itself loads, and the mismatch is found when the machine is created for the unit.
    MachineKit kit("weights upper hip=1\nlayer initial=a\nstate a clips=one mask=upper\n",
                   "bone root\nbone hip\n");
    EXPECT_EQ(kit.machine, nullptr);
    EXPECT_EQ(kit.set.machine_count(), 0u);
    EXPECT_TRUE(log.contains("has 2 weights for a unit of 3 bones"));
}

} // namespace
} // namespace korvalin

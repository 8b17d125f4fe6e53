#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "foundation/math/math_values.h"
#include "particles/height_grid.h"
#include "particles/particle_world.h"
#include "particles/vector_field.h"
#include "particles/vector_field_world.h"
#include "physics/physics_events.h"
#include "physics/physics_sdk.h"
#include "physics/unit_actor_template.h"
#include "render_objects/scatter_system.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/line_object_messages.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/render_line_object_set.h"
#include "renderer/twins/render_scene_graph.h"
#include "script/lua_reference_table.h"
#include "tests/script/flow_fixture.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/world/level_fixture.h"
#include "tests/world/scripted_physics_world.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/vector_field_writer.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// The scene-graph updates in the update buffers in use: per buffer, the nodes each graph (by its
// render handle) sent.
using Reflected = std::vector<std::map<u32, std::set<u16>>>;

Reflected read_reflection(StateReflectionStream& stream) {
    Reflected buffers(stream.update_buffers_in_use());
    for (u32 b = 0; b < buffers.size(); ++b) {
        CommandBuffer& buffer = stream.update_buffer(b);
        for (u32 at = 0; at < buffer.size();) {
            CommandRecordHeader header;
            std::memcpy(&header, buffer.data() + at, sizeof header);
            const u8* payload = buffer.data() + at + header.payload_offset;
            SceneGraphUpdate update;
            std::memcpy(&update, payload, sizeof update);
            if (update.type_id == render_object_type_ids[render_type_scene_graph]) {
                std::set<u16>& nodes = buffers[b][update.handle];
                for (u32 i = 0; i < update.count; ++i) {
                    u16 node;
                    std::memcpy(&node,
                                payload + update.first_record + i * scene_graph_update_record_size +
                                    64,
                                sizeof node);
                    nodes.insert(node);
                }
            }
            at += header.size;
        }
    }
    return buffers;
}

// How often each graph was reflected, over all buffers.
std::map<u32, u32> reflection_counts(const Reflected& reflected) {
    std::map<u32, u32> counts;
    for (const auto& buffer : reflected) {
        for (const auto& entry : buffer)
            ++counts[entry.first];
    }
    return counts;
}

Matrix4x4 pose_at(f32 x, f32 y, f32 z) {
    return math::rotation_matrix({0, 0, 0, 1}, {x, y, z});
}

void expect_position(const Matrix4x4& m, f32 x, f32 y, f32 z) {
    EXPECT_NEAR(m.m[3][0], x, 1e-5f);
    EXPECT_NEAR(m.m[3][1], y, 1e-5f);
    EXPECT_NEAR(m.m[3][2], z, 1e-5f);
}

// Two units of two root nodes, the child's node 0 hung under the parent's node 0; its node 1
// stays its own.
struct LinkedPair {
    explicit LinkedPair(const Matrix4x4& parent_pose = Matrix4x4::identity()) {
        kit.add_unit("units/pair", "node root\nnode other\n");
        parent = kit.spawn("units/pair", parent_pose);
        child = kit.spawn("units/pair");
        kit.world->link_unit(child, 0, parent, 0);
    }

    test::WorldKit kit;
    Unit* parent;
    Unit* child;
};

// The line messages in the first update buffer of a stream.
u32 line_messages(StateReflectionStream& stream) {
    CommandBuffer& buffer = stream.update_buffer(0);
    buffer.rewind();
    u32 count = 0;
    CommandRecord record;
    while (buffer.next_record(record))
        count += record.kind == line_object_set_lines;
    buffer.rewind();
    return count;
}

// The bytes of a stream's unit buffers (every one past buffer 0, which every other writer
// shares), appended to bytes.
void append_unit_buffers(StateReflectionStream& stream, std::vector<u8>& bytes) {
    for (u32 b = 1; b < stream.update_buffers_in_use(); ++b) {
        CommandBuffer& buffer = stream.update_buffer(b);
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + buffer.size());
    }
}

// Whether every unit's render twin holds the unit's node worlds, bit for bit.
::testing::AssertionResult twins_match_units(test::WorldKit& kit, const std::vector<Unit*>& units,
                                             u32 frame) {
    for (Unit* unit : units) {
        const SceneGraph& graph = unit->graph();
        auto* twin = static_cast<RenderSceneGraph*>(
            kit.render.world.object_for_handle(u32(graph.render_handle)));
        if (!twin)
            return ::testing::AssertionFailure() << "frame " << frame << ": a unit has no twin";
        for (u32 node = 0; node < graph.node_count; ++node) {
            if (std::memcmp(&twin->world(node), &graph.worlds[node], sizeof(Matrix4x4)) != 0)
                return ::testing::AssertionFailure() << "frame " << frame << ", node " << node;
        }
    }
    return ::testing::AssertionSuccess();
}

// One world step in the order the update fixes, with its clocks. The physics world is scripted,
// so every physics step shows, and the world's lines show where they are sent; the scene steps
// with nothing to do take no stream buffers.
TEST(WorldUpdate, StepsRunInTheirFixedOrderAndTheClocksMoveOn) {
    test::ScriptedPhysicsWorld physics;
    test::WorldKit kit;
    World& world = *kit.world;
    // The scatter system steps first: physics finds the observer's travel spent already.
    auto& scatter = static_cast<BrushSystem&>(*world.services().brush_system);
    u32 observer = scatter.make_observer({0, 0, 0}, {0, 0, 0, 1});
    std::vector<f32> travel;
    Calls stepped;
    physics.step = [&](f32 dt) {
        stepped.push_back("physics step " + std::to_string(dt));
        travel.push_back(scatter.observer(observer).travelled);
    };
    world.stand_in_services().physics_world = &physics;
    kit.apply();
    kit.log.take();
    Calls seen;
    u32 lines_sent = 0;
    physics.on_call = [&](const std::string& call) {
        u32 lines = line_messages(*kit.render.writer.stream());
        if (lines != lines_sent)
            seen.push_back(std::to_string(lines - lines_sent) + " line sets sent");
        lines_sent = lines;
        seen.push_back(call);
    };

    world.update(0.5f, 0.25f);
    scatter.move_observer(observer, {3, 4, 0}, {0, 0, 0, 1});
    world.update(0.25f, 0.25f);
    EXPECT_EQ(travel, (std::vector<f32>{0.0f, 0.0f}));
    EXPECT_EQ(world.current_frame(), 3u);
    EXPECT_EQ(world.elapsed_time(), 0.75f);
    EXPECT_EQ(world.step_delta(), 0.25f);
    EXPECT_EQ(world.scene_step_delta(), 0.25f);
    EXPECT_EQ(stepped, (Calls{"physics step 0.500000", "physics step 0.250000"}));

    Calls frame = {
        "update",                //
        "sync_kinematic_actors", //
        "collect_debug_drawing", //
        "3 line sets sent",      // frame, permanent and screen lines
        "dispatch_debug_lines",  //
        "deliver_query_results", //
    };
    Calls two_frames = frame;
    two_frames.insert(two_frames.end(), frame.begin(), frame.end());
    EXPECT_EQ(seen, two_frames);
    EXPECT_TRUE(kit.log.take().empty()) << "the render side hears of no new object";
    // No units: no scene-graph or reflection work.
    EXPECT_EQ(kit.render.writer.stream()->update_buffers_in_use(), 1u);
    world.stand_in_services().physics_world = nullptr;
}

// A world that has run for days keeps time as on its first day. An f32 sum of frame steps rounds
// each step to its own precision, so a day on it runs fast and a week on it stands still: a minute
// of frames must stay a minute of world and render time, each render step the frame's step, the
// time shaders see within its half hour past the first hour (the last start crosses a half hour),
// and a 1 s flow timer must fire on the first frame past 1 s.
TEST(WorldUpdate, AMinuteOfFramesIsAMinuteHoweverLongTheWorldHasRun) {
    test::flow::RunRecorder recorder;
    test::flow::Graph graph("node 1\nnode relay list=0\n");
    LuaReferenceTable level_state;
    FlowInstance level = graph.context();
    level.owner_state = &level_state;
    for (f64 days : {0.0, 1.0, 7.0, 30.0, 30.0 - 30.0 / 86400.0}) {
        for (u32 rate : {60u, 144u}) {
            SCOPED_TRACE(std::to_string(days) + " days at " + std::to_string(rate) + " Hz");
            test::WorldKit kit;
            World& world = *kit.world;
            f64 start = days * 86400.0;
            world.set_elapsed_time(start);
            world.update_render_time();
            world.queue_flow_event(1.0f, &level, 1);
            test::flow::RunRecorder::runs().clear();
            f32 step = 1.0f / f32(rate);
            f64 fired_after = -1.0;
            f32 worst_render_step = 0.0f;
            for (u32 frame = 0; frame < 60 * rate; ++frame) {
                world.update(step, step);
                world.update_render_time();
                worst_render_step =
                    std::max(worst_render_step, std::abs(world.render_step_delta() - step));
                // Counted in frames, the time that really passed.
                if (fired_after < 0.0 && !test::flow::RunRecorder::runs().empty())
                    fired_after = f64(frame + 1) * step;
            }
            EXPECT_NEAR(world.elapsed_time() - start, 60.0, 1e-3);
            EXPECT_NEAR(world.render_elapsed_time() - start, 60.0, 1e-3);
            // Past the first hour shaders see the time within its half hour, plus half an hour.
            const f64 end = start + 60.0;
            EXPECT_NEAR(world.shader_time(), end < 3600.0 ? end : 1800.0 + std::fmod(end, 1800.0),
                        1e-3);
            EXPECT_LT(worst_render_step, 1e-6f);
            EXPECT_GE(fired_after, 1.0 - 1e-6);
            EXPECT_LT(fired_after, 1.0 + step + 1e-6);
            EXPECT_EQ(test::flow::RunRecorder::runs().size(), 1u);
        }
    }
}

// 5, 100 and 1000 units reflect in 1, 10 and 20 batches, a buffer each, every unit once, with
// one worker or eight.
// The world's own lines reach their sets' twins every scene step; the per-frame ones then start
// over, and what they drew goes with the next step, while the permanent lines stay.
TEST(WorldUpdate, DebugLinesAreSentEveryStepAndThePerFrameOnesStartOver) {
    test::WorldKit kit;
    World& world = *kit.world;
    auto ranges = [&](LineObjectSet* set) {
        auto* twin =
            static_cast<RenderLineObjectSet*>(kit.render.world.object_for_handle(set->link.handle));
        std::vector<std::pair<u32, u32>> kept;
        for (const RenderLineObjectSet::Range& range : twin->ranges())
            kept.push_back({range.id, range.end - range.first});
        return kept;
    };
    world.services().frame_lines->add_line(1, {0, 0, 0}, {1, 0, 0});
    world.services().permanent_lines->add_cross(2, {0, 0, 0}, 1);
    world.services().screen_lines->add_line(3, {0, 0, 0}, {10, 0, 10});
    world.update(0.1f, 0.1f);
    kit.apply();
    EXPECT_TRUE(world.services().frame_lines->lines.empty());
    EXPECT_TRUE(world.services().screen_lines->lines.empty());
    EXPECT_EQ(world.services().permanent_lines->lines.size(), 3u);
    using Kept = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(ranges(world.services().world_lines), (Kept{{0, 2}, {1, 6}}));
    EXPECT_EQ(ranges(world.services().screen_line_set), (Kept{{0, 2}}));
    EXPECT_EQ(ranges(world.services().no_depth_test_lines), Kept{});

    world.update(0.1f, 0.1f);
    kit.apply();
    EXPECT_EQ(ranges(world.services().world_lines), (Kept{{1, 6}}));
    EXPECT_EQ(ranges(world.services().screen_line_set), Kept{});
}

TEST(WorldUpdate, ReflectionCutsUnitsIntoBatchesOfTheirOwnBuffers) {
    const struct {
        u32 units;
        u32 batches;
    } cases[] = {{5, 1}, {100, 10}, {1000, 20}};
    for (u32 workers : {1u, 8u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(c.units));
            test::WorldKit kit({}, nullptr, workers);
            test::MemoryUnitResource resource({Matrix4x4::identity()}, {});
            for (u32 i = 0; i < c.units; ++i) {
                Unit* unit = resource.spawn(*kit.world);
                kit.world->wake_unit(unit, 5);
                unit->graph().mark_dirty(0);
            }
            kit.apply();
            kit.world->update(1.0f / 60, 1.0f / 60);

            StateReflectionStream& stream = *kit.render.writer.stream();
            EXPECT_EQ(stream.update_buffers_in_use(), 1 + c.batches);
            Reflected reflected = read_reflection(stream);
            EXPECT_TRUE(reflected[0].empty());
            for (u32 b = 1; b < reflected.size(); ++b)
                EXPECT_FALSE(reflected[b].empty()) << "batch " << b;
            std::map<u32, u32> counts = reflection_counts(reflected);
            EXPECT_EQ(counts.size(), c.units);
            for (const auto& entry : counts)
                EXPECT_EQ(entry.second, 1u);
        }
    }
}

// Awake, physics-active and linked at once: one message, with the node only kernel A saw (the
// dirty root) and the node only the linked job saw (the linked root).
TEST(WorldUpdate, AUnitInEveryListIsReflectedOnceWithTheOrOfItsMasks) {
    LinkedPair pair;
    test::WorldKit& kit = pair.kit;
    Unit* child = pair.child;
    kit.world->wake_unit(child, 5);
    kit.world->add_physics_active_unit(child);
    // A frame first, so that only node 1 is dirty in the next.
    kit.world->update(0.1f, 0.1f);
    child->graph().mark_dirty(1);
    kit.apply();
    kit.world->update(0.1f, 0.1f);

    Reflected reflected = read_reflection(*kit.render.writer.stream());
    u32 handle = u32(child->graph().render_handle);
    EXPECT_EQ(reflection_counts(reflected)[handle], 1u);
    for (const auto& buffer : reflected) {
        if (buffer.count(handle)) {
            EXPECT_EQ(buffer.at(handle), (std::set<u16>{0, 1}));
        }
    }
}

// A unit linked under one that went away is unlinked at the next step, or when it is updated on
// its own, and stays where it was: its linked node no longer reads the parent's freed worlds.
TEST(WorldUpdate, AnOrphanIsUnlinkedKeepingItsPose) {
    for (bool on_its_own : {false, true}) {
        SCOPED_TRACE(on_its_own ? "update_unit" : "update");
        LinkedPair pair(pose_at(1, 2, 3));
        World& world = *pair.kit.world;
        Unit* child = pair.child;
        world.update(0.1f, 0.1f);
        expect_position(child->graph().worlds[0], 1, 2, 3);

        world.destroy_unit(pair.parent);
        if (on_its_own)
            world.update_unit(child);
        else
            world.update(0.1f, 0.1f);
        EXPECT_TRUE(world.linked_unit_list().empty());
        EXPECT_EQ(child->list_positions().linked, -1);
        EXPECT_EQ(child->link_parent_unit(), nullptr);
        expect_position(child->graph().worlds[0], 1, 2, 3);
        EXPECT_EQ(child->graph().locals[0].position.z, 3.0f);
    }
}

// Physics moves the parent: a child under a physics-active parent follows in the same frame (it
// is updated again after the step); under a parent that physics cannot move it is not.
TEST(WorldUpdate, ALinkedUnitFollowsAParentPhysicsMovedInTheSameFrame) {
    for (bool physics_active : {true, false}) {
        SCOPED_TRACE(physics_active ? "physics-active parent" : "awake parent");
        test::ScriptedPhysicsWorld physics;
        LinkedPair pair;
        test::WorldKit& kit = pair.kit;
        Unit* parent = pair.parent;
        Unit* child = pair.child;
        kit.world->wake_unit(parent, 5);
        if (physics_active)
            kit.world->add_physics_active_unit(parent);
        kit.world->stand_in_services().physics_world = &physics;
        physics.step = [&](f32) { parent->graph().set_world(0, pose_at(0, 0, 4)); };

        kit.world->update(0.1f, 0.1f);
        expect_position(child->graph().worlds[0], 0, 0, physics_active ? 4 : 0);
        kit.world->stand_in_services().physics_world = nullptr;
    }
}

// Many units over the three lists, half the parents moved in the physics step: the reflection's
// buffers hold the same bytes on one worker and on four, and once it is applied the render twins
// stand where their units do, the children of moved parents too (written after they followed). The
// moved parents themselves are left out: the scripted step moves them behind the read-back's back.
TEST(WorldUpdate, TheReflectedStreamIsTheSameOnOneAndOnFourWorkers) {
    std::vector<u8> bytes[2];
    for (u32 run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "1 worker" : "4 workers");
        test::ScriptedPhysicsWorld physics;
        test::WorldKit kit({}, nullptr, run == 0 ? 1u : 4u);
        kit.add_unit("units/pair", "node root\nnode other parent=0 position=0,1,0\n");
        std::vector<Unit*> units; // all but the moved parents
        std::vector<Unit*> parents;
        for (u32 i = 0; i < 300; ++i) {
            Unit* parent = kit.spawn("units/pair", pose_at(f32(i), 0, 0));
            kit.world->wake_unit(parent, 5);
            parents.push_back(parent);
            if (i % 2 == 0)
                units.push_back(parent);
            if (i % 3 == 0) {
                Unit* child = kit.spawn("units/pair");
                kit.world->link_unit(child, 0, parent, 0);
                units.push_back(child);
            }
        }
        kit.world->stand_in_services().physics_world = &physics;
        f32 height = 0.0f;
        physics.step = [&](f32) {
            for (u32 i = 1; i < parents.size(); i += 2)
                parents[i]->graph().set_world(0, pose_at(f32(i), 0, height));
        };
        for (u32 frame = 0; frame < 3; ++frame) {
            height = f32(frame + 1);
            // Bodies without actors are pruned from the list; the test keeps them there.
            for (u32 i = 1; i < parents.size(); i += 2)
                kit.world->add_physics_active_unit(parents[i]);
            kit.apply();
            kit.world->update(0.1f, 0.1f);
            append_unit_buffers(*kit.render.writer.stream(), bytes[run]);
            kit.apply();
            EXPECT_TRUE(twins_match_units(kit, units, frame));
        }
        // The child of parent 3 (physics-active) followed it up in the same frame.
        expect_position(units[3]->graph().worlds[0], 3, 0, 3);
        kit.world->stand_in_services().physics_world = nullptr;
    }
    EXPECT_EQ(bytes[0], bytes[1]);
}

// Units that nothing moves after kernel A are updated and written on the workers while the real
// physics layer steps boxes that fall onto a ground and pile up: the stream holds the same bytes
// on one worker (and one physics thread) and on four, cut into the buffers that one job over the
// standalone units gives (settled units 290 of 400: 15 batches of 20, then the 110 bodies' 11 of
// 10), and the render twins stand where their units do.
TEST(WorldUpdate, SettledUnitsWrittenDuringThePhysicsStepGiveTheStreamOfOneWorker) {
    const char* body = "node root\nphysics_material stone static=0.8 dynamic=0.7\n"
                       "physics_actor body kind=dynamic node=root\n"
                       "physics_shape box size=0.25,0.25,0.25 material=stone\n";
    const char* ground = "node root\nphysics_material stone static=0.8 dynamic=0.7\n"
                         "physics_actor ground kind=static node=root\n"
                         "physics_shape box size=20,20,1 position=0,0,-1 material=stone\n";
    std::vector<u8> bytes[2];
    std::vector<u32> buffers[2];
    for (u32 run = 0; run < 2; ++run) {
        u32 workers = run == 0 ? 1u : 4u;
        SCOPED_TRACE(std::to_string(workers) + " workers");
        PhysicsSdk sdk{PhysxSettings{i32(workers), 0, 0, 0.0f}};
        PhysicsSdk* installed = &sdk;
        test::WorldKit kit({}, &sdk, workers);
        kit.add_unit("units/pair", "node root\nnode other parent=0 position=0,1,0\n");
        kit.add_unit("units/body", body);
        kit.add_unit("units/ground", ground);
        for (const char* name : {"units/body", "units/ground"})
            bring_in_unit_resource(&installed, kit.resource(name));
        ASSERT_NE(kit.spawn("units/ground"), nullptr);
        std::vector<Unit*> settled;
        std::vector<Unit*> units;
        for (u32 i = 0; i < 290; ++i) {
            settled.push_back(kit.spawn("units/pair", pose_at(f32(i), 30, 0)));
            units.push_back(settled.back());
        }
        // Columns of touching boxes, and a layer dropped onto them: islands of every size.
        for (u32 b = 0; b < 110; ++b) {
            units.push_back(
                kit.spawn("units/body", pose_at(f32(b % 10) * 0.8f, f32(b / 10 % 5) * 0.8f,
                                                0.25f + f32(b / 50) * 0.5f)));
            ASSERT_EQ(units.back()->actor_list().size(), 1u);
        }
        for (u32 frame = 0; frame < 40; ++frame) {
            for (Unit* unit : settled) {
                unit->graph().locals[0].position.z = f32(frame);
                unit->graph().mark_dirty(0);
                kit.world->wake_unit(unit, 5);
            }
            kit.apply();
            kit.world->update(1.0f / 60, 1.0f / 60);
            StateReflectionStream& stream = *kit.render.writer.stream();
            buffers[run].push_back(stream.update_buffers_in_use());
            append_unit_buffers(stream, bytes[run]);
            kit.apply();
            ASSERT_TRUE(twins_match_units(kit, units, frame));
        }
        EXPECT_EQ(kit.world->physics_active_unit_list().size(), 110u);
        EXPECT_EQ(buffers[run].back(), 1u + 15u + 11u);
        kit.world.reset();
        kit.apply();
        for (const char* name : {"units/body", "units/ground"})
            bring_out_unit_resource(&installed, kit.resource(name));
    }
    EXPECT_EQ(buffers[0], buffers[1]);
    EXPECT_EQ(bytes[0], bytes[1]);
}

// Animation events reach the flow of their units, read from the state machines' stream, which is
// then empty; other records are skipped and a record running past the end ends the walk.
TEST(WorldUpdate, AnimationEventsReachTheirUnitsFlow) {
    test::flow::RunRecorder recorder;
    test::WorldKit kit;
    World& world = *kit.world;
    // Event 1 runs node 0, event 3 node 2.
    kit.add_unit("units/dancer", "node root\nflow node 1\nflow node relay list=0\nflow node 1\n"
                                 "flow node relay list=2\nflow event #00000001 1\n"
                                 "flow event #00000003 3\n");
    Unit* units[2] = {kit.spawn("units/dancer"), kit.spawn("units/dancer")};
    Array<u8>& stream = world.services().state_machine_set->event_stream;
    auto append = [&](u32 type, u32 event, Unit* unit, u32 size) {
        struct {
            u32 header[2];
            u32 event;
            u32 pad;
            u64 unit;
        } record{{size, type}, event, 0, unit_owner(*unit)};
        // The payload as long as the header says, or as much of it as there is.
        const u8* bytes = reinterpret_cast<const u8*>(&record);
        for (u32 i = 0; i < 8 + std::min<u32>(size, 16); ++i)
            stream.push_back(bytes[i]);
    };
    append(0x15B691B2, 1, units[0], 16);
    append(0x12345678, 2, units[1], 16);
    append(0x15B691B2, 3, units[1], 16);
    append(0x15B691B2, 4, units[0], 8); // too short to name a unit
    append(0x15B691B2, 5, units[1], 1000);
    kit.log.take();
    world.dispatch_animation_events();
    EXPECT_EQ(test::flow::RunRecorder::runs(), (std::vector<u32>{0, 2}));
    EXPECT_EQ(stream.size(), 0u);
}

// A walking unit's state machine, its clip's footstep and its state's timed event reach the unit's
// flow through the World's update; a simple animation moves a node of another unit.
TEST(WorldUpdate, AStateMachinesEventsReachTheUnitsFlowAndSimpleAnimationsMoveNodes) {
    test::flow::RunRecorder recorder;
    test::WorldKit kit;
    auto hex = [](const char* name) {
        char text[16];
        std::snprintf(text, sizeof text, "#%08x", IdHash32(name).id);
        return std::string(text);
    };
    kit.add_bones("units/walker", "bone root\nbone hip\n");
    kit.add_animation("anims/step", "keys raw\nlength 1\nbones 2\nevent 0.45 footstep\n"
                                    "position 1 0 0 0 0\nposition 1 1 0 0 2\n");
    kit.add_state_machine("units/walk", "bone root\nbone hip\nlayer initial=walk\n"
                                        "state walk clips=anims/step loop\ntimed 0.2 stride\n");
    kit.add_unit("units/walker", "node root\nnode hip parent=0\nhas_bones\n"
                                 "state_machine units/walk\nflow node 1\nflow node relay list=0\n"
                                 "flow node 1\nflow node relay list=2\nflow event " +
                                     hex("footstep") + " 1\nflow event " + hex("stride") + " 3\n");
    kit.add_unit("units/door", "node root\nnode leaf parent=0\nsimple_animation " +
                                   data_writer::to_hex(data_writer::write_animation(
                                       "keys raw\nlength 1\nbones 2\nposition 1 0 0 0 0\n"
                                       "position 1 1 0 0 3\n")) +
                                   "\nanimation_group swing nodes=0,1\n");
    Unit* walker = kit.spawn("units/walker");
    Unit* door = kit.spawn("units/door");
    ASSERT_NE(walker->animation_state_machine(), nullptr);
    SimpleAnimationOptions options{FLT_MAX, FLT_MAX, FLT_MAX, 1.0f, 0, nullptr, {}};
    kit.world->services().simple_animation_player->play(
        &door->graph(),
        reinterpret_cast<const AnimationResource*>(
            door->source_resource().simple_animation_data.data()),
        reinterpret_cast<const i32*>(
            door->source_resource().simple_animation_groups[0].indices.data()),
        &options, nullptr);
    // As the script and flow wake a unit they play on; its animation then keeps it awake.
    kit.world->wake_unit(door, 1);
    // Within one update the clips are sampled, blended and written to the nodes before the scene
    // graphs carry them to the worlds, so each step's pose is in the worlds as the step ends.
    kit.world->update(0.1f, 0.1f);
    EXPECT_NEAR(door->graph().worlds[1].m[3][2], 0.3f, 1e-4f) << "0.1 s of a 3-unit rise";
    kit.world->update(0.1f, 0.1f);
    EXPECT_GT(walker->graph().locals[1].position.z, 0.0f) << "the stride has begun";
    EXPECT_EQ(walker->graph().worlds[1].m[3][2], walker->graph().locals[1].position.z);
    for (int i = 2; i < 8; ++i)
        kit.world->update(0.1f, 0.1f);
    EXPECT_EQ(test::flow::RunRecorder::runs(), (std::vector<u32>{2, 0}))
        << "stride at 0.2, the footstep at 0.45";
    EXPECT_NEAR(door->graph().worlds[1].m[3][2], 2.4f, 1e-4f) << "0.8 s of a 3-unit rise";
}

// A unit crossfaded by script plays the same whether or not another unit of its world has a
// state machine: the World's reset of the evaluate flags after the player's update must not
// freeze a clip that no machine flags again. Each step's pose shows the clip as it stood at the
// start of the step (the player samples before the blender advances it).
TEST(WorldUpdate, AUnitCrossfadedByScriptPlaysAsAloneBesideAStateMachine) {
    auto make_world = [](test::WorldKit& kit, bool with_machine) {
        kit.add_animation("anims/rise", "keys raw\nlength 1\nbones 2\nposition 1 0 0 0 0\n"
                                        "position 1 1 0 0 2\n");
        kit.add_bones("units/dancer", "bone root\nbone hip\n");
        kit.add_unit("units/dancer", "node root\nnode hip parent=0\nhas_bones\n");
        if (with_machine) {
            kit.add_bones("units/walker", "bone root\nbone hip\n");
            kit.add_state_machine("units/walk", "bone root\nbone hip\nlayer initial=walk\n"
                                                "state walk clips=anims/rise loop\n");
            kit.add_unit("units/walker",
                         "node root\nnode hip parent=0\nhas_bones\nstate_machine units/walk\n");
            EXPECT_NE(kit.spawn("units/walker")->animation_state_machine(), nullptr);
        }
        Unit* dancer = kit.spawn("units/dancer");
        const auto* clip =
            kit.world->resource_manager()->get<AnimationResource>(IdHash64("anims/rise").id);
        EXPECT_NE(dancer->animation_blender()->crossfade(clip, 0, 0.0f, true, blend_mode_normal,
                                                         nullptr, 0),
                  0u);
        return dancer;
    };
    test::WorldKit alone_kit, beside_kit;
    Unit* alone = make_world(alone_kit, false);
    Unit* beside = make_world(beside_kit, true);
    ASSERT_EQ(beside->animation_state_machine(), nullptr);
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        alone_kit.world->update(0.1f, 0.1f);
        beside_kit.world->update(0.1f, 0.1f);
        f32 z = alone->graph().locals[1].position.z;
        EXPECT_NEAR(z, 0.2f * f32(frame), 1e-4f) << "the clip at the start of the step";
        EXPECT_EQ(beside->graph().locals[1].position.z, z);
    }
}

// At most 20 units of a list are examined a frame: 25 idle units go as 20, then 5; a unit that
// still needs updates keeps its place.
TEST(WorldUpdate, PruningTakesAtMostTwentyIdleUnitsAFrame) {
    test::WorldKit kit;
    World& world = *kit.world;
    test::MemoryUnitResource resource({Matrix4x4::identity()}, {});
    for (u32 i = 0; i < 25; ++i)
        world.wake_unit(resource.spawn(world), 1);
    world.set_current_frame(world.current_frame() + 2);
    Unit* busy = world.awake_unit_list()[7];
    world.wake_unit(busy, 10);

    world.prune_update_lists();
    EXPECT_GE(world.awake_unit_list().size(), 5u);
    world.prune_update_lists();
    ASSERT_EQ(world.awake_unit_list().size(), 1u);
    EXPECT_EQ(world.awake_unit_list()[0], busy);
    EXPECT_EQ(busy->list_positions().awake, 0);

    for (u32 i = 0; i < 25; ++i)
        world.wake_unit(world.unit_list()[i], 1);
    world.set_current_frame(world.current_frame() + 20);
    world.prune_update_lists();
    EXPECT_EQ(world.awake_unit_list().size(), 5u);
    world.prune_update_lists();
    EXPECT_TRUE(world.awake_unit_list().empty());
    for (Unit* unit : world.unit_list())
        EXPECT_EQ(unit->list_positions().awake, -1);
}

template <class T> void post(test::ScriptedPhysicsWorld& physics, const T& event) {
    physics.post_event(&event, T::type, sizeof event);
}

// Physics events reach the units' flow through their actors' and movers' event words; an
// unresolved reference or a word of -1 drops the event. Deliveries show as the unit's and the
// level's flow calls.
TEST(WorldUpdate, PhysicsEventsReachTheFlowOfTheirUnitsAndLevels) {
    test::flow::RunRecorder recorder;
    test::ScriptedPhysicsWorld physics;
    test::WorldKit kit;
    World& world = *kit.world;
    world.stand_in_services().physics_world = &physics;
    // Inputs to node 3 run node 0, to node 4 node 1, to node 6 node 2.
    kit.add_unit("units/toucher", "node root\nflow node 1\nflow node 1\nflow node 1\n"
                                  "flow node relay list=0\nflow node relay list=1\nflow node 1\n"
                                  "flow node relay list=2\n");
    Unit* unit_a = kit.spawn("units/toucher");
    Unit* unit_b = kit.spawn("units/toucher");
    // Input 1 of the level flow's node 5 runs its recorder node 4.
    test::LoadedLevel level_resource(
        "flow\nnode nothing\nnode nothing\nnode nothing\nnode nothing\nnode 1\n"
        "node relay list=4\nend\n");
    ASSERT_NE(level_resource.level, nullptr);
    Level level(world.allocator(), level_resource.level, &world, Matrix4x4::identity(), 0);

    ActorPool& pool = physics.actor_pool();
    Actor* a = physics.make_actor(unit_a);
    Actor* b = physics.make_actor(unit_b);
    Actor* level_box = physics.make_actor(nullptr, &level);
    level_box->level_flow = true;
    Actor* gone = physics.make_actor(unit_b);
    ActorReference ra = make_actor_reference(pool, a);
    ActorReference rb = make_actor_reference(pool, b);
    ActorReference rbox = make_actor_reference(pool, level_box);
    ActorReference rgone = make_actor_reference(pool, gone);
    pool.free(gone);
    a->contact_events[contact_begin] = b->contact_events[contact_begin] = 3 << 16 | 1;
    a->contact_events[contact_persist] = 3 << 16 | 2;
    a->trigger_events[trigger_enter] = 4 << 16;
    level_box->trigger_events[trigger_leave] = 5 << 16 | 1;

    MoverTemplate walker;
    walker.actor_event = walker.mover_event = 6 << 16;
    Mover mover(MoverDescription{&physics, nullptr, &walker, {0, 0, 0}, unit_owner(*unit_a)});
    Mover other(MoverDescription{&physics, nullptr, &walker, {0, 0, 0}, 0});
    mover.serial = other.serial = 0;
    MoverReference rmover{&mover, 0}, rother{&other, 0}, rstale{&other, 1};

    // A unit's delivery shows as the node its input ran.
    const Calls contact = {"unit runs 0"}, trigger = {"unit runs 1"}, mover_hit = {"unit runs 2"};
    const struct {
        const char* name;
        std::function<void()> post_events;
        Calls delivered;
    } cases[] = {
        {"contact begin: both",
         [&] {
             post(physics, ContactEvent{ra, rb});
         },
         {contact[0], contact[0]}},
        {"contact persist: a only",
         [&] {
             post(physics, ContactEvent{ra, rb, {}, {}, 0, {}, contact_persist});
         },
         contact},
        {"contact end: no words",
         [&] {
             post(physics, ContactEvent{ra, rb, {}, {}, 0, {}, 2});
         },
         {}},
        {"contact with a freed actor",
         [&] {
             post(physics, ContactEvent{ra, rgone});
         },
         {}},
        {"contact of an unknown kind",
         [&] {
             post(physics, ContactEvent{ra, rb, {}, {}, 0, {}, 7});
         },
         {}},
        {"trigger of a unit's actor",
         [&] {
             post(physics, TriggerEvent{ra, rb, trigger_enter});
         },
         trigger},
        {"trigger of a level's box",
         [&] {
             post(physics, TriggerEvent{rbox, ra, trigger_leave});
         },
         {"level flow node 4"}},
        {"trigger kind without a word",
         [&] {
             post(physics, TriggerEvent{ra, rb, trigger_stay});
         },
         {}},
        {"mover hits mover",
         [&] {
             post(physics, MoverHitMoverEvent{rmover, rother});
         },
         mover_hit},
        {"mover hits a stale mover",
         [&] {
             post(physics, MoverHitMoverEvent{rmover, rstale});
         },
         {}},
        {"mover hits actor",
         [&] {
             post(physics, MoverHitActorEvent{rmover, rgone});
         },
         mover_hit},
        {"unknown records are skipped",
         [&] {
             u32 junk = 1;
             physics.post_event(&junk, 0x12345678, sizeof junk);
             post(physics, TriggerEvent{ra, rb, trigger_enter});
         },
         trigger},
        {"a record running past the end ends the walk",
         [&] {
             post(physics, TriggerEvent{ra, rb, trigger_enter});
             u32 header[2] = {1000, TriggerEvent::type};
             PodArray<u8>& bytes = physics.events().bytes;
             u32 at = bytes.size();
             bytes.resize(at + sizeof header + sizeof(TriggerEvent));
             std::memcpy(bytes.data() + at, header, sizeof header);
         },
         trigger},
        {"a record too short for its type is dropped",
         [&] {
             TriggerEvent trigger{ra, rb, trigger_enter};
             physics.post_event(&trigger, TriggerEvent::type, 20);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit.log.take();
        c.post_events();
        world.process_physics_events();
        Calls delivered;
        for (const std::string& call : kit.log.take()) {
            if (call.rfind("Level::trigger", 0) == 0)
                delivered.push_back(call);
        }
        // The units' graphs record nodes 0 to 2, the level's node 4.
        for (u32 node : test::flow::RunRecorder::runs())
            delivered.push_back((node == 4 ? "level flow node " : "unit runs ") +
                                std::to_string(node));
        test::flow::RunRecorder::runs().clear();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_TRUE(physics.events().bytes.empty());
    }

    // A wake-up lists the actor's unit as physics-active, once; a freed actor wakes nothing.
    post(physics, WakeEvent{rgone});
    post(physics, WakeEvent{rb});
    post(physics, WakeEvent{rb});
    world.process_physics_events();
    ASSERT_EQ(world.physics_active_unit_list().size(), 1u);
    EXPECT_EQ(world.physics_active_unit_list()[0], unit_b);
    world.stand_in_services().physics_world = nullptr;
}

// A trigger record for a level's box is never handed to a unit node, which would read it as a unit.
TEST(WorldUpdate, ALevelTriggerRecordIsNoUnitNodesArgument) {
    test::flow::RunRecorder recorder;
    test::ScriptedPhysicsWorld physics;
    test::WorldKit kit;
    World& world = *kit.world;
    world.stand_in_services().physics_world = &physics;
    // Node 0 reads its unit argument when its input runs, then runs node 1.
    test::LoadedLevel level_resource("flow\nnode unit_event words=state list=1\nnode 1\nend\n");
    ASSERT_NE(level_resource.level, nullptr);
    Level level(world.allocator(), level_resource.level, &world, Matrix4x4::identity(), 0);
    Actor* box = physics.make_actor(nullptr, &level);
    box->level_flow = true;
    box->trigger_events[trigger_enter] = 0;
    ActorReference reference = make_actor_reference(physics.actor_pool(), box);
    post(physics, TriggerEvent{reference, reference, trigger_enter});
    world.process_physics_events();
    EXPECT_EQ(test::flow::RunRecorder::runs(), std::vector<u32>{1});
    test::flow::RunRecorder::runs().clear();
    world.stand_in_services().physics_world = nullptr;
}

// The second unit of a contact hears of it with the roles swapped, pointing the other way.
TEST(WorldUpdate, AMirroredContactSwapsTheActorsAndNegatesNormalAndForce) {
    Actor* a = reinterpret_cast<Actor*>(uintptr_t(0x10));
    Actor* b = reinterpret_cast<Actor*>(uintptr_t(0x20));
    ContactEvent contact{{a, 1}, {b, 2},    {1, 2, 3},      {0, 0.6f, 0.8f},
                         -0.25f, {4, 5, 6}, contact_persist};
    ContactEvent mirrored = mirrored_contact(contact);
    EXPECT_EQ(mirrored.actor_a.actor, b);
    EXPECT_EQ(mirrored.actor_a.serial, 2);
    EXPECT_EQ(mirrored.actor_b.actor, a);
    EXPECT_EQ(mirrored.position.z, 3.0f);
    EXPECT_EQ(mirrored.normal.y, -0.6f);
    EXPECT_EQ(mirrored.normal.z, -0.8f);
    EXPECT_EQ(mirrored.separation, -0.25f);
    EXPECT_EQ(mirrored.force.x, -4.0f);
    EXPECT_EQ(mirrored.kind, u32(contact_persist));
}

// A particle world whose effects left the records the test wrote, and that keeps the answers.
class RecordingParticleWorld final : public ParticleWorld {
public:
    RecordingParticleWorld() : ParticleWorld(nullptr, nullptr, nullptr) {}
    template <class Payload>
    void add(u32 type, const Payload& payload, u32 size = sizeof(Payload)) {
        u32 header[2] = {size, type};
        const u8* h = reinterpret_cast<const u8*>(header);
        queued.insert(queued.end(), h, h + sizeof header);
        const u8* p = reinterpret_cast<const u8*>(&payload);
        queued.insert(queued.end(), p, p + std::min<u32>(size, sizeof(Payload)));
    }
    void take_queries(PodArray<u8>& out) override {
        out.resize(u32(queued.size()));
        std::copy(queued.begin(), queued.end(), out.begin());
        queued.clear();
    }
    void post_raycast_result(const void* payload, const ParticleRaycastResult& result) override {
        u64 handle;
        std::memcpy(&handle, payload, sizeof handle);
        planes.push_back({handle, result});
    }
    void post_vector_field_result(const void* payload, const void* results) override {
        u64 handle;
        std::memcpy(&handle, payload, sizeof handle);
        samples.push_back(handle);
        u32 n;
        std::memcpy(&n, static_cast<const u8*>(payload) + 40, sizeof n);
        const f32* values = static_cast<const f32*>(results);
        sampled.insert(sampled.end(), values, values + 4 * u64(n));
    }

    void post_height_grid_result(const HeightGridQuery& query, const f32* heights) override {
        grids.push_back(query);
        grid_heights.emplace_back(heights, heights + u64(query.n) * query.n);
    }

    std::vector<u8> queued;
    std::vector<HeightGridQuery> grids;
    std::vector<std::vector<f32>> grid_heights;
    std::vector<std::pair<u64, ParticleRaycastResult>> planes;
    std::vector<u64> samples;
    std::vector<f32> sampled; // every answer's results, four floats a point
};

#pragma pack(push, 1)
struct RaycastQuery {
    u64 handle;
    u32 unused[2];
    Vector3 origin;
    Vector3 vector;
    QueryFilter filter;
};
struct LinesQuery {
    u32 count;
    Vector3 lines[2][2];
};
struct VectorFieldQuery {
    u64 handle;
    u32 unused;
    u32 field;
    Vector3 min, max;
    u32 n;
    f32 points[2][4];
};
#pragma pack(pop)
static_assert(sizeof(RaycastQuery) == 64 && sizeof(VectorFieldQuery) == 44 + 32);

// The World answers its particle world's queries from a scripted physics world and its vector
// fields, of which only field 7 exists.
struct ParticleQueryFixture {
    ParticleQueryFixture() {
        original_particles = kit.world->services().particle_world;
        kit.world->stand_in_services().particle_world = &particles;
        kit.world->stand_in_services().physics_world = &physics;
        kit.world->services().vector_field_world->create(7);
    }
    ~ParticleQueryFixture() {
        kit.world->stand_in_services().particle_world = original_particles;
        kit.world->stand_in_services().physics_world = nullptr;
    }

    test::ScriptedPhysicsWorld physics;
    RecordingParticleWorld particles;
    test::WorldKit kit;
    ParticleWorld* original_particles;
};

const QueryFilter everything{query_both, {0, 0x3FFFFFFFFFFFFFFFull}};

TEST(WorldUpdate, ACollisionPlaneIsAnsweredOnlyOnAHit) {
    ParticleQueryFixture f;
    f.physics.answer = [](const Ray& ray, RaycastResult& result) {
        if (ray.origin.x > 0) {
            result.hit = true;
            result.closest.position = {1, 2, 3};
            result.closest.normal = {0, 0.6f, 0.8f};
        }
    };
    const QueryFilter statics{query_statics, {5, 6}};
    f.particles.add(particle_query_raycast, RaycastQuery{11, {}, {1, 0, 9}, {3, 0, 4}, statics});
    f.particles.add(particle_query_raycast, RaycastQuery{12, {}, {-1, 0, 9}, {}, everything});
    // A short vector casts straight down over 2 + 5·|v|.
    f.particles.add(particle_query_raycast,
                    RaycastQuery{13, {}, {-1, 0, 9}, {0, 0.0005f, 0}, everything});
    f.kit.world->process_particle_queries();

    ASSERT_EQ(f.particles.planes.size(), 1u);
    EXPECT_EQ(f.particles.planes[0].first, 11u);
    const ParticleRaycastResult& plane = f.particles.planes[0].second;
    EXPECT_EQ(plane.hit, 1);
    EXPECT_EQ(plane.normal.z, 0.8f);
    EXPECT_NEAR(plane.distance, 0.6f * 2 + 0.8f * 3, 1e-6f);

    ASSERT_EQ(f.physics.rays.size(), 3u);
    const Ray& along = f.physics.rays[0];
    EXPECT_NEAR(along.direction.x, 0.6f, 1e-6f);
    EXPECT_NEAR(along.direction.z, 0.8f, 1e-6f);
    EXPECT_NEAR(along.length, 27.0f, 1e-5f);
    EXPECT_EQ(f.physics.filters[0].kind, u32(query_statics));
    EXPECT_EQ(f.physics.filters[0].filter.mask_a, 5u);
    EXPECT_EQ(f.physics.filters[0].filter.mask_b, 6u);
    for (const Ray& down : {f.physics.rays[1], f.physics.rays[2]})
        EXPECT_EQ(down.direction.z, -1.0f);
    EXPECT_EQ(f.physics.rays[1].length, 2.0f);
    EXPECT_NEAR(f.physics.rays[2].length, 2.0025f, 1e-6f);

    // Without physics nothing is cast.
    f.kit.world->stand_in_services().physics_world = nullptr;
    f.particles.add(particle_query_raycast, RaycastQuery{14, {}, {1, 0, 9}, {}, everything});
    f.kit.world->process_particle_queries();
    EXPECT_EQ(f.physics.rays.size(), 3u);
}

// Each cell casts 30 units down from the start height; a miss reads -10000. The World fills a
// grid of its own and answers with it: the asking effect's grid is never written from here.
TEST(WorldUpdate, AHeightGridCastsOneRayDownPerCellAndIsAnsweredWithItsHeights) {
    ParticleQueryFixture f;
    f.physics.answer = [](const Ray& ray, RaycastResult& result) {
        if (ray.origin.x < 10.5f) {
            result.hit = true;
            result.closest.position = {ray.origin.x, ray.origin.y, 5};
        }
    };
    HeightGridQuery asked{0xDEAD0000, 40, 9, 10, 20, 1, 2};
    HeightGridQuery too_small = asked;
    too_small.n = 1;
    HeightGridQuery too_large = asked;
    too_large.n = 1024; // more than any effect's working area holds
    HeightGridQuery not_finite = asked;
    not_finite.cell_size = std::numeric_limits<f32>::infinity();
    for (const HeightGridQuery& refused : {too_small, too_large, not_finite})
        f.particles.add(particle_query_height_grid, refused);
    f.particles.add(particle_query_height_grid, asked);
    f.particles.add(particle_query_height_grid, asked, sizeof asked - 4); // cut short
    f.kit.world->process_particle_queries();

    ASSERT_EQ(f.physics.rays.size(), 4u);
    const Ray& last = f.physics.rays[3];
    EXPECT_EQ(last.origin.x, 11.0f);
    EXPECT_EQ(last.origin.y, 21.0f);
    EXPECT_EQ(last.origin.z, 40.0f);
    EXPECT_EQ(last.direction.z, -1.0f);
    EXPECT_EQ(last.length, 30.0f);
    EXPECT_EQ(f.physics.filters[3].kind, everything.kind);
    EXPECT_EQ(f.physics.filters[3].filter.mask_b, everything.filter.mask_b);
    ASSERT_EQ(f.particles.grids.size(), 1u);
    EXPECT_EQ(f.particles.grids[0].grid, 0xDEAD0000u);
    EXPECT_EQ(f.particles.grids[0].effect_id, 9u);
    EXPECT_EQ(f.particles.grid_heights[0], (std::vector<f32>{5, -10000, 5, -10000}));
}

// Debug lines and vector-field samples; a count or point count beyond the record's payload reads
// no further than the payload, and the walk ends at a record that runs past the end.
TEST(WorldUpdate, ParticleQueriesNeverReadPastTheirRecords) {
    ParticleQueryFixture f;
    LineObject& lines = *f.kit.world->services().permanent_lines;
    f.particles.add(particle_query_debug_lines, LinesQuery{2, {{{0, 0, 0}, {1, 0, 0}}, {}}});
    // Claims 5 lines but holds 1.
    f.particles.add(particle_query_debug_lines, LinesQuery{5, {{{0, 0, 0}, {0, 2, 0}}, {}}},
                    4 + 24);
    f.particles.add(particle_query_vector_field, VectorFieldQuery{21, 0, 7, {}, {}, 2, {}});
    f.particles.add(particle_query_vector_field, VectorFieldQuery{22, 0, 8, {}, {}, 2, {}});
    f.particles.add(particle_query_vector_field, VectorFieldQuery{23, 0, 7, {}, {}, 3, {}});
    f.particles.add(0x12345678u, u32(0));
    f.particles.add(particle_query_vector_field, VectorFieldQuery{24, 0, 7, {}, {}, 0, {}}, 44);
    // Runs past the end: neither it nor anything after it is read.
    f.particles.add(particle_query_vector_field, VectorFieldQuery{25, 0, 7, {}, {}, 2, {}}, 1000);
    f.kit.world->process_particle_queries();

    EXPECT_EQ(lines.lines.size(), 3u);
    EXPECT_EQ(lines.lines[2].to.y, 2.0f);
    for (const Line& line : lines.lines)
        EXPECT_EQ(line.colour, 0xFFFFFF00u);
    EXPECT_EQ(f.particles.samples, (std::vector<u64>{21, 24}));
    EXPECT_TRUE(f.particles.queued.empty());
}

// A particle's vector-field samples are the field's values at its points: the field's entries
// whose boxes meet the query's box run over the points.
TEST(WorldUpdate, VectorFieldSamplesAreTheFieldsValues) {
    ParticleQueryFixture f;
    VectorField* field = f.kit.world->services().vector_field_world->find(7);
    const std::string blob = data_writer::write_vector_field("add r1 r0 1,2,3,0");
    field->add({blob.data(), u32(blob.size()), {0, 0, 0}, {10, 10, 10}, 1e37f});
    VectorFieldQuery near{31, 0, 7, {1, 1, 1}, {2, 2, 2}, 2, {{1, 1, 1, 0}, {2, 2, 2, 0}}};
    VectorFieldQuery far{32, 0, 7, {20, 20, 20}, {21, 21, 21}, 1, {{20, 20, 20, 0}}};
    f.particles.add(particle_query_vector_field, near);
    f.particles.add(particle_query_vector_field, far, 44 + 16);
    f.kit.world->process_particle_queries();

    EXPECT_EQ(f.particles.samples, (std::vector<u64>{31, 32}));
    EXPECT_EQ(f.particles.sampled, (std::vector<f32>{2, 3, 4, 0, 3, 4, 5, 0, 0, 0, 0, 0}));
}

// With rendering off the stream holds one frame at most.
TEST(WorldUpdate, AWorldThatDoesNotRenderResetsItsStreamEveryFrame) {
    WorldConfig config;
    config.disable_rendering = 1;
    test::WorldKit kit(config);
    test::MemoryUnitResource resource({Matrix4x4::identity()}, {});
    Unit* unit = resource.spawn(*kit.world);
    kit.world->wake_unit(unit, 10);
    kit.apply();
    for (u32 frame = 0; frame < 3; ++frame) {
        unit->graph().mark_dirty(0);
        kit.world->update(0.1f, 0.1f);
    }
    StateReflectionStream& stream = *kit.render.writer.stream();
    EXPECT_EQ(stream.update_buffers_in_use(), 2u);
    EXPECT_EQ(reflection_counts(read_reflection(stream))[u32(unit->graph().render_handle)], 1u);
}

// update_unit brings one unit up to date at once in a buffer of its own.
TEST(WorldUpdate, UpdateUnitReflectsOneUnitAtOnce) {
    LinkedPair pair;
    test::WorldKit& kit = pair.kit;
    Unit* unit = pair.parent;
    kit.apply();
    unit->graph().locals[1].position = {0, 7, 0};
    unit->graph().mark_dirty(1);
    kit.world->update_unit(unit);

    expect_position(unit->graph().worlds[1], 0, 7, 0);
    StateReflectionStream& stream = *kit.render.writer.stream();
    ASSERT_EQ(stream.update_buffers_in_use(), 2u);
    Reflected reflected = read_reflection(stream);
    EXPECT_EQ(reflected[1].at(u32(unit->graph().render_handle)), (std::set<u16>{1}));
}

} // namespace
} // namespace korvalin

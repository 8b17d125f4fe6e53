/*
 * Tests the physics layer from start to shutdown: the error callback, the SDK object, its meshes
 * and the worlds it creates. An SDK has to outlive the worlds and meshes made from it, so the
 * tests destroy or release these first. Two tests swap the default allocator to count blocks or to
 * make allocation fail. The world tests use the shared fixture and check the scene's settings, the
 * debug lines, the small state setters and destruction in the middle of a step.
 */
#include "physics/physics_sdk.h"

#include "foundation/memory/memory_globals.h"
#include "physics/physics_event_callback.h"
#include "physics/physics_filter.h"
#include "physics/physx_world.h"
#include "platform/physx/physx.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/line_object_messages.h"
#include "renderer/twins/line_object_set.h"
#include "tests/physics/physics_fixture.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/physics_cooking.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {
namespace {

// The default allocator replaced for one test, so that what physics takes can be counted.
template <class A> class DefaultAllocatorSwap {
public:
    // Must be declared before whatever is to be counted, so that it is destroyed last; otherwise
    // blocks would be freed after the old allocator is back in place.
    DefaultAllocatorSwap() : previous_(memory_globals.default_allocator) {
        memory_globals.default_allocator = &allocator;
    }
    // Runs before the allocator member is destroyed, so the global never points at a dead
    // allocator.
    ~DefaultAllocatorSwap() { memory_globals.default_allocator = previous_; }
    A allocator;

private:
    Allocator* previous_;
};

// Walks the global registry's list. An allocator may have no name, hence the check before strcmp.
bool registered(const char* name) {
    for (Allocator* a = memory_globals.registry->head(); a; a = a->next())
        if (a->name() && std::strcmp(a->name(), name) == 0)
            return true;
    return false;
}

TEST(PhysicsErrorCallback, FiltersReportsByCodeAndExactText) {
    struct Case {
        physx::ErrorCode code;
        const char* message;
        std::vector<std::string> logged;
    };
    const char* asset = "This asset contains regular collision volumes and new ones.";
    const char* contacts = "Dropping contacts in sphere vs mesh";
    // An empty list means the report is dropped. The two known texts are dropped only as a whole
    // and with the listed code: the asset text is logged when it comes as debug info, and so is a
    // shortened form of it. Invalid operation, out of memory and abort are dropped here whatever
    // they say.
    const Case cases[] = {
        {physx::error_debug_info, "info", {"PhysX: PhysX: info f.cpp 3"}},
        {physx::error_debug_warning, "warn", {"PhysX: PhysX: warn f.cpp 3"}},
        {physx::error_invalid_parameter, "bad", {"PhysX: PhysX: bad f.cpp 3"}},
        {physx::error_internal_error, "inner", {"PhysX: PhysX: inner f.cpp 3"}},
        {physx::error_invalid_parameter, asset, {}},
        {physx::error_debug_info, asset, {std::string("PhysX: PhysX: ") + asset + " f.cpp 3"}},
        {physx::error_invalid_parameter,
         "This asset contains regular collision volumes",
         {"PhysX: PhysX: This asset contains regular collision volumes f.cpp 3"}},
        {physx::error_internal_error, contacts, {}},
        {physx::error_performance_warning,
         "slow",
         {"PhysX: PhysX: [performance warning] slow f.cpp 3"}},
        {physx::error_invalid_operation, "op", {}},
        {physx::error_out_of_memory, "oom", {}},
        {physx::error_abort, "abort", {}},
    };
    PhysicsErrorCallback callback;
    for (const Case& c : cases) {
        // A fresh capture per case, so that lines holds only this report.
        LogCapture log;
        callback.report_error(c.code, c.message, "f.cpp", 3);
        EXPECT_EQ(log.lines(), c.logged) << c.code << " " << c.message;
    }
}

TEST(PhysicsSdk, StartsThePhysicsLayerWithTheSettingsThreadsAndStopsIt) {
    // Zero threads must work as well as two, with a dispatcher that has no workers.
    for (i32 threads : {0, 2}) {
        PhysxSettings settings;
        settings.cpu_dispatcher_threads = threads;
        {
            PhysicsSdk sdk(settings);
            PhysxRecord* record = sdk.physx_record();
            ASSERT_NE(record, nullptr);
            // The record points back at the SDK object it belongs to.
            EXPECT_EQ(record->backing, &sdk);
            EXPECT_EQ(record->settings.cpu_dispatcher_threads, threads);
            EXPECT_EQ(record->profile_zone_manager, nullptr);
            ASSERT_NE(sdk.physics(), nullptr);
            EXPECT_EQ(physx::get_foundation(), record->foundation);
            EXPECT_EQ(record->foundation->reference_count(), 2u) << "the extensions hold one";
            EXPECT_EQ(sdk.dispatcher()->worker_count(), u32(threads));
            EXPECT_EQ(sdk.physics()->tolerances_scale().mass, 1000.0f);
            EXPECT_EQ(physx::vehicle_up_vector().z, 1.0f);
            EXPECT_EQ(physx::vehicle_forward_vector().y, 1.0f);
            EXPECT_TRUE(registered("physics_sdk"));
            EXPECT_TRUE(registered("physics"));
            EXPECT_FALSE(sdk.debug_switches().draw_actors);
        }
        // The inner scope has ended, so the foundation must be released and the allocator gone
        // from the registry before the next pass starts physics again.
        EXPECT_EQ(physx::get_foundation(), nullptr);
        EXPECT_FALSE(registered("physics"));
    }
}

TEST(PhysicsSdk, EverythingPhysicsTakesComesFromTheDefaultAllocatorAndGoesBack) {
    DefaultAllocatorSwap<LockedTestAllocator> swap;
    {
        PhysicsSdk sdk(PhysxSettings{});
        // The line objects get their own allocator so that their blocks stay out of the count.
        TestAllocator line_memory;
        LineObjectSet lines(line_memory);
        // Taken once the SDK is up, so the difference is what the world alone holds.
        u64 started = swap.allocator.live_blocks();
        PhysicsWorld* world = sdk.create_world(lines, PhysicsSettings());
        ASSERT_NE(world, nullptr);
        EXPECT_STREQ(world->allocator().name(), "physics_world");
        // The scene's library objects are among them.
        EXPECT_GT(swap.allocator.live_blocks(), started + 5);
        sdk.destroy_world(world);
        EXPECT_EQ(swap.allocator.live_blocks(), started);
    }
    // The SDK is gone by now as well, so nothing at all may remain.
    EXPECT_EQ(swap.allocator.live_blocks(), 0u);
}

TEST(PhysicsSdk, WithoutMemoryThereIsNoPhysicsAndNoWorld) {
    DefaultAllocatorSwap<TestAllocator> swap;
    // Set before the SDK is built, so its start-up already fails. The constructor still finishes,
    // and later calls answer null.
    swap.allocator.fail = true;
    PhysicsSdk sdk(PhysxSettings{});
    EXPECT_EQ(sdk.physx_record(), nullptr);
    EXPECT_EQ(sdk.physics(), nullptr);
    LineObjectSet lines(default_allocator());
    EXPECT_EQ(sdk.create_world(lines, PhysicsSettings()), nullptr);
    // A good blob, so that the null below comes from the lack of physics and not from bad data.
    std::string blob = data_writer::cook_convex_mesh("box 1 1 1\n");
    EXPECT_EQ(sdk.create_convex_mesh(blob.data(), u32(blob.size())), nullptr);
}

TEST(PhysicsSdk, MakesAndReleasesMeshesFromCookedBlobs) {
    PhysicsSdk sdk(PhysxSettings{});
    std::string triangles = data_writer::cook_triangle_mesh(
        "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\ntriangle 0 1 2\n");
    std::string convex = data_writer::cook_convex_mesh("box 1 1 1\n");
    std::string field = data_writer::cook_height_field("row 1 2\nrow 3 4\n");

    physx::TriangleMesh* mesh = sdk.create_triangle_mesh(triangles.data(), u32(triangles.size()));
    physx::ConvexMesh* hull = sdk.create_convex_mesh(convex.data(), u32(convex.size()));
    // The two counts must match the cooked rows and columns.
    physx::HeightField* height = sdk.create_height_field(field.data(), u32(field.size()), 2, 2);
    ASSERT_TRUE(mesh && hull && height);
    EXPECT_EQ(mesh->nb_triangles(), 1u);
    // A box has six faces.
    EXPECT_EQ(hull->nb_polygons(), 6u);
    // Row 1, column 1 of the rows 1 2 and 3 4 is the 4.
    EXPECT_EQ(height->sample(1, 1).height, 4);
    EXPECT_EQ(height->thickness(), -1000.0f);
    EXPECT_EQ(height->convex_edge_threshold(), 0.0f);
    sdk.release_triangle_mesh(mesh);
    sdk.release_convex_mesh(hull);
    sdk.release_height_field(height);

    // A blob one byte short is refused and reported, never read past.
    LogCapture log;
    EXPECT_EQ(sdk.create_triangle_mesh(triangles.data(), u32(triangles.size() - 1)), nullptr);
    EXPECT_EQ(sdk.create_convex_mesh(convex.data(), u32(convex.size() - 1)), nullptr);
    EXPECT_EQ(sdk.create_height_field(field.data(), u32(field.size() - 1), 2, 2), nullptr);
    // The blob is whole this time, but three rows are asked for where it holds two.
    EXPECT_EQ(sdk.create_height_field(field.data(), u32(field.size()), 3, 2), nullptr);
    std::vector<std::string> lines = log.lines();
    // One line per refusal, in call order, so lines[0] belongs to the triangle mesh and lines[3]
    // to the wrong row count.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("PhysX: PhysX: create_triangle_mesh:"), std::string::npos);
    EXPECT_NE(lines[3].find("create_height_field: invalid description"), std::string::npos);
}

TEST_F(PhysicsWorldTest, BuildsItsSceneFromTheSettings) {
    // Both values are tried because the setting shows up as a scene flag: 4 when on, no flags when
    // off.
    for (u8 swept : {0, 1}) {
        PhysicsSettings settings;
        settings.swept_integration = swept;
        settings.step_frequency = 30;
        PhysxWorld* world = make(settings);
        ASSERT_NE(world, nullptr);
        ASSERT_NE(world->scene(), nullptr);
        EXPECT_EQ(world->scene()->flags(), swept ? 4u : 0u);
        EXPECT_EQ(world->scene()->gravity().z, -9.82f);
        EXPECT_FLOAT_EQ(world->scene()->mesh_contact_margin(), 0.01f);
        EXPECT_FLOAT_EQ(world->scene()->contact_correlation_distance(), 0.025f);
        EXPECT_FLOAT_EQ(world->scene()->bounce_threshold_velocity(), 2.0f);
        EXPECT_EQ(world->scene()->cpu_dispatcher(), sdk.dispatcher());
        EXPECT_EQ(world->scene()->simulation_event_callback(), world->event_callback());
        EXPECT_EQ(world->scene()->filter_callback(), world->filter_callback());
        EXPECT_EQ(world->settings().step_frequency, 30);
        // Both pools draw on the world's own allocator, so their memory is counted as the world's.
        EXPECT_EQ(&world->actor_pool().allocator(), &world->allocator());
        EXPECT_EQ(&world->mover_pool().allocator(), &world->allocator());
        EXPECT_EQ(world->static_change_count(), 0u);
        // The fixture doesn't track worlds, so each pass destroys its own.
        sdk.destroy_world(world);
    }
}

TEST_F(PhysicsWorldTest, OwnsThreeLineObjectsAndDispatchesThemInOrder) {
    PhysxWorld* world = make();
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(lines.line_objects.size(), 3u);
    // In a fresh set the ids are given out from 0 in the order the world creates its line objects;
    // the dispatch order below is checked against them.
    EXPECT_EQ(world->debug_lines()->id, 0);
    EXPECT_EQ(world->raycast_lines()->id, 1);
    EXPECT_EQ(world->overlap_lines()->id, 2);
    world->dispatch_debug_lines(nullptr); // no stream: nothing to write to

    // Linked to a twin, the set carries each line object's lines to it, in order.
    lines.link.handle = 7;
    StateReflectionStream stream(default_allocator());
    world->dispatch_debug_lines(&stream);
    std::vector<u32> sent;
    CommandBuffer& updates = stream.update_buffer(0);
    // Goes back to the first command, since reading starts from the buffer's current position.
    updates.rewind();
    CommandRecord record;
    while (updates.next_record(record)) {
        ASSERT_EQ(record.kind, u32(line_object_set_lines));
        // The payload is the message head followed directly by the body, so the body is read from
        // sizeof head onwards.
        ReflectionMessageHead head;
        LineObjectSetLines body;
        std::memcpy(&head, record.payload, sizeof head);
        std::memcpy(&body, record.payload + sizeof head, sizeof body);
        // The head carries the handle the set was linked with, which is how the receiving side
        // knows its twin.
        EXPECT_EQ(head.handle, 7u);
        sent.push_back(body.line_object);
    }
    EXPECT_EQ(sent, (std::vector<u32>{0, 1, 2}));

    sdk.destroy_world(world);
    // Destroying the world takes its three line objects out of the set, which itself lives on in
    // the fixture.
    EXPECT_EQ(lines.line_objects.size(), 0u);
}

TEST_F(PhysicsWorldTest, KeepsItsDebugStateAndTheObserverChangesNothing) {
    PhysxWorld* world = make();
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][2] = 5.0f;
    world->set_debug_draw_pose(pose);
    world->set_debug_draw(true);
    Matrix4x4 elsewhere = Matrix4x4::identity();
    elsewhere.m[3][0] = 9.0f;
    // Set after the debug draw pose and with a different offset, so if it wrote to the pose the
    // comparison below would fail.
    world->set_observer(elsewhere);
    EXPECT_EQ(std::memcmp(&world->debug_draw_pose(), &pose, sizeof pose), 0);
    EXPECT_TRUE(world->draw_actors());
    world->set_gravity({0.0f, 0.0f, -1.0f});
    EXPECT_EQ(world->scene()->gravity().z, -1.0f);
    u32 payload = 42;
    world->post_event(&payload, 7, sizeof payload);
    // The stream of a new world is empty, so its size is one header plus the 4 bytes of payload.
    EXPECT_EQ(world->events().bytes.size(), EventStream::header_bytes + sizeof payload);
    sdk.destroy_world(world);
}

TEST_F(PhysicsWorldTest, DestructionWaitsForAStepInFlight) {
    PhysxWorld* world = make();
    // Started but deliberately never fetched, so the step may still be running when the world is
    // destroyed. There is nothing to compare: the test passes if destruction returns cleanly.
    world->scene()->simulate(1.0f / 60.0f);
    sdk.destroy_world(world);
}

} // namespace
} // namespace korvalin::test

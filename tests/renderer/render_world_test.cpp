/*
 * Drives a render world through its writer and checks what arrives on the render side. The writer
 * records creates, updates and destroys in a stream; apply hands that stream to the world, which
 * carries the messages out, and gives the writer another. Probes and custom objects journal their
 * callbacks, so a test can compare the exact order of events. The other tests look at handles,
 * slots, the culling sets and the lists of unculled objects after an apply.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_gui.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/world/render_world.h"
#include "tests/renderer/translation_matrix.h"
#include "tests/support/doubles/recording_render_object.h"
#include "tests/support/job_pool.h"
#include "tests/support/render_world_pair.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using Journal = std::vector<std::string>;

using Probe = test::RecordingRenderObject;
using test::translation;

// The journal comes first, so that it outlives the objects the world deletes.
struct JournalOwner {
    Journal journal;
};

// A world with its writer and probes that journal what happens to them.
struct World : JournalOwner, test::RenderWorldPair {
    using RenderWorldPair::RenderWorldPair;

    // Registers a probe that writes to this world's journal. The handle is set in the link at
    // once, before any apply, so a test can destroy or update the object in the same frame.
    u32 add(ReflectionLink& link, const char* name, RenderObjectType type = render_type_viewport) {
        RenderWorld::register_object(writer, link, [&](Allocator& allocator) {
            return make_object<Probe>(allocator, type, journal, name);
        });
        return link.handle;
    }

    // Writes a message without payload into update buffer 0; the probe journals its kind, as in
    // \"a message 3\".
    void update(u32 handle, u32 kind, RenderObjectType type = render_type_viewport) {
        write_reflection_message(writer.stream()->update_buffer(0), kind, type, handle, nullptr, 0);
    }
};

TEST(RenderObjectManager, TypeIdsAreUnsetUntilRegisteredAndWhileNoManagerLives) {
    for (u32 id : render_object_type_ids)
        EXPECT_EQ(id, no_render_type);
    {
        RenderObjectManager manager(default_allocator());
        // Creating the manager alone sets no ids; that takes register_types.
        EXPECT_EQ(render_object_type_ids[render_type_mesh], no_render_type);
        EXPECT_EQ(manager.register_types(), 15u);
        // Once registered, each id equals its own enum value.
        for (u32 type = 0; type < render_type_count; ++type)
            EXPECT_EQ(render_object_type_ids[type], type);
    }
    // The id table is global, so the manager's destructor has to reset it.
    EXPECT_EQ(render_object_type_ids[render_type_world], no_render_type);
}

TEST(RenderWorld, HandlesAreReusedOnlyAfterTheRenderSideAppliedTheirDestroy) {
    World w;
    ReflectionLink a, b, c, twice;
    EXPECT_EQ(w.add(a, "a"), 0u);
    RenderWorld::destroy_object(w.writer, a.handle);
    EXPECT_EQ(w.add(c, "c"), 1u); // a's destroy is still in flight
    // The link also keeps the slot of the stream it was registered through.
    EXPECT_EQ(a.stream, w.writer.stream_slot());
    w.apply();
    // Both creates come before the release, although a was destroyed before c was added: a stream
    // applies its creates before its destroys.
    EXPECT_EQ(w.journal, (Journal{"a created", "c created", "a released", "a deleted"}));
    EXPECT_EQ(w.add(b, "b"), 0u);
    EXPECT_EQ(w.add(twice, "twice"), 2u);
    // A link that already has a handle is not registered again: it keeps handle 2 and no second
    // object is made.
    w.add(twice, "twice again");
    w.apply();
    EXPECT_EQ(twice.handle, 2u);
    // Four entries from the first apply plus one creation each for b and twice.
    EXPECT_EQ(w.journal.size(), 6u); // b and twice, once each
    EXPECT_NE(w.world.object_for_handle(2), nullptr);

    // Created, destroyed and created again in one frame: two handles, the first free afterwards.
    ReflectionLink d, e, f;
    w.add(d, "d");
    RenderWorld::destroy_object(w.writer, d.handle);
    w.add(e, "e");
    EXPECT_EQ(d.handle, 3u);
    EXPECT_EQ(e.handle, 4u);
    w.apply();
    // Handle 3 is free again now that d's destroy has been applied, while e still holds 4.
    EXPECT_EQ(w.add(f, "f"), 3u);
}

// An update's contexts are dispatched after the update: an object that its stream created, or
// updated, and then destroyed may still be read by them. It leaves the world's tables and
// releases its resources at once; it is freed only when free_retired says the contexts are done
// (the render interface calls it after the dispatch), or with the world.
TEST(RenderWorld, ADestroyedObjectIsFreedOnlyOnceTheUpdatesContextsAreDone) {
    World w;
    ReflectionLink a, b;
    w.add(a, "a");
    w.add(b, "b");
    w.update(a.handle, 3);
    RenderWorld::destroy_object(w.writer, a.handle);
    // These steps do an apply by hand, to stop between the update and free_retired. The writer
    // gets a new stream before the world reads the old one, so the two never share a stream, and
    // the old one is given back only after the update.
    StateReflectionStream* stream = w.writer.stream();
    w.writer.set_stream(w.world.take_stream());
    RenderResourceContext* resource_contexts[2] = {};
    RenderContext* render_contexts[2] = {};
    w.world.update(0.0f, 0.0f, stream, resource_contexts, render_contexts);
    w.world.give_back_stream(stream);
    // Released but not yet deleted: the object is out of the handle table and waits in the retired
    // list.
    EXPECT_EQ(w.journal, (Journal{"a created", "b created", "a message 3", "a released"}));
    EXPECT_EQ(w.world.object_for_handle(a.handle), nullptr);
    EXPECT_EQ(w.world.retired_count(), 1u);
    w.world.free_retired();
    EXPECT_EQ(w.journal.back(), "a deleted");
    EXPECT_EQ(w.world.retired_count(), 0u);
    EXPECT_NE(w.world.object_for_handle(b.handle), nullptr);
}

TEST(RenderWorld, ADisabledWriterCountsHandlesAndWritesNothing) {
    // False turns the writer off.
    World w(false);
    ReflectionLink a, b;
    // Handles still count up, so code that relies on distinct handles works the same without a
    // render side.
    EXPECT_EQ(w.add(a, "a"), 0u);
    EXPECT_EQ(w.add(b, "b"), 1u);
    RenderWorld::destroy_object(w.writer, a.handle);
    EXPECT_EQ(w.writer.stream()->create_buffer().size(), 0u);
    EXPECT_EQ(w.writer.stream()->destroy_buffer().size(), 0u);
    w.apply();
    EXPECT_TRUE(w.journal.empty());
}

TEST(RenderWorld, BuffersApplyCreatesThenUpdatesThenDestroys) {
    World w;
    ReflectionLink a;
    w.add(a, "a");
    // Written destroy first: the destroy buffer still comes last.
    RenderWorld::destroy_object(w.writer, a.handle);
    w.update(a.handle, 3);
    w.apply();
    EXPECT_EQ(w.journal, (Journal{"a created", "a message 3", "a released", "a deleted"}));

    // An empty frame exchanges streams and applies nothing; a stream comes back empty with the
    // capacity it grew to.
    StateReflectionStream* stream = w.writer.stream();
    std::vector<u8> big(5000);
    // Handle 0 has no object any more, so this message reaches nobody; it is there to make the
    // buffer grow.
    write_reflection_message(stream->update_buffer(0), 0, render_type_viewport, 0, big.data(),
                             u32(big.size()));
    // Buffer 0 is always in use, so two reserved buffers start at index 1 and make three.
    u32 first = stream->reserve_update_buffers(2);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(stream->update_buffers_in_use(), 3u);
    u32 grown = stream->update_buffer(0).capacity();
    // The first apply gives the stream back to the world, and the second hands it to the writer
    // again because it was the last one returned.
    w.apply();
    w.apply();
    EXPECT_EQ(w.writer.stream(), stream); // last in, first out
    EXPECT_EQ(stream->update_buffer(0).size(), 0u);
    EXPECT_EQ(stream->update_buffer(0).capacity(), grown);
    EXPECT_EQ(stream->update_buffers_in_use(), 1u);
    // Still the four entries from before: neither apply added any.
    EXPECT_EQ(w.journal.size(), 4u);
}

TEST(RenderWorld, SlotsAreReusedLastInFirstOut) {
    World w;
    ReflectionLink links[4];
    for (ReflectionLink& link : links)
        w.add(link, "x");
    w.apply();
    // Slot 1 is freed first and slot 3 second, so the first new object gets 3 and the next gets 1.
    RenderWorld::destroy_object(w.writer, links[1].handle);
    RenderWorld::destroy_object(w.writer, links[3].handle);
    w.apply();
    ReflectionLink later[2];
    for (ReflectionLink& link : later)
        w.add(link, "y");
    w.apply();
    EXPECT_EQ(w.world.slot_for_handle(later[0].handle), 3u);
    EXPECT_EQ(w.world.slot_for_handle(later[1].handle), 1u);
    // type_at takes a slot, not a handle.
    EXPECT_EQ(w.world.type_at(1), u32(render_type_viewport));
}

// Scene graphs with meshes in the scene set, moved by transform messages written into several
// update buffers: applied on any number of workers, the sets end as a serial apply leaves them.
std::vector<f32> moved_world(u32 workers) {
    test::JobPool pool(workers);
    // With no workers the world gets no job system and applies its buffers serially, which gives
    // the reference result.
    World w(true, workers ? &pool.jobs : nullptr);
    constexpr u32 graphs = 24;
    Matrix4x4 start[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
    ReflectionLink graph_links[graphs];
    f32 min[3] = {-1, -1, -1}, max[3] = {1, 1, 1};
    for (u32 g = 0; g < graphs; ++g) {
        RenderWorld::create_scene_graph(w.writer, graph_links[g], 2, start);
        ReflectionLink mesh_link;
        // Meshes hang on node 0 or node 1 of their graph by turns, so moving the wrong node would
        // show in the result.
        RenderWorld::register_object(w.writer, mesh_link, [&](Allocator& allocator) {
            return make_object<RenderMeshObject>(allocator, allocator, culling_scene,
                                                 graph_links[g].handle, g % 2, min, max);
        });
    }
    w.apply();
    StateReflectionStream* stream = w.writer.stream();
    // One buffer for each graph, so that the buffers can be applied independently of each other.
    u32 first = stream->reserve_update_buffers(graphs);
    for (u32 g = 0; g < graphs; ++g) {
        struct Record {
            Matrix4x4 world;
            u16 node;
            u16 unused;
        } record{translation(f32(g), 2, 3), u16(g % 2), 0};
        // A matrix of 64 bytes and two u16 make 68; the record is copied as raw bytes, so padding
        // would break its layout.
        static_assert(sizeof(Record) == 68);
        u32 head[2] = {1, 16};
        u8 data[8 + sizeof(Record)];
        std::memcpy(data, head, 8);
        // The two header words fill the first 8 bytes and the record follows them, 76 bytes in
        // all.
        std::memcpy(data + 8, &record, sizeof(record));
        write_reflection_message(stream->update_buffer(first + g), 0, render_type_scene_graph,
                                 graph_links[g].handle, data, sizeof(data),
                                 reflection_transform_alignment);
    }
    w.apply();
    std::vector<f32> found;
    // Entries are read in the order of the active set, so comparing the vectors also compares that
    // order.
    for (const CullEntry& entry : w.world.scene_set().active()) {
        found.push_back(f32(entry.id));
        found.push_back(entry.world.m[3][0]);
        found.push_back(entry.sphere_centre[0]);
    }
    return found;
}

TEST(RenderWorld, UpdateBuffersAppliedInParallelLeaveWhatASerialApplyLeaves) {
    std::vector<f32> serial = moved_world(0);
    ASSERT_EQ(serial.size(), 24u * 3);
    EXPECT_EQ(serial[1], 0.0f);
    // Three floats per entry: index 3 * 5 + 1 = 16 is the world x of the sixth entry, which graph
    // 5 moved to x = 5.
    EXPECT_EQ(serial[3 * 5 + 1], 5.0f); // the sixth mesh follows its graph's moved node
    EXPECT_EQ(moved_world(1), serial);
    // The floats have to be equal exactly, with one worker as with eight.
    EXPECT_EQ(moved_world(8), serial);
}

// A custom object that reports the flags it is given and journals its callbacks.
struct Custom {
    // Hands back the user pointer as the object's data, so the other callbacks get this same
    // Custom. Nothing is allocated, which is why destroy only journals.
    static void* create(const CustomCreateParams& params, Allocator& allocator) {
        auto* self = static_cast<Custom*>(params.user);
        self->journal.push_back("create");
        (void)allocator;
        return self;
    }
    static void destroy(void* data, Allocator&) {
        static_cast<Custom*>(data)->journal.push_back("destroy");
    }
    static void release(void* data, RenderResourceContext*) {
        static_cast<Custom*>(data)->journal.push_back("release");
    }
    static void info(void* data, CullingInfo& out) {
        out = CullingInfo{static_cast<Custom*>(data)->flags, {-1, -1, -1}, {1, 1, 1}, nullptr};
    }

    // The description holds only the callbacks; the Custom itself is passed as the user pointer
    // when the object is created.
    CustomRenderObject description() {
        CustomRenderObject d;
        d.create = create;
        d.destroy = destroy;
        d.release_resources = release;
        d.culling_info = info;
        return d;
    }

    u32 flags;
    Journal journal;
};

TEST(RenderWorld, CustomObjectsGoWhereTheirCullingFlagsSay) {
    World w;
    struct Case {
        u32 flags;
        // Expected sizes of the unculled list and the two sets. The always visible flag wins over
        // the scene flag, and a not culled object enters none of the three.
        u32 unculled;
        u32 scene;
        u32 shadow;
    } cases[] = {
        {culling_always_visible | culling_scene, 1, 0, 0},
        {culling_not_culled | culling_scene, 0, 0, 0},
        {culling_scene | culling_shadow_caster, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Lives until the end of the iteration, after the apply that destroys the object using it.
        Custom custom{c.flags, {}};
        CustomRenderObject description = custom.description();
        RenderWorld::create_custom_object(w.writer, description, &custom);
        w.apply();
        EXPECT_EQ(w.world.unculled_render().size(), c.unculled);
        EXPECT_EQ(w.world.scene_set().active().size(), c.scene);
        EXPECT_EQ(w.world.shadow_caster_set().active().size(), c.shadow);
        // The description also serves as the link, so it carries the handle after the create.
        RenderWorld::destroy_object(w.writer, description.handle);
        w.apply();
        EXPECT_TRUE(w.world.unculled_render().empty());
        EXPECT_TRUE(w.world.scene_set().active().empty());
        EXPECT_TRUE(w.world.shadow_caster_set().active().empty());
        EXPECT_EQ(custom.journal, (Journal{"create", "release", "destroy"}));
    }
}

TEST(RenderWorld, MeshActivitySwitchesItsSetsAndAGuiLeavesTheUnculledList) {
    World w;
    ReflectionLink graph, mesh, gui;
    Matrix4x4 node = translation(10, 0, 0);
    RenderWorld::create_scene_graph(w.writer, graph, 1, &node);
    f32 min[3] = {-1, -1, -1}, max[3] = {1, 1, 1};
    RenderWorld::register_object(w.writer, mesh, [&](Allocator& allocator) {
        return make_object<RenderMeshObject>(
            allocator, allocator, culling_scene | culling_shadow_caster, graph.handle, 0, min, max);
    });
    GuiSettings casting;
    casting.shadow_caster = 1;
    RenderWorld::create_gui(w.writer, gui, casting);
    w.apply();
    EXPECT_EQ(w.world.scene_set().active().size(), 1u);
    // The box is centred on the origin, so its sphere sits at the node's x of 10.
    EXPECT_EQ(w.world.scene_set().active()[0].sphere_centre[0], 10.0f);
    EXPECT_EQ(w.world.unculled_render().size(), 1u);
    EXPECT_EQ(w.world.unculled_shadow().size(), 1u); // it casts shadows
    EXPECT_EQ(w.world.guis().size(), 1u);

    // Hidden from the camera, still casting shadows.
    u8 visibility[8] = {};
    u32 flags = culling_scene | culling_shadow_caster;
    // The payload starts with the four bytes of the culling flags; the byte set after them follows
    // at offset 4.
    std::memcpy(visibility, &flags, 4);
    visibility[4] = 2;
    // The create buffer also takes messages for objects that already exist.
    write_reflection_message(w.writer.stream()->create_buffer(), 0, render_type_mesh, mesh.handle,
                             visibility, sizeof(visibility));
    RenderWorld::destroy_object(w.writer, gui.handle);
    w.apply();
    EXPECT_EQ(w.world.scene_set().active().size(), 0u);
    // The mesh moves to the inactive entries of the scene set and is not removed from it.
    EXPECT_EQ(w.world.scene_set().inactive().size(), 1u);
    EXPECT_EQ(w.world.shadow_caster_set().active().size(), 1u);
    EXPECT_TRUE(w.world.unculled_render().empty());
    EXPECT_TRUE(w.world.unculled_shadow().empty());
    EXPECT_TRUE(w.world.guis().empty());
    EXPECT_EQ(w.world.particle_world(), nullptr); // and updating without one is fine
}

TEST(RenderWorld, LightsKeepTheirBoundsInTheLightSetByType) {
    World w;
    ReflectionLink graph, omni, spot;
    Matrix4x4 node = translation(0, 0, 5);
    RenderWorld::create_scene_graph(w.writer, graph, 1, &node);
    LightSettings settings{{1, 1, 1}, 1, 0, 8, 2, 0, 3.1415f, 2, 0, light_omni, 0};
    // Each light must be built before the type changes at the end of the pass, because the lambda
    // captures the settings by reference: the first becomes the omni light, the second the spot
    // light.
    for (ReflectionLink* link : {&omni, &spot}) {
        RenderWorld::register_object(w.writer, *link, [&](Allocator& allocator) {
            return make_object<RenderLight>(allocator, settings, graph.handle, 0, 0xFFFFFFFFu);
        });
        settings.type = light_spot;
    }
    w.apply();
    // A reference, so the checks after the second apply see the updated set.
    const CullableObjects& lights = w.world.light_set();
    u32 omni_slot = w.world.slot_for_handle(omni.handle);
    u32 spot_slot = w.world.slot_for_handle(spot.handle);
    EXPECT_EQ(lights.entry(omni_slot).local_max[0], 8.0f);
    EXPECT_EQ(lights.entry(omni_slot).sphere_centre[2], 5.0f);
    // The spot light's box starts at the light itself in y, while the omni light's box reaches out
    // to its range around the light.
    EXPECT_EQ(lights.entry(spot_slot).local_min[1], 0.0f);
    EXPECT_NEAR(lights.entry(spot_slot).local_max[0], 8.0f, 1e-3f); // sin of half 3.1415

    // A new range moves the omni light's bounds; the spot light keeps its own.
    settings.type = light_omni;
    // The whole struct is sent, so the type had to be put back to omni first: the loop left it at
    // spot.
    settings.falloff_end = 2;
    write_reflection_message(w.writer.stream()->update_buffer(0), 0, render_type_light, omni.handle,
                             &settings, sizeof(settings));
    RenderWorld::destroy_object(w.writer, spot.handle);
    w.apply();
    EXPECT_EQ(lights.entry(omni_slot).local_max[0], 2.0f);
    EXPECT_EQ(lights.active().size(), 1u);
}

TEST(RenderWorld, ObjectsStillPresentReleaseTheirResourcesBeforeTheWorldGoes) {
    Journal journal;
    {
        // The inner block ends the world's life before the journal is compared.
        World w;
        ReflectionLink a;
        w.add(a, "a");
        w.apply();
        w.world.release_objects(nullptr);
        // Copied while the world still lives, since its own journal goes with it. The copy
        // therefore ends with the release and has no deletion in it.
        journal = w.journal;
    }
    EXPECT_EQ(journal, (Journal{"a created", "a released"}));
}

} // namespace
} // namespace korvalin

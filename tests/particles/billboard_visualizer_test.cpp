/*
 * Draws particle billboards through a hand-made material and a recording device, then reads the
 * result back from the render context instead of from pixels. An effect text becomes an instance,
 * positions are written straight into its storage, and rendering leaves sort entries and mapped
 * vertex data that the tests inspect. The material and the context have to agree on the layer
 * configuration index and the pass slot, both 1, or no draw appears. Two tests go without drawing:
 * one starves instance creation of memory, the other compares the key sort with the standard
 * library's.
 */
#include "particles/billboard_visualizer.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_material_map.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_camera.h"
#include "tests/particles/visualizer_layer_key.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/particle_instance_kit.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

u32 id(const char* name) {
    return IdHash32(name).id;
}

using test::layer_key;

// A line holding the fragment twice still counts once, so the result is the number of messages
// logged and not of matches.
size_t count_lines(const test::LogCapture& log, const std::string& fragment) {
    std::vector<std::string> lines = log.lines();
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
    }));
}

// Gives the first allowed blocks, then fails; counts the blocks still out.
class CountdownAllocator final : public Allocator {
public:
    explicit CountdownAllocator(u64 allowed) : Allocator(nullptr), allowed_(allowed) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        if (allowed_ == 0)
            return {};
        // The budget is spent per call and not per byte, so a limit of 3 lets three allocations
        // through, whatever their sizes, and refuses the fourth.
        --allowed_;
        AllocResult result = default_allocator().allocate(size, alignment);
        live += result.pointer != nullptr;
        return result;
    }
    u64 deallocate(void* pointer) override {
        // Null is left out here just as failed allocations are left out in allocate, so live
        // returns to 0 exactly when each block handed out has come back.
        live -= pointer != nullptr;
        return pointer ? default_allocator().deallocate(pointer) : 0;
    }
    u64 allocated_size(void* pointer) override {
        return default_allocator().allocated_size(pointer);
    }
    bool is_thread_safe() const override { return false; }
    u64 live = 0;

private:
    u64 allowed_;
};

// A hand-made program drawing in layer configuration 1, with "world_view_proj" at 0 of its
// constants, in the cache of a material the effect's map names "spark".
struct SparkMaterial {
    // The parts point at each other by address: the instance at the program, the cache entry at
    // the instance and constants, the map at the material. The object must therefore stay where it
    // was built and outlive the kits that use its map.
    explicit SparkMaterial(u32 sort_mode = layer_sort_back_front)
        : material(default_allocator()), map(default_allocator()) {
        program.passes.resize(1);
        // Index 1 is the one Kit gives its layer configuration; a draw in another configuration
        // would not find this entry.
        program.passes[0].layer_configs[1] = {0, sort_mode, layer_key};
        program.instance_data_size = 64;
        instance.resource.handle = (10u << 24) | 9;
        instance.program = &program;
        instance.bindings.add_automatic(object_view, 0);
        constants.data = data;
        // Slot 0 stays empty and slot 1 holds the program, matching the pass slot that Kit selects
        // on its context.
        material.cache.entries.resize(2);
        material.cache.entries[0] = {};
        material.cache.entries[1] = {&instance, &constants};
        map.materials.insert(id("spark"), &material);
    }
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    alignas(16) u8 data[64] = {};
    ShaderConstantBlock constants;
    RenderMaterial material;
    ParticleMaterialMap map;
};

// An effect instance made from writer text with its billboards, in a resource context of a
// recording device, and a render context drawing in layer configuration 1 at pass slot 1.
struct Kit : test::ParticleInstanceKit {
    // Some messages are logged once per resource, so tests that count them pass a resource name of
    // their own; under the shared default an earlier kit could already have used up the message.
    explicit Kit(const std::string& text, const ParticleMaterialMap* materials = nullptr,
                 u64 resource_name = 0x5a5a)
        : ParticleInstanceKit(text, ParticleRenderSetup{nullptr, materials, nullptr}, resource_name),
          context(default_allocator()), config(default_allocator()) {
        config.index = 1;
        context.set_layer_config(&config, nullptr);
        context.set_pass_slot(1);
        CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
        camera = std::make_unique<RenderCamera>(projection, Matrix4x4::identity());
        // The first frustum entry is written by hand with the normal (0, 1, 0) and distance 0,
        // which makes a particle's y its depth: one at (1, 5, 0) lies at depth 5.
        camera->frustum[0] = {{0, 1, 0}, {0, 1, 0, 0}, 0};
    }
    BillboardVisualizer& billboard(u32 i = 0) { return *instance->billboards[i]; }
    // Puts particles at these positions into a component's storage, as its last update left them.
    void place(u32 component, const std::vector<Vector3>& positions) {
        // Positions are not checked against the component's capacity, so callers must stay within
        // what the effect text declares, 8 or 4 here. Channel offset 0 is the position because
        // each effect used with this declares pos first.
        ParticleStorage& storage = *instance->storages[component];
        ParticleStorageView view;
        ParticleStorageView::init(view, storage, u32(positions.size()));
        auto* pos = reinterpret_cast<f32*>(view.channel(0));
        for (size_t i = 0; i < positions.size(); ++i) {
            // Each position takes 16 bytes, so the step is four floats; the fourth is left as it
            // was.
            pos[4 * i] = positions[i].x;
            pos[4 * i + 1] = positions[i].y;
            pos[4 * i + 2] = positions[i].z;
        }
        // Both counts are set because no update runs to carry one over to the other. An empty list
        // sets them to 0, which is how a test takes the particles away again.
        storage.render_count = storage.live_count = u32(positions.size());
    }
    // The vertices the last mapped upload carries, as many f32 as each holds.
    std::vector<std::vector<f32>> uploaded(u32 floats) {
        std::vector<std::vector<f32>> out;
        CommandRecord record;
        // Reading starts from the first command each time, so the result does not depend on what
        // was read from the context before.
        context.commands().rewind();
        while (context.commands().next_record(record)) {
            if (record.kind != render_command_map_vertex_stream)
                continue;
            RenderVertexStream stream;
            // The payload begins with the stream description, followed by a 4-byte offset, counted
            // from the payload's start, to the vertex data. Copying the values out avoids relying
            // on the payload's alignment.
            std::memcpy(static_cast<void*>(&stream), record.payload, sizeof stream);
            u32 at;
            std::memcpy(&at, record.payload + sizeof stream, 4);
            // Clearing at each upload is what makes the last one win when several billboards were
            // drawn.
            out.clear();
            for (u32 i = 0; i < stream.vertex_count; ++i) {
                std::vector<f32> v(floats);
                // Vertices are stepped by the stream's stride while only the leading floats are
                // copied: with a stride of 16, asking for 3 takes the 12 bytes of position and
                // skips the colour. The floats asked for must fit in the stride.
                std::memcpy(v.data(), record.payload + at + i * stream.stride, 4 * floats);
                out.push_back(v);
            }
        }
        return out;
    }
    // Other entries in the context, which are not draws, are dropped; the rest keep the order of
    // entries(), so a test can match them to billboards by index.
    std::vector<SortEntry> draws() const {
        std::vector<SortEntry> out;
        for (const SortEntry& entry : context.entries())
            if (entry.flags == sort_entry_draw)
                out.push_back(entry);
        return out;
    }
    void render_all(bool shadow = false) {
        ParticleDrawArguments arguments{nullptr, nullptr, nullptr};
        render_particle_instance(*instance, context, *camera, *camera, arguments, 0, shadow);
    }

    RenderContext context;
    LayerConfig config;
    std::unique_ptr<RenderCamera> camera;
};

// A float3 position of 12 bytes and a 4-byte colour make the instance stride of 16 checked below.
// No render step writes the colour, so tests read back only the first three floats.
const char* const sparks = R"(
effect duration=2
component capacity=8 position=pos
channel pos 16
billboard material=spark depth_sort
element POSITION 2
element COLOR 4
render write_vector pos POSITION
)";

// The elements come in differing orders while the expected options keep one order, so the name
// depends on which elements exist and not on where they stand. TEXCOORD index 1 brings ROTATION
// and index 6 brings PIVOT; a plain TEXCOORD adds nothing, as the last case shows.
TEST(BillboardVisualizer, TheBuiltInMaterialsShaderFollowsTheElements) {
    const struct {
        const char* elements;
        const char* shader;
    } cases[] = {
        {"element POSITION 2\n", "billboard"},
        {"element POSITION 2\nelement TEXCOORD 1 index=1\nelement COLOR 4\n",
         "billboard:ROTATION:VERTEX_COLOR"},
        {"element COLOR 4\nelement TEXCOORD 1 index=1\nelement TEXCOORD 1 index=6\n",
         "billboard:PIVOT:ROTATION:VERTEX_COLOR"},
        {"element TEXCOORD 1 index=6\nelement TEXCOORD 1\n", "billboard:PIVOT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        Kit kit(std::string("component capacity=4\nchannel pos 16\nbillboard\n") + c.elements);
        ASSERT_EQ(kit.instance->billboards.size(), 1u);
        EXPECT_EQ(kit.billboard().material()->shader_name, id(c.shader));
    }
}

// The draw: the corner stream as stream 1, the record's elements per instance on stream 0, the
// resources in the order declaration, instances, corners, indices.
TEST(BillboardVisualizer, TheDeclarationPutsTheCornerFirstAndTheElementsPerInstance) {
    SparkMaterial spark;
    Kit kit(sparks, &spark.map);
    BillboardVisualizer& b = kit.billboard();
    EXPECT_EQ(b.material(), &spark.material);
    EXPECT_EQ(b.instance_stride(), 16u);
    EXPECT_EQ(b.position_offset(), 0);
    const RenderVertexDeclaration& d = b.declaration();
    ASSERT_EQ(d.channel_count, 3u);
    // Each row is semantic, type, semantic index, stream and per-instance flag. The corner shares
    // semantic 0 with the particle's position and is told apart by its semantic index of 1; it
    // also is the one channel that advances per vertex.
    const u32 expected[3][5] = {{0, 1, 1, 1, 0}, {0, 2, 0, 0, 1}, {5, 4, 0, 0, 1}};
    for (u32 i = 0; i < 3; ++i) {
        const VertexChannel& c = d.channels[i];
        EXPECT_EQ((std::vector<u32>{c.semantic, c.type, c.semantic_index, c.stream,
                                    c.per_instance}),
                  std::vector<u32>(expected[i], expected[i] + 5))
            << "channel " << i;
    }
    ASSERT_EQ(b.draw().resources.size(), 4u);
    std::vector<u32> kinds;
    // The low half of a resource word is its kind and the high half its handle. Both vertex
    // streams have kind 5, so the kinds alone do not tell instances from corners.
    for (u64 resource : b.draw().resources) {
        kinds.push_back(u32(resource));
        EXPECT_NE(u32(resource >> 32), no_render_handle);
    }
    EXPECT_EQ(kinds, (std::vector<u32>{9, 5, 5, 6}));
}

// Depths 1, 5 and 3 from the camera are written 5, 3, 1; the same effect unsorted keeps slot
// order; a sort asked for without a position is drawn unsorted, logged once per resource.
TEST(BillboardVisualizer, DepthSortingWritesFarthestFirst) {
    SparkMaterial spark;
    Kit kit(sparks, &spark.map);
    kit.place(0, {{0, 1, 0}, {1, 5, 0}, {2, 3, 0}});
    kit.render_all();
    std::vector<std::vector<f32>> v = kit.uploaded(3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], (std::vector<f32>{1, 5, 0}));
    EXPECT_EQ(v[1], (std::vector<f32>{2, 3, 0}));
    EXPECT_EQ(v[2], (std::vector<f32>{0, 1, 0}));
    EXPECT_EQ(kit.billboard().instance_count(), 3u);

    std::string unsorted = sparks;
    // The 11 characters are the leading space and the option's name. The text must contain it
    // exactly so, since replace throws when find comes back with npos.
    unsorted.replace(unsorted.find(" depth_sort"), 11, "");
    Kit plain(unsorted, &spark.map);
    plain.place(0, {{0, 1, 0}, {1, 5, 0}, {2, 3, 0}});
    plain.render_all();
    // Slot 0 holds the nearest particle, which a sort would have moved to the end, so checking the
    // first vertex is enough to tell the two orders apart.
    EXPECT_EQ(plain.uploaded(3)[0], (std::vector<f32>{0, 1, 0}));

    // POSITION as two floats: no depth to sort by.
    const char* narrow = "component capacity=8\nchannel pos 16\nbillboard material=spark "
                         "depth_sort\nelement POSITION 1\nelement COLOR 4\n";
    test::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        Kit kit2(narrow, &spark.map, 0x77001);
        kit2.place(0, {{0, 1, 0}, {0, 2, 0}});
        kit2.render_all();
        // An effect whose sort cannot be done still has to produce its draw; only the ordering is
        // given up.
        EXPECT_EQ(kit2.draws().size(), 1u);
    }
    EXPECT_EQ(count_lines(log, "asks for depth sorting without a float3 POSITION"), 1u);
}

// Three billboards of an effect at view depth 0.5 go at 0.5 + 3, + 2 and + 1 steps; a material
// name the map lacks takes the built-in material (logged once per resource); without particles
// or without a pass for the layer nothing is drawn.
TEST(BillboardVisualizer, AnEffectsBillboardsSortNextToEachOtherNearerEachTime) {
    SparkMaterial spark;
    std::string three = "effect duration=2\ncomponent capacity=4 position=pos\nchannel pos 16\n";
    for (int i = 0; i < 3; ++i)
        three += "billboard material=spark\nelement POSITION 2\nrender write_vector pos POSITION\n";
    Kit kit(three, &spark.map);
    // The pose's y of 50 over the far range of 100 gives the depth 0.5. The expected keys take
    // nothing from the particle's own y of 1, so the depth is that of the effect and not of its
    // particles.
    kit.instance->pose.m[3][1] = 50.0f; // far range 100
    kit.place(0, {{0, 1, 0}});
    kit.render_all();
    std::vector<SortEntry> draws = kit.draws();
    ASSERT_EQ(draws.size(), 3u);
    // The first billboard lies three steps behind 0.5 and the third only one, so back-to-front
    // sorting keeps them in the order the effect lists them.
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(draws[i].key,
                  layer_key | sort_key::depth_bits(0.5f + f32(3 - i) * billboard_depth_step,
                                                   layer_sort_back_front))
            << "billboard " << i;

    kit.place(0, {});
    kit.context.reset();
    // The slot is chosen again after the reset, so that the empty entry list is owed to the
    // missing particles and not to a slot without a program.
    kit.context.set_pass_slot(1);
    kit.render_all();
    EXPECT_TRUE(kit.context.entries().empty());

    test::LogCapture log;
    // The map is present but has no "spark", which differs from passing no map. The fallback
    // shader has VERTEX_COLOR because the effect has a COLOR element, and no ROTATION because it
    // lacks that one.
    ParticleMaterialMap empty(default_allocator());
    for (int i = 0; i < 2; ++i) {
        Kit other(sparks, &empty, 0x77002);
        EXPECT_EQ(other.billboard().material()->shader_name, id("billboard:VERTEX_COLOR"));
        other.place(0, {{0, 1, 0}});
        other.render_all(); // the built-in material has no shader here: no pass, no draw
        EXPECT_TRUE(other.context.entries().empty());
    }
    EXPECT_EQ(count_lines(log, "that the effect lacks"), 1u);
}

TEST(BillboardVisualizer, WithTheShadowFlagOnlyShadowCastingComponentsDraw) {
    SparkMaterial spark;
    const char* two = R"(
component capacity=4 position=pos shadow_caster
channel pos 16
billboard material=spark
element POSITION 2
render write_vector pos POSITION
component capacity=4 position=pos
channel pos 16
billboard material=spark
element POSITION 2
render write_vector pos POSITION
)";
    // A new kit for each flag keeps the draws of the first round out of the second's count.
    for (bool shadow : {false, true}) {
        Kit kit(two, &spark.map);
        kit.place(0, {{0, 1, 0}});
        kit.place(1, {{0, 2, 0}});
        kit.render_all(shadow);
        EXPECT_EQ(kit.draws().size(), shadow ? 1u : 2u);
    }
}

// Memory that cannot be had at any point of the instance's creation leaves no block and no
// render resource behind.
TEST(BillboardVisualizer, AnInstanceWithoutMemoryForItsBillboardsLeavesNothing) {
    SparkMaterial spark;
    // The added billboard names no material and asks for scratch memory, so the failing allocation
    // can also fall in the built-in material's path and between two billboards.
    std::string bytes = data_writer::write_particle_effect(
        std::string(sparks) + "billboard scratch=16\nelement POSITION 2\n");
    // Dividing by 16 and adding one leaves room for the tail: 40 bytes take 3 chunks, 48 take 4.
    // The exact byte count is still what validation gets.
    std::vector<Kit::Chunk> effect(bytes.size() / 16 + 1);
    std::memcpy(effect.data(), bytes.data(), bytes.size());
    ASSERT_EQ(validate_particle_effect(effect.data(), bytes.size()), nullptr);
    ParticleWorldExchange* exchange = make_particle_world_exchange();
    test::RecordingRenderDevice device;
    // Each round allows one more allocation, which moves the point of failure one step further
    // into the creation until an instance comes out and the loop ends.
    for (u64 limit = 1; limit < 100; ++limit) {
        CountdownAllocator allocator(limit);
        RenderResourceContext* resources = device.new_resource_context();
        ParticleRenderSetup setup{resources, &spark.map, nullptr};
        ParticleEffectInstance* instance = ParticleEffectInstance::create(
            allocator, effect.data(), Matrix4x4::identity(), 1, *exchange, nullptr, 1, &setup);
        if (instance) {
            EXPECT_EQ(instance->billboards.size(), 2u);
            // Render resources are released into the context before the instance is destroyed, and
            // the context is dispatched after that. The instance must be gone before the round
            // ends, since its blocks belong to this round's allocator.
            instance->release_resources(*resources);
            ParticleEffectInstance::destroy(instance);
            device.dispatch_resource_contexts(1, &resources);
            device.release_resource_context(resources);
            break;
        }
        EXPECT_EQ(allocator.live, 0u) << limit;
        // A failed round dispatches its context as well, so whatever the attempt recorded reaches
        // the device before the next round takes a new context.
        device.dispatch_resource_contexts(1, &resources);
        device.release_resource_context(resources);
    }
    destroy_particle_world_exchange(exchange);
}

// The key sort against the standard one: farthest first, NaN last, on both of its paths.
TEST(BillboardVisualizer, KeySortOrdersLikeTheStandardSort) {
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> spread(-1000.0f, 1000.0f);
    // Should the sort switch between its two paths at another size, these counts must still fall
    // on both sides of it.
    for (u32 count : {0u, 1u, 5u, 63u, 64u, 1000u}) {
        SCOPED_TRACE(count);
        std::vector<f32> keys(count);
        for (f32& key : keys)
            key = spread(random);
        // Index 4 is written below, so at least five keys are needed. Negative and positive zero
        // compare equal, so the check accepts them in either order.
        if (count > 4) {
            keys[1] = std::numeric_limits<f32>::quiet_NaN();
            keys[2] = -0.0f;
            keys[3] = keys[4] = 0.0f;
        }
        std::vector<u32> order(count), scratch(2 * count);
        // The sort yields indices and is given two scratch entries per key. The keys are looked up
        // through those indices afterwards, so the check relies on their being left unchanged.
        sort_billboard_keys(keys.data(), count, order.data(), scratch.data());
        std::vector<f32> got;
        for (u32 i : order)
            got.push_back(keys[i]);
        std::vector<u32> seen = order;
        // Sorted, the indices must read 0 to count - 1; otherwise one index used twice could hide
        // a lost key behind an equal value.
        std::sort(seen.begin(), seen.end());
        for (u32 i = 0; i < count; ++i)
            ASSERT_EQ(seen[i], i);
        std::vector<f32> expected;
        // NaN is kept out because it has no place in the ordering std::sort requires. With 5 keys,
        // 4 are compared in order and the last place is checked for NaN separately.
        for (f32 key : keys)
            if (!std::isnan(key))
                expected.push_back(key);
        std::sort(expected.begin(), expected.end(), std::greater<f32>());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << i;
        if (count > 4) {
            EXPECT_TRUE(std::isnan(got.back()));
        }
    }
}

} // namespace
} // namespace korvalin

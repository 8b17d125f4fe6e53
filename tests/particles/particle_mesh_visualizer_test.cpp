#include "particles/particle_mesh_visualizer.h"

#include "foundation/memory/memory_globals.h"
#include "particles/billboard_visualizer.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world_exchange.h"
#include "particles/render_particle_world_impl.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_camera.h"
#include "tests/particles/visualizer_layer_key.h"
#include "tests/support/particle_instance_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::layer_key;

// A hand-made program with "world" at 0 of its constants in a material's cache at pass slot 1,
// drawing in layer configuration 1 (or, refusing, only in configuration 2).
struct Clone {
    explicit Clone(u32 config = 1) : material(default_allocator()) {
        program.passes.resize(1);
        program.passes[0] = ShaderPass{};
        program.passes[0].layer_configs[config] = {0, layer_sort_back_front, layer_key};
        program.instance_data_size = 64;
        instance.resource.handle = (10u << 24) | 9;
        instance.program = &program;
        instance.bindings.add_automatic(object_world, 0);
        constants.data = data;
        material.cache.entries.resize(2);
        material.cache.entries[0] = {};
        material.cache.entries[1] = {&instance, &constants};
    }
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    alignas(16) u8 data[64] = {};
    ShaderConstantBlock constants;
    RenderMaterial material;
};

// Particles of one component placed at pos with direction dir and binormal bin, TEXCOORD7 (2, 3),
// drawn with a mesh of two batches (one triangle each, materials 0 and 1).
const char* const debris = R"(
effect duration=2
component capacity=4
channel pos 16
channel dir 16
channel bin 16
mesh unit=rocks mesh=shard material=rocks_dark
element POSITION 2
element TEXCOORD 1 index=7
element TANGENT 2
element BINORMAL 2
render write_vector pos POSITION
render write_constant_at 2.0 TEXCOORD7 0
render write_constant_at 3.0 TEXCOORD7 1
render write_vector dir TANGENT
render write_vector bin BINORMAL
)";

struct MeshKit : test::ParticleInstanceKit {
    MeshKit(Clone& first, Clone& second)
        : ParticleInstanceKit(debris, {nullptr, nullptr, nullptr, &list}),
          mesh(default_allocator()), clones(default_allocator()), context(default_allocator()),
          config(default_allocator()) {
        mesh.batches.push_back({{0, 0, 1, 0}});
        mesh.batches.push_back({{1, 1, 1, 0}});
        for_each_particle_visualizer(first_particle_component(effect.data()),
                                     [&](u32, const void* record) {
                                         const auto& r =
                                             *static_cast<const ParticleMeshRecord*>(record);
                                         clones.unit = r.unit_name();
                                         clones.mesh = r.mesh;
                                         clones.material = r.material_name();
                                     });
        clones.mesh_data = &mesh;
        clones.materials.push_back(&first.material);
        clones.materials.push_back(&second.material);
        list.push_back(&clones);
        config.index = 1;
        context.set_layer_config(&config, nullptr);
        context.set_pass_slot(1);
        CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
        camera = std::make_unique<RenderCamera>(projection, Matrix4x4::identity());
        camera->frustum[0] = {{0, 1, 0}, {0, 1, 0, 0}, 0};
    }
    // n particles at (i, 50, 0) (view depth 0.5), along y with binormal x.
    void place(u32 n) {
        std::vector<std::vector<Vector3>> channels(3);
        for (u32 i = 0; i < n; ++i) {
            channels[0].push_back({f32(i), 50, 0});
            channels[1].push_back({0, 1, 0});
            channels[2].push_back({1, 0, 0});
        }
        ParticleInstanceKit::place(channels, n);
    }
    // The draw records: {head, constants}.
    std::vector<std::pair<DrawCommand, std::vector<f32>>> draws() {
        std::vector<std::pair<DrawCommand, std::vector<f32>>> out;
        CommandRecord record;
        context.commands().rewind();
        while (context.commands().next_record(record)) {
            if (record.kind != render_command_draw)
                continue;
            DrawCommand head;
            std::memcpy(&head, record.payload, sizeof head);
            std::vector<f32> world(16);
            std::memcpy(world.data(), record.payload + head.constants_offset, 64);
            out.push_back({head, world});
        }
        return out;
    }
    void render() {
        ParticleDrawArguments arguments{nullptr, nullptr, nullptr};
        render_particle_instance(*instance, context, *camera, *camera, arguments, 0, false);
    }

    // The list the instance was made with: filled by the constructor, read while drawing.
    PodArray<RenderParticleMeshMaterials*> list{default_allocator()};
    MeshData mesh;
    RenderParticleMeshMaterials clones;
    RenderContext context;
    LayerConfig config;
    std::unique_ptr<RenderCamera> camera;
};

// Two batches and three particles at depth 0.5: six draws, each particle's batches at
// 0.5 - 2/65536 and 0.5 - 1/65536, with the batch's triangles and the particle's pose: TEXCOORD7
// (2, 3) scales the axes to x = (2, 0, 0), y = (0, 3, 0), z = (0, 0, 2).
TEST(ParticleMeshVisualizer, OneDrawPerParticleAndBatchWithTheParticlesPose) {
    Clone first, second;
    MeshKit kit(first, second);
    ASSERT_NE(kit.instance, nullptr);
    ASSERT_EQ(kit.instance->meshes.size(), 1u);
    kit.place(3);
    kit.render();

    std::vector<SortEntry> entries;
    for (const SortEntry& entry : kit.context.entries())
        if (entry.flags == sort_entry_draw)
            entries.push_back(entry);
    ASSERT_EQ(entries.size(), 6u);
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(entries[i].key,
                  layer_key | sort_key::depth_bits(0.5f - f32(2 - i % 2) / 65536.0f,
                                                   layer_sort_back_front))
            << "draw " << i;

    auto draws = kit.draws();
    ASSERT_EQ(draws.size(), 6u);
    for (u32 i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const DrawCommand& head = draws[i].first;
        EXPECT_EQ(head.start_index, 3 * (i % 2));
        EXPECT_EQ(head.primitive_count, 1u);
        EXPECT_EQ(head.instance_count, 1u);
        EXPECT_EQ(head.resource_count, 3u);
        // Transposed: row r of the pose is column r.
        const std::vector<f32>& w = draws[i].second;
        EXPECT_EQ((std::vector<f32>{w[0], w[4], w[8]}), (std::vector<f32>{2, 0, 0}));
        EXPECT_EQ((std::vector<f32>{w[1], w[5], w[9]}), (std::vector<f32>{0, 3, 0}));
        EXPECT_EQ((std::vector<f32>{w[2], w[6], w[10]}), (std::vector<f32>{0, 0, 2}));
        EXPECT_EQ((std::vector<f32>{w[3], w[7], w[11]}), (std::vector<f32>{f32(i / 2), 50, 0}));
    }
}

// A draw the context refuses (the first batch's clone draws in no layer of this configuration)
// ends the frame's drawing: nothing, although the second batch could draw. Without the clones'
// record, or without a pass at the slot, nothing is drawn either.
TEST(ParticleMeshVisualizer, ARefusedDrawEndsTheFrameAndMissingClonesDrawNothing) {
    Clone refusing(2), second;
    {
        MeshKit kit(refusing, second);
        kit.place(3);
        kit.render();
        EXPECT_TRUE(kit.context.entries().empty());
    }
    Clone first;
    {
        MeshKit kit(first, second);
        kit.place(3);
        kit.clones.mesh = 0;
        kit.render();
        EXPECT_TRUE(kit.context.entries().empty());
    }
    {
        // The second batch's clone has no program at the pass slot: skipped, the first draws.
        second.material.cache.entries[1] = {};
        MeshKit kit(first, second);
        kit.place(3);
        kit.render();
        EXPECT_EQ(kit.draws().size(), 3u);
    }
}

} // namespace
} // namespace korvalin

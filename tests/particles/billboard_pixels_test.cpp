// Billboards reaching real pixels: an effect's particles drawn through the billboard visualizer
// with the sample's built-in billboard shader, on Mesa's software rasteriser under the validation
// layer (any message fails), compared with a golden image.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/billboard_visualizer.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/sample_shader_library.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 size = 48;

// A ring of twelve sparks around the view's centre, each its own colour, with sizes and
// rotations, and a far spark behind the centre that a nearer one is blended over: the vertex
// carries a position, a half size, a rotation and a colour, so the variant drawn is
// billboard:ROTATION:VERTEX_COLOR. The colour is opaque, then red, green and blue from byte 32.
const char* const spark_ring = R"(
effect duration=2
component capacity=16 position=pos
channel pos 16
channel tint 16
channel half 4
channel turn 4
billboard depth_sort
element POSITION 2
element TEXCOORD 1
element TEXCOORD 1 index=1
element COLOR 3
render write_vector pos POSITION
render write_float_at half TEXCOORD 0
render write_float_at half TEXCOORD 1
render write_float_at turn TEXCOORD1 0
render write_constant_at 0x3F800000 COLOR 0
render write_vector tint 32
)";

TEST(BillboardPixels, ARingOfSparksInFrontOfTheCamera) {
    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));

    test::ColourAndDepth targets(size, size);
    targets.allocate(device);
    RenderTarget& colour = targets.colour;
    RenderTarget& depth = targets.depth;

    // One configuration of one back-to-front layer, "transparent", where the shader draws.
    LayerConfigs configs(default_allocator());
    test::add_layer_config(configs, "forward",
                           {test::pixel_test_layer("transparent", 0, layer_sort_back_front)});
    LayerConfig* forward = configs.find(IdHash32("forward").id);
    ASSERT_NE(forward, nullptr);

    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary library(KORVALIN_SAMPLE_SHADERS "/billboard.shader_library",
                                      KORVALIN_SAMPLE_SHADERS, configs, shaders, device);
    ASSERT_TRUE(library.loaded());

    std::string effect_bytes = data_writer::write_particle_effect(spark_ring);
    struct alignas(16) Chunk {
        u8 bytes[16];
    };
    std::vector<Chunk> effect(effect_bytes.size() / 16 + 1);
    std::memcpy(effect.data(), effect_bytes.data(), effect_bytes.size());
    ASSERT_EQ(validate_particle_effect(effect.data(), effect_bytes.size()), nullptr);
    ParticleWorldExchange* exchange = make_particle_world_exchange();
    RenderResourceContext* resources = device.new_resource_context();
    ParticleRenderSetup setup{resources, nullptr, &shaders};
    ParticleEffectInstance* instance =
        ParticleEffectInstance::create(default_allocator(), effect.data(), Matrix4x4::identity(), 1,
                                       *exchange, nullptr, 1, &setup);
    test::close_context(device, resources);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->billboards.size(), 1u);
    EXPECT_EQ(instance->billboards[0]->material()->shader_name,
              IdHash32("billboard:ROTATION:VERTEX_COLOR").id);

    // Twelve around a circle of radius 3 at 10 in front, then a far and a near one in the middle.
    ParticleStorage& storage = *instance->storages[0];
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, 14);
    auto* pos = reinterpret_cast<f32*>(view.channel(0));
    auto* tint = reinterpret_cast<f32*>(view.channel(16));
    auto* half = reinterpret_cast<f32*>(view.channel(32));
    auto* turn = reinterpret_cast<f32*>(view.channel(36));
    for (u32 i = 0; i < 14; ++i) {
        f32 angle = f32(i) * 0.5235988f;
        bool ring = i < 12;
        f32 p[4] = {ring ? 3.0f * std::cos(angle) : (i == 12 ? 0.0f : 0.4f),
                    ring ? 10.0f : (i == 12 ? 14.0f : 8.0f), ring ? 3.0f * std::sin(angle) : 0.0f,
                    0.0f};
        f32 c[4] = {f32(i % 3 == 0), f32(i % 3 == 1) + 0.5f * f32(i == 13),
                    f32(i % 3 == 2) + f32(i == 12), 1.0f};
        std::memcpy(pos + 4 * i, p, sizeof p);
        std::memcpy(tint + 4 * i, c, sizeof c);
        half[i] = ring ? 0.5f + 0.05f * f32(i) : 1.5f;
        turn[i] = angle;
    }
    storage.render_count = storage.live_count = 14;

    CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
    RenderCamera camera(projection, Matrix4x4::identity());
    camera.update_view_projection(f32(size), f32(size), -1.0f);
    camera.frustum[0] = {{0, 1, 0}, {0, 1, 0, 0}, 0};

    RenderContext context(default_allocator());
    context.set_layer_config(forward, nullptr);
    context.set_pass_slot(shaders.pass_index(IdHash32("default").id, false));
    context.begin_state_block(0);
    context.set_render_target(0, &colour, 0);
    context.set_depth_stencil_target(&depth, 0);
    RenderViewportRect whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    context.set_viewports(1, &whole);
    context.clear(clear_colour | clear_depth);
    context.end_state_block();
    ParticleDrawArguments arguments{&device, nullptr, nullptr};
    render_particle_instance(*instance, context, camera, camera, arguments, 0, false);
    ASSERT_EQ(instance->billboards[0]->instance_count(), 14u);
    RenderContext* contexts[] = {&context};
    device.dispatch(1, contexts);

    // Read as stored: the shader's red lands in the first byte of this target's texels.
    EXPECT_TRUE(
        test::matches_golden(test::read_colour(device, colour), "billboard_ring_of_sparks"));

    resources = device.new_resource_context();
    instance->release_resources(*resources);
    ParticleEffectInstance::destroy(instance);
    library.release(*resources);
    resources->release(&colour);
    resources->release(&depth);
    test::close_context(device, resources);
    destroy_particle_world_exchange(exchange);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

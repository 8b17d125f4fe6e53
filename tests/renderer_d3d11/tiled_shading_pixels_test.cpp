// Tiled shading on real pixels, under the validation layer (any message fails): a viewport whose
// one layer runs a generator with a tiled shading step, over a world with four omni lights seen
// by the default camera. The fixture kernel (shaders/tiles_cs.hlsl) shades every 16 x 16 tile
// by the number of lights whose screen circle reaches it, a quarter grey each, and borders the
// tiles in red; compared with a golden image.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_light.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/sample_shader_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

constexpr u32 tile_frame_size = 64;

TEST(TiledShadingPixels, TilesCountTheLightsThatReachThem) {
    test::D3D11Messages messages;
    Layer post = test::pixel_test_layer("post", 0, layer_sort_explicit);
    post.resource_generator = IdHash32("tiles").id;
    test::ForwardFrame frame(tile_frame_size, {post});
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));
    frame.targets.allocate(device);

    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary library(KORVALIN_GENERATOR_SHADERS "/generators.shader_library",
                                      KORVALIN_GENERATOR_SHADERS, frame.configs, shaders, device);
    ASSERT_TRUE(library.loaded());
    test::CompiledConfig config(R"(tiles = { modifiers = [
        { type = "tiled_deferred_shading"  shader = "tile_lights"  output = "back_buffer" } ] })");
    ResourceGenerators generators(default_allocator());
    GeneratorServices services;
    services.shaders = &shaders;
    services.device = &device;
    generators.load(config.root(), nullptr, nullptr, services);

    {
        test::RenderWorldPair pair(true, nullptr, &shaders);
        Viewport viewport(frame.viewport_template, default_allocator());
        viewport.register_with(pair.writer);
        // A hundred units ahead of the camera, where a circle spans a few pixels: two lights
        // apart on the left, two together on the right, whose tiles count two.
        const f32 places[4][2] = {{-30.0f, 30.0f}, {-30.0f, -30.0f}, {30.0f, 0.0f}, {32.0f, 2.0f}};
        Matrix4x4 nodes[4];
        for (u32 i = 0; i < 4; ++i) {
            nodes[i] = Matrix4x4::identity();
            nodes[i].m[3][0] = places[i][0], nodes[i].m[3][1] = 100.0f;
            nodes[i].m[3][2] = places[i][1];
        }
        ReflectionLink graph;
        RenderWorld::create_scene_graph(pair.writer, graph, 4, nodes);
        for (u32 i = 0; i < 4; ++i) {
            LightSettings light{};
            light.color = {1, 1, 1};
            light.intensity = 1.0f;
            light.falloff_end = 1.0f;
            light.type = light_omni;
            ReflectionLink link;
            RenderWorld::register_object(pair.writer, link, [&](Allocator& twins) {
                return make_object<RenderLight>(twins, light, graph.handle, i, 0xFFFFFFFFu);
            });
        }
        pair.apply();
        ViewportRenderRequest request;
        request.device = &device;
        request.viewport = viewport.link.handle;
        request.resource_set = &frame.globals;
        request.layer_configs = &frame.configs;
        request.resource_generators = &generators;
        request.shader_manager = &shaders;
        pair.world.render(request);
        EXPECT_EQ(pair.world.visible_lights().size(), 4u);

        EXPECT_TRUE(test::matches_golden(test::read_colour(device, frame.targets.colour),
                                         "tiled_light_counts"));
    }

    RenderResourceContext* resources = device.new_resource_context();
    generators.release(resources);
    library.release(*resources);
    test::close_context(device, resources);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

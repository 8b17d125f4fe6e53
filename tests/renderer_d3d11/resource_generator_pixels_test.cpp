// Resource generators reaching real pixels: Mesa's software rasteriser under the validation layer
// (any message fails), their layers run as viewport rendering runs them, compared with golden
// images. The fixture shaders (shaders/generators.shader_library) draw a quartered checker, a flat
// colour, a warm tint of their input read texel for texel by its size, and level 2 of their
// input's mips; a compute kernel writes its input swapped to blue-green-red, framed in blue.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/shader_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

using test::id32;

constexpr u32 target_size = 32;

// "tint": the checker drawn into "scene", then "scene" tinted into the output. "quarter": the
// output cleared, a flat colour in the camera's viewport, and the checker over the destination
// rectangle of the top-right quarter, its texture coordinates the whole checker's. "mips": the
// checker into the first level of "mipped", its mips generated, and level 2 shown: each texel
// there averages a 4 x 4 block of the checker, so each quarter shows half its colour. "kernel":
// the checker into "scene", "colour" bound as an output and filled flat, then a compute kernel
// over a grid of "colour"'s size in 8 x 8 groups writing "scene" into "colour" as storage.
constexpr const char* generators_config = R"(
    tint = { modifiers = [
        { type = "fullscreen_pass"  shader = "pattern"  output = "scene" }
        { type = "fullscreen_pass"  shader = "tint"  input = "scene"  output = "colour" } ] }
    quarter = { modifiers = [
        { type = "fullscreen_pass"  shader = "solid"  output = "colour"  clear_flags = "SURFACE" }
        { type = "fullscreen_pass"  shader = "pattern"  output = "colour"
          dest_rect = [0.5, 0, 0.5, 0.5]  respect_src_viewport = false } ] }
    mips = { modifiers = [
        { type = "fullscreen_pass"  shader = "pattern"  output = "mipped" }
        { type = "generate_mips"  target = "mipped" }
        { type = "fullscreen_pass"  shader = "level_two"  input = "mipped"  output = "colour" } ] }
    kernel = { modifiers = [
        { type = "fullscreen_pass"  shader = "pattern"  output = "scene" }
        { type = "fullscreen_pass"  shader = "solid"  output = "colour" }
        { type = "compute_kernel"  shader = "swizzle"  input = "scene"
          thread_count_x = "colour"  thread_count_y = "colour"  thread_count_z = 1
          thread_count_divider = [8, 8, 1] } ] }
)";

TEST(ResourceGeneratorPixels, PassesTintAQuarterAndShowAMipLevel) {
    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));

    RenderTarget colour, scene, mipped;
    for (RenderTarget* target : {&colour, &scene, &mipped}) {
        target->pixel_format = 0;
        target->width = target->height = target_size;
    }
    mipped.mip_levels = 3;
    const f32 grey[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    std::copy(grey, grey + 4, colour.clear_colour);
    RenderResourceSet targets(default_allocator());
    targets.set(id32("colour"), &colour);
    targets.set(id32("scene"), &scene);
    targets.set(id32("mipped"), &mipped);
    RenderResourceContext* resources = device.new_resource_context();
    for (RenderTarget* target : {&colour, &scene, &mipped})
        resources->allocate(target);
    test::close_context(device, resources);

    // A layer configuration for each generator, whose one layer names it.
    LayerConfigs configs(default_allocator());
    for (const char* name : {"tint", "quarter", "mips", "kernel"}) {
        Layer post = test::pixel_test_layer("post", 0, layer_sort_explicit);
        post.resource_generator = id32(name);
        test::add_layer_config(configs, name, {post});
    }
    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary library(KORVALIN_GENERATOR_SHADERS "/generators.shader_library",
                                      KORVALIN_GENERATOR_SHADERS, configs, shaders, device);
    ASSERT_TRUE(library.loaded());

    test::CompiledConfig config(generators_config);
    ResourceGenerators generators(default_allocator());
    GeneratorServices services;
    services.shaders = &shaders;
    services.device = &device;
    resources = device.new_resource_context();
    generators.load(config.root(), nullptr, resources, services);
    test::close_context(device, resources);

    const struct {
        const char* generator;
        f32 viewport[4];
        const char* golden;
    } frames[] = {
        {"tint", {0.0f, 0.0f, 1.0f, 1.0f}, "generator_tint"},
        // The camera's viewport is the bottom-left quarter.
        {"quarter", {0.0f, 0.5f, 0.5f, 0.5f}, "generator_dest_rect_quarter"},
        {"mips", {0.0f, 0.0f, 1.0f, 1.0f}, "generator_mip_level_two"},
        {"kernel", {0.0f, 0.0f, 1.0f, 1.0f}, "generator_compute_kernel"},
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.generator);
        ResourceGeneratorParams params(default_allocator());
        params.device = &device;
        params.resource_set = &targets;
        params.layer_config = configs.find(id32(frame.generator));
        params.shader_manager = &shaders;
        std::copy(frame.viewport, frame.viewport + 4, params.viewport);
        params.depth_range[1] = 1.0f;
        generators.run_layer_config(params);
        ASSERT_EQ(params.contexts.size(), 1u);
        device.dispatch(params.contexts.size(), params.contexts.data());
        device.release_context(params.contexts[0]);

        EXPECT_TRUE(test::matches_golden(test::read_colour(device, colour), frame.golden));
    }

    resources = device.new_resource_context();
    generators.release(resources);
    library.release(*resources);
    for (RenderTarget* target : {&colour, &scene, &mipped})
        resources->release(target);
    test::close_context(device, resources);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

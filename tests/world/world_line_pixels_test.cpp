// A World's debug lines reaching real pixels: a box and axes drawn depth tested, a sphere and
// axes drawn over everything, a cross in screen space and a line of the render world's own, sent
// through the World's line sets and the state-reflection stream, drawn by the render world through
// a viewport with the sample's line shaders on Mesa's software rasteriser under the validation
// layer (any message fails). A wall of lines in the opaque layer, which writes depth, hides the
// lower half of what is depth tested.
#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/render_line_object_set.h"
#include "renderer/world/viewport.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/shader_fixture.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korvalin {
namespace {

constexpr u32 size = 64;

using test::id32;

// The sample's line shaders drawn in the opaque layer with depth written: the wall.
const char* const wall_library = R"(
program wall size=64
pass opaque
stage vertex line_object_vs.hlsl entry=main
stage pixel line_object_ps.hlsl entry=main

shader line_wall
alternative default wall
)";

TEST(WorldLinePixels, WorldAndScreenLinesWithAndWithoutDepthTest) {
    test::D3D11Messages messages;
    // An "opaque" layer that clears "back_buffer" and "depth", then a back-to-front "transparent"
    // one, where the sample's lines draw.
    test::ForwardFrame frame(
        size, {test::pixel_test_layer("opaque", 0, layer_sort_front_back, true,
                                      clear_colour | clear_depth),
               test::pixel_test_layer("transparent", 1, layer_sort_back_front, true)});
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));
    frame.targets.allocate(device);

    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary lines(KORVALIN_SAMPLE_SHADERS "/line_object.shader_library",
                                    KORVALIN_SAMPLE_SHADERS, frame.configs, shaders, device);
    ASSERT_TRUE(lines.loaded());
    test::TempDirectory directory;
    test::write_whole_file(directory / "wall.shader_library", wall_library);
    test::SampleShaderLibrary wall(directory / "wall.shader_library", KORVALIN_SAMPLE_SHADERS,
                                   frame.configs, shaders, device);
    ASSERT_TRUE(wall.loaded());

    {
        test::WorldKit kit({}, nullptr, 1, &shaders);
        World& world = *kit.world;
        Viewport viewport(frame.viewport_template, default_allocator());
        viewport.register_with(kit.render.writer);
        LineObjectSet wall_set(default_allocator(), false, 0.5f, id32("line_wall"));
        RenderWorld::register_object(kit.render.writer, wall_set.link, [&](Allocator& twins) {
            return make_object<RenderLineObjectSet>(twins, twins, wall_set, nullptr);
        });

        auto apply = [&] {
            RenderResourceContext* context = device.new_resource_context();
            kit.render.apply(context, 0.0f);
            test::close_context(device, context);
        };
        // Draws the viewport through the default camera (at the origin, looking along +y).
        auto draw = [&] {
            ViewportRenderRequest request;
            request.device = &device;
            request.viewport = viewport.link.handle;
            request.resource_set = &frame.globals;
            request.layer_configs = &frame.configs;
            request.shader_manager = &shaders;
            kit.render.world.render(request);
            return test::read_colour(device, frame.targets.colour);
        };

        apply();
        RenderResourceContext* context = device.new_resource_context();
        u32 before_debug_lines = device.handle_pool().in_use();
        kit.render.world.create_debug_lines(context);
        test::close_context(device, context);
        EXPECT_EQ(device.handle_pool().in_use(), before_debug_lines + 2);
        test::RgbaImage empty = draw();

        // Left: a green box and its axes, depth tested. Right: a yellow sphere and its axes over
        // everything. The frame clears to white.
        Matrix4x4 left = Matrix4x4::identity(), right = Matrix4x4::identity();
        left.m[3][0] = -1.6f, left.m[3][1] = 8.0f;
        right.m[3][0] = 1.6f, right.m[3][1] = 8.0f;
        world.services().frame_lines->add_box(0xFF20C020u, left, {1.0f, 1.0f, 1.5f});
        world.services().frame_lines->add_axes(left, 1.2f);
        LineObject* on_top = world.create_line_object(true);
        on_top->add_sphere(0xFFFFFF00u, math::row(right, 3), 1.2f, 24, 2);
        on_top->add_axes(right, 1.5f);
        world.dispatch_line_object(on_top);
        // Upper right, in pixels from the lower-left corner.
        world.services().screen_lines->add_cross(0xFF00FFFFu, {52, 0, 52}, 6);
        // A wall between the camera and the shapes over the lower half of the view.
        LineObject* wall_lines = wall_set.create_line_object();
        for (f32 z = -4.0f; z < 0.0f; z += 0.04f)
            wall_lines->add_line(0xFF303030u, {-6, 5, z}, {6, 5, z});
        wall_set.dispatch(kit.render.writer.stream(), wall_lines);
        // The render world's own, kept until its owner resets it; the first starts each viewport
        // empty.
        kit.render.world.debug_line_object(1)->add_line(0xFFFF00FFu, {-3, 8, 3}, {3, 8, 3});
        kit.render.world.debug_line_object(0)->add_line(0xFFFF00FFu, {-3, 8, 3.5f}, {3, 8, 3.5f});
        world.update_scene(0.0f, 0.0f);
        apply();
        EXPECT_TRUE(test::matches_golden(draw(), "world_lines"));

        // Everything sent empty, or reset: nothing is drawn any more.
        on_top->reset();
        world.dispatch_line_object(on_top);
        wall_lines->reset();
        wall_set.dispatch(kit.render.writer.stream(), wall_lines);
        kit.render.world.debug_line_object(1)->reset();
        world.update_scene(0.0f, 0.0f);
        apply();
        test::RgbaImage cleared = draw();
        EXPECT_EQ(cleared.pixels, empty.pixels);

        context = device.new_resource_context();
        kit.render.world.destroy_debug_lines(context);
        test::close_context(device, context);
        EXPECT_EQ(device.handle_pool().in_use(), before_debug_lines);
        world.destroy_line_object(on_top);
        wall_set.destroy_line_object(wall_lines);
        RenderWorld::destroy_object(kit.render.writer, wall_set.link.handle);
        apply();
        kit.world.reset();
        apply();
    }

    RenderResourceContext* release = device.new_resource_context();
    wall.release(*release);
    lines.release(*release);
    release->release(&frame.targets.colour);
    release->release(&frame.targets.depth);
    test::close_context(device, release);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

// Guis reaching real pixels with the sample's gui shaders, on Mesa's software rasteriser under the
// validation layer (any message fails), compared with golden images: a screen gui with a
// translucent panel, a bitmap and two lines of text, and a world gui on a plane in front of the
// camera, and the frame after one primitive of the screen gui moved. The text's font is a glyph
// list over a small texture whose top-left quarter is opaque white (every glyph samples it) and
// whose other quarters are red, green and blue, which the bitmap shows whole.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string_helpers.h"
#include "render_objects/font_resource.h"
#include "render_objects/gui.h"
#include "render_objects/text_layout.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_gui.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/data_fixture.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/sample_shader_library.h"
#include "tools/data_writer/font_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace korvalin::gui_pixels_test {
namespace {

constexpr u32 width = 64, height = 48;
constexpr u32 texels = 8;

// Every glyph 3 x 5 texels from the white quarter, advance 4, on a line 7 high.
const char* const font_text = "font_size 5\nline_height 7\nbase_line 5\ntexture 8 8\n"
                              "default 0 0 3 5 0 0 4\n";

std::vector<GuiVertex> text_vertices(const FontResource& font, const char* text, f32 x, f32 y,
                                     u32 colour) {
    Array<u32> code_points(default_allocator());
    utf8_to_code_points(text, code_points);
    std::vector<GuiVertex> out(6 * code_points.size());
    TextPlacement p;
    p.x = x, p.y = y, p.size = 5.0f, p.colour = colour;
    write_text_vertices(font, code_points.data(), code_points.size(), p, out.data());
    return out;
}

std::vector<GuiVertex> rect_vertices(f32 x, f32 y, f32 w, f32 h, u32 colour, f32 uv1 = 0.0f) {
    GuiRect rect{x, y, 0.0f, w, h, 0, colour};
    const f32 uv0[2] = {0.0f, 0.0f}, far[2] = {uv1, uv1};
    std::vector<GuiVertex> out(6);
    write_rect_vertices(rect, uv0, far, out.data());
    return out;
}

TEST(GuiPixels, AScreenGuiAndAWorldGuiOverTheirScene) {
    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));

    test::ColourAndDepth targets(width, height);
    RenderTarget& colour = targets.colour;
    RenderTarget& depth = targets.depth;
    // The texture: white, red, green and blue quarters, stored blue, green, red, alpha.
    std::vector<u8> pixels(texels * texels * 4);
    for (u32 y = 0; y < texels; ++y) {
        for (u32 x = 0; x < texels; ++x) {
            u32 quarter = (y >= texels / 2) * 2 + (x >= texels / 2);
            const u8 quarters[4][4] = {
                {255, 255, 255, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};
            std::memcpy(&pixels[(y * texels + x) * 4], quarters[quarter], 4);
        }
    }
    TextureResource texture(default_allocator());
    texture.pixel_format = 0;
    texture.width = texture.height = texels;
    texture.data.push_back(u64(reinterpret_cast<uintptr_t>(pixels.data())));
    targets.allocate(device, {&texture});

    LayerConfigs configs(default_allocator());
    PodArray<Layer> layers(default_allocator());
    layers.push_back(test::pixel_test_layer("gui", 0, layer_sort_back_front));
    configs.add(IdHash32("forward").id, layers);
    LayerConfig* forward = configs.find(IdHash32("forward").id);
    ASSERT_NE(forward, nullptr);
    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary library(KORVALIN_SAMPLE_SHADERS "/gui.shader_library",
                                      KORVALIN_SAMPLE_SHADERS, configs, shaders, device);
    ASSERT_TRUE(library.loaded());

    // The textured material, as a gui's clone would be on the render side.
    Material material(default_allocator());
    material.shader = IdHash32("gui_textured").id;
    material.set_texture(IdHash32("diffuse_map").id, &texture);
    RenderMaterial textured(default_allocator(), material, &shaders);

    const std::string font_bytes = data_writer::write_font(font_text, "");
    InputArchive archive = test::memory_archive(font_bytes, default_allocator());
    FontResource font(default_allocator());
    ASSERT_EQ(font.read(archive), nullptr);

    GuiSettings screen_settings;
    screen_settings.screen = 1;
    screen_settings.output_width = f32(width);
    screen_settings.output_height = f32(height);
    RenderGui screen(default_allocator(), screen_settings);
    screen.find_shaders(&shaders);
    std::vector<GuiVertex> panel = rect_vertices(2, 2, 40, 24, 0x80FFFF00u); // half yellow
    screen.patch(0, nullptr, 6, 0, 6, panel.data());
    // The bitmap and both lines share the textured batch of layer 1, one after the other.
    std::vector<GuiVertex> bitmap = rect_vertices(46, 30, 16, 16, 0xFFFFFFFFu, 1.0f);
    std::vector<GuiVertex> line1 = text_vertices(font, "gui", 4, 16, 0xFF000000u);
    std::vector<GuiVertex> line2 = text_vertices(font, "text", 4, 16 - 7, 0xFFFF00FFu);
    u32 first_line = 6, second_line = 6 + u32(line1.size());
    u32 textured_count = second_line + u32(line2.size());
    screen.patch(1, &textured, textured_count, 0, 6, bitmap.data());
    screen.patch(1, &textured, textured_count, first_line, u32(line1.size()), line1.data());
    screen.patch(1, &textured, textured_count, second_line, u32(line2.size()), line2.data());

    // A world gui 2 x 2 units large on the unit square 5 in front of the camera (x and z from -1
    // to 0: the transform's axes span the gui's width and height once); its rectangle, 2 x 1,
    // covers the square's lower half, and the panel is blended over it.
    GuiSettings world_settings;
    world_settings.width = world_settings.height = 2.0f;
    world_settings.transform = Matrix4x4::identity();
    world_settings.transform.m[3][0] = -1.0f;
    world_settings.transform.m[3][1] = 5.0f;
    world_settings.transform.m[3][2] = -1.0f;
    RenderGui placed(default_allocator(), world_settings);
    placed.find_shaders(&shaders);
    std::vector<GuiVertex> plane = rect_vertices(0, 0, 2, 1, 0xFF3060C0u);
    placed.patch(0, nullptr, 6, 0, 6, plane.data());

    CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
    RenderCamera camera(projection, Matrix4x4::identity());
    camera.update_view_projection(f32(width), f32(height), -1.0f);

    // One frame of these guis over a cleared target, as read back.
    auto draw = [&](std::initializer_list<RenderGui*> guis) {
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
        RenderResourceContext* resources = device.new_resource_context();
        for (RenderGui* gui : guis)
            gui->render(context, resources, camera, &device, nullptr, nullptr);
        test::close_context(device, resources);
        RenderContext* contexts[] = {&context};
        device.dispatch(1, contexts);
        for (RenderGui* gui : guis)
            gui->end_frame();
        return test::read_colour(device, colour);
    };
    test::RgbaImage first = draw({&placed, &screen});
    EXPECT_TRUE(test::matches_golden(first, "gui_screen_and_world"));

    // The bitmap moves: the next frame copies its six vertices into the batch's buffer, and
    // shows what a new gui given the batch whole shows.
    std::vector<GuiVertex> moved = rect_vertices(40, 4, 16, 16, 0xFFFFFFFFu, 1.0f);
    u64 before = screen.uploaded_bytes() + placed.uploaded_bytes();
    screen.patch(1, &textured, textured_count, 0, 6, moved.data());
    test::RgbaImage second = draw({&placed, &screen});
    EXPECT_EQ(screen.uploaded_bytes() + placed.uploaded_bytes() - before, 6u * sizeof(GuiVertex));
    EXPECT_NE(second.pixels, first.pixels);
    RenderGui fresh(default_allocator(), screen_settings);
    fresh.find_shaders(&shaders);
    fresh.patch(0, nullptr, 6, 0, 6, panel.data());
    fresh.patch(1, &textured, textured_count, 0, 6, moved.data());
    fresh.patch(1, &textured, textured_count, first_line, u32(line1.size()), line1.data());
    fresh.patch(1, &textured, textured_count, second_line, u32(line2.size()), line2.data());
    EXPECT_EQ(draw({&placed, &fresh}).pixels, second.pixels);

    RenderResourceContext* resources = device.new_resource_context();
    screen.release_resources(resources);
    placed.release_resources(resources);
    fresh.release_resources(resources);
    textured.cache.clear();
    library.release(*resources);
    for (RenderResource* resource :
         {static_cast<RenderResource*>(&colour), static_cast<RenderResource*>(&depth),
          static_cast<RenderResource*>(&texture)})
        resources->release(resource);
    test::close_context(device, resources);
    material.release();
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin::gui_pixels_test

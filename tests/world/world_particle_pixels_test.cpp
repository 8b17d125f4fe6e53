// A World's particle effect reaching real pixels: started through the World's particle world,
// carried by the state-reflection stream to the render side, stepped there, culled with the render
// world's objects and drawn by its render kernel through a viewport, with the sample's billboard
// shader, on Mesa's software rasteriser under the validation layer (any message fails).
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_world.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/world/viewport.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/sample_shader_library.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 frame_size = 32;

// One white quad of half size 1 at the emitter, from 0.05 s on; the margin gives the effect
// bounds around its single particle, so that it is culled like anything with a size.
const char* const flare = R"(
effect duration=5
component capacity=4 margin=1 position=pos
channel pos 16
spawn box_position pos 0 0 0 0 0 0
update emit_bursts 0.05:1 0
billboard
element POSITION 3
element TEXCOORD 1
render write_vector pos POSITION
render write_constant_at 1.0 TEXCOORD 0
render write_constant_at 1.0 TEXCOORD 1
)";

TEST(WorldParticlePixels, AnEffectTheWorldStartsDrawsIntoItsViewportUntilTheWorldGoes) {
    test::D3D11Messages messages;
    // One back-to-front "transparent" layer, where the billboard shader draws, that clears
    // "back_buffer" and "depth" first.
    test::ForwardFrame frame(frame_size,
                             {test::pixel_test_layer("transparent", 0, layer_sort_back_front, true,
                                                     clear_colour | clear_depth)});
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));
    frame.targets.allocate(device);

    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary billboard(KORVALIN_SAMPLE_SHADERS "/billboard.shader_library",
                                        KORVALIN_SAMPLE_SHADERS, frame.configs, shaders, device);
    ASSERT_TRUE(billboard.loaded());

    {
        test::WorldKit kit({}, nullptr, 1, &shaders);
        kit.resources.manager().add_type(IdHash64("particles").id)->load =
            load_particle_effect_resource;
        kit.resources.add("particles", "fx/flare", data_writer::write_particle_effect(flare));
        Viewport viewport(frame.viewport_template, default_allocator());
        viewport.register_with(kit.render.writer);

        // Applies the written frame with a render step of dt, its render resources made on the
        // device; then draws the viewport through the default camera (at the origin, looking
        // along +y) and reads the target back.
        auto draw = [&](f32 dt) {
            RenderResourceContext* context = device.new_resource_context();
            kit.render.apply(context, dt);
            test::close_context(device, context);
            ViewportRenderRequest request;
            request.device = &device;
            request.viewport = viewport.link.handle;
            request.resource_set = &frame.globals;
            request.layer_configs = &frame.configs;
            request.shader_manager = &shaders;
            kit.render.world.render(request);
            return test::read_colour(device, frame.targets.colour).pixels;
        };
        auto pixel = [](const std::vector<u8>& image, u32 x, u32 y) {
            u32 rgba;
            std::memcpy(&rgba, image.data() + 4 * (y * frame_size + x), 4);
            return rgba;
        };

        std::vector<u8> empty = draw(0.0f);
        ASSERT_EQ(empty.size(), frame_size * frame_size * 4);
        u32 resources_without_effect = device.handle_pool().in_use();

        // The first step spawns the particle, the second gives it its place: drawn from then on.
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][1] = 5.0f;
        ParticleWorld& particles = *kit.world->services().particle_world;
        u32 effect = particles.create(IdHash64("fx/flare").id, pose);
        EXPECT_EQ(draw(0.1f), empty);
        std::vector<u8> drawn = draw(0.1f);
        ASSERT_EQ(drawn.size(), empty.size());
        // The white spot covers the middle of the frame (about 9 pixels across) and nothing else.
        EXPECT_EQ(pixel(empty, frame_size / 2, frame_size / 2), pixel(empty, 0, 0));
        u32 middle = pixel(drawn, frame_size / 2, frame_size / 2);
        for (u32 shift : {0u, 8u, 16u})
            EXPECT_GT((middle >> shift) & 0xFFu, 200u) << std::hex << middle;
        for (u32 corner : {0u, frame_size - 1})
            EXPECT_EQ(pixel(drawn, corner, corner), pixel(empty, corner, corner));
        EXPECT_GT(device.handle_pool().in_use(), resources_without_effect);

        // Destroyed, it leaves the frame and gives its render resources back at once.
        particles.destroy(effect);
        EXPECT_EQ(draw(0.1f), empty);
        EXPECT_EQ(device.handle_pool().in_use(), resources_without_effect);

        // The world goes with an effect still playing: its render resources go with it.
        particles.create(IdHash64("fx/flare").id, pose);
        draw(0.1f);
        EXPECT_NE(draw(0.1f), empty);
        kit.world.reset();
        EXPECT_EQ(draw(0.0f), empty);
        // So do the world's three line sets, a vertex stream and a vertex format each.
        EXPECT_EQ(device.handle_pool().in_use(), resources_without_effect - 3 * 2);
    }

    RenderResourceContext* release = device.new_resource_context();
    billboard.release(*release);
    release->release(&frame.targets.colour);
    release->release(&frame.targets.depth);
    test::close_context(device, release);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

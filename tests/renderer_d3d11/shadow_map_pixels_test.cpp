// A spot light's shadow map on real pixels, under the validation layer (any message fails): a box
// over a plane, both shadow casters of a render world, seen by a spot light above them looking
// down, drawn into a depth target through render_light_shadow with the "shadow_caster" pass;
// then a fullscreen pass shows the depth as grey (near things light) and the image is compared
// with a golden one. Shaders: shaders/shadows.shader_library.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/custom_render_object.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/draw_batch.h"
#include "renderer/layer_config.h"
#include "renderer/light_shadow.h"
#include "renderer/object_shader_bindings.h"
#include "renderer/render_camera.h"
#include "renderer/render_context.h"
#include "renderer/render_light.h"
#include "renderer/render_world.h"
#include "renderer/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shader_manager.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/sample_shader_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

u32 id(const char* name) {
    return IdHash32(name).id;
}

constexpr u32 size = 32;

// A box from min to max as triangles, drawn with the "caster" shader at the context's pass slot
// through the camera it is drawn for.
struct Caster {
    Caster(const f32 low[3], const f32 high[3]) : batch(default_allocator()) {
        for (u32 i = 0; i < 3; ++i)
            min[i] = low[i], max[i] = high[i];
        // Each face as two triangles over its four corners.
        static const u32 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                        {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (const auto& face : faces) {
            for (u32 corner : {face[0], face[1], face[2], face[0], face[2], face[3]}) {
                vertices.push_back(corner & 1 ? max[0] : min[0]);
                vertices.push_back(corner & 2 ? max[1] : min[1]);
                vertices.push_back(corner & 4 ? max[2] : min[2]);
            }
        }
        stream.vertex_count = u32(vertices.size() / 3);
        stream.stride = 12;
        stream.source_kind = stream_source_data;
        stream.source = vertices.data();
        declaration.channels[0] = {0, 2, 0, 0, 0}; // position, three floats
        declaration.channel_count = 1;
        description.create = [](const CustomCreateParams& params, Allocator&) {
            return params.user;
        };
        description.culling_info = [](void* data, CullingInfo& out) {
            const Caster& caster = *static_cast<Caster*>(data);
            out = {culling_shadow_caster,
                   {caster.min[0], caster.min[1], caster.min[2]},
                   {caster.max[0], caster.max[1], caster.max[2]},
                   nullptr};
        };
        description.render = [](void* data, const ObjectRenderParams& params) {
            static_cast<Caster*>(data)->render(params);
        };
    }

    void allocate(RenderResourceContext& context, ShaderManager& shaders) {
        context.allocate(&stream);
        context.allocate(&declaration);
        batch.resources.push_back(render_resource_id(stream.kind, stream.handle));
        batch.resources.push_back(render_resource_id(declaration.kind, declaration.handle));
        batch.primitive_count = stream.vertex_count / 3;
        batch.vertex_count = stream.vertex_count;
        shaders.find_shader(id("caster"), shader);
    }

    void render(const ObjectRenderParams& params) {
        ShaderInstanceEntry pass = shader.entry(params.context->pass_slot());
        u8* data = pass.instance && pass.constants
                       ? params.context->submit_draw(batch, pass, 0, 0, 0.0f)
                       : nullptr;
        if (!data)
            return;
        ShaderConstantBlock block = *pass.constants;
        block.data = data;
        ObjectShaderContext object;
        object.device = params.device;
        object.block = &block;
        object.world = object.last_world = Matrix4x4::identity();
        object.view = params.camera->view;
        object.projection = params.camera->projection_matrix;
        pass.instance->bindings.apply(object);
    }

    f32 min[3], max[3];
    std::vector<f32> vertices;
    RenderVertexStream stream;
    RenderVertexDeclaration declaration;
    DrawBatch batch;
    ShaderInstanceCache shader{default_allocator()};
    CustomRenderObject description;
};

TEST(ShadowMapPixels, ASpotLightSeesABoxOverAPlane) {
    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));

    test::ColourAndDepth targets(size, size);
    targets.allocate(device);
    RenderResourceSet resources(default_allocator());
    resources.set(id("colour"), &targets.colour);
    resources.set(id("shadow_map"), &targets.depth);

    // "shadow" for the casters, then "post", whose generator shows the map.
    Layer shadow = test::pixel_test_layer("shadow", 0, layer_sort_explicit);
    Layer post = test::pixel_test_layer("post", 1, layer_sort_explicit);
    post.resource_generator = id("grey");
    LayerConfigs configs(default_allocator());
    test::add_layer_config(configs, "shadows", {shadow, post});
    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary library(KORVALIN_GENERATOR_SHADERS "/shadows.shader_library",
                                      KORVALIN_GENERATOR_SHADERS, configs, shaders, device);
    ASSERT_TRUE(library.loaded());
    test::CompiledConfig config(R"(grey = { modifiers = [
        { type = "fullscreen_pass"  shader = "depth_grey"  input = "shadow_map"  output = "colour" } ] })");
    ResourceGenerators generators(default_allocator());
    GeneratorServices services;
    services.shaders = &shaders;
    services.device = &device;
    RenderResourceContext* made = device.new_resource_context();
    generators.load(config.root(), nullptr, made, services);

    // A 12 x 12 plane at z = 0 and a 3 x 3 x 3 box standing on it, off centre.
    const f32 plane_min[3] = {-6, -6, -0.1f}, plane_max[3] = {6, 6, 0};
    const f32 box_min[3] = {-2.5f, -0.5f, 0}, box_max[3] = {0.5f, 2.5f, 3};
    Caster plane(plane_min, plane_max), box(box_min, box_max);
    plane.allocate(*made, shaders);
    box.allocate(*made, shaders);
    test::close_context(device, made);

    {
        test::RenderWorldPair pair(true, nullptr, &shaders);
        RenderWorld::create_custom_object(pair.writer, plane.description, &plane);
        RenderWorld::create_custom_object(pair.writer, box.description, &box);
        pair.apply();

        // Ten units above the plane, looking down (its cone's axis, y, along -z).
        LightSettings spot{};
        spot.color = {1, 1, 1};
        spot.intensity = 1.0f;
        spot.falloff_end = 20.0f;
        spot.spot_angle_end = 1.4f;
        spot.type = light_spot;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[1][1] = 0.0f, pose.m[1][2] = -1.0f;
        pose.m[2][1] = 1.0f, pose.m[2][2] = 0.0f;
        pose.m[3][2] = 10.0f;
        RenderLight light(spot, pose);

        ResourceGeneratorParams params(default_allocator());
        params.device = &device;
        params.world = &pair.world;
        params.resource_set = &resources;
        params.layer_config = configs.find(id("shadows"));
        params.shader_manager = &shaders;
        PodArray<CullResult> results(default_allocator());
        const RenderViewportRect whole{0, 0, 1, 1, 0, 1};
        Matrix4x4 world_to_shadow{};
        render_light_shadow({}, &shadow.sort_key, &targets.depth, light, params, &world_to_shadow,
                            results, whole, Matrix4x4::identity(), false);
        ASSERT_EQ(params.contexts.size(), 2u) << "the view and one batch of two casters";
        device.dispatch(params.contexts.size(), params.contexts.data());
        for (RenderContext* context : params.contexts)
            device.release_context(context);

        ResourceGeneratorParams show(default_allocator());
        show.device = &device;
        show.resource_set = &resources;
        show.layer_config = params.layer_config;
        show.shader_manager = &shaders;
        show.viewport[2] = show.viewport[3] = show.depth_range[1] = 1.0f;
        generators.run_layer_config(show);
        ASSERT_EQ(show.contexts.size(), 1u);
        device.dispatch(1, show.contexts.data());
        device.release_context(show.contexts[0]);

        EXPECT_TRUE(
            test::matches_golden(test::read_colour(device, targets.colour), "spot_shadow_map"));
    }

    RenderResourceContext* release = device.new_resource_context();
    generators.release(release);
    library.release(*release);
    for (Caster* caster : {&plane, &box}) {
        release->release(&caster->stream);
        release->release(&caster->declaration);
    }
    test::close_context(device, release);
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

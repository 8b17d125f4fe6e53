// Shadow maps on real pixels, under the validation layer (any message fails): a box over a
// plane, both shadow casters of a render world, drawn into a depth target with the
// "shadow_caster" pass, by a spot light above them looking down (render_light_shadow) or by the
// sun in two cascades side by side (a generator's cascaded shadow step); then a fullscreen pass
// shows the depth and the image is compared with a golden one. Also a terrain's ridge, outside
// the viewer's frustum, in a spot light's map. Shaders: shaders/shadows.shader_library.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_context.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_shading_environment.h"
#include "renderer/twins/render_terrain.h"
#include "renderer/world/render_world.h"
#include "tests/support/box_caster.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/shader_fixture.h"
#include "tests/support/terrain_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// The box over the plane in a render world, the "shadows" configuration ("shadow" for the
// casters, then "post", whose generator "show" draws the depth of "shadow_map" into "colour" with
// the given shader) and the device, with its messages taken at the end. Without boxes the world
// starts empty.
struct ShadowScene {
    ShadowScene(u32 width, u32 height, const char* shader, bool boxes = true)
        : targets(width, height) {
        initialized = test::initialize_debug_device(device);
        if (!initialized)
            return;
        targets.allocate(device);
        resources.set(id32("colour"), &targets.colour);
        resources.set(id32("shadow_map"), &targets.depth);
        post.resource_generator = id32("show");
        test::add_layer_config(configs, "shadows", {shadow, post});
        library = std::make_unique<test::SampleShaderLibrary>(
            KORVALIN_GENERATOR_SHADERS "/shadows.shader_library", KORVALIN_GENERATOR_SHADERS,
            configs, shaders, device);
        config = std::make_unique<test::CompiledConfig>(
            (std::string(R"(show = { modifiers = [ { type = "fullscreen_pass"  shader = ")") +
             shader + R"("  input = "shadow_map"  output = "colour" } ] })")
                .c_str());
        services.shaders = &shaders;
        services.device = &device;
        RenderResourceContext* made = device.new_resource_context();
        generators.load(config->root(), nullptr, made, services);
        plane.allocate(*made, shaders);
        box.allocate(*made, shaders);
        test::close_context(device, made);
        pair = std::make_unique<test::RenderWorldPair>(true, nullptr, &shaders);
        if (boxes) {
            RenderWorld::create_custom_object(pair->writer, plane.description, &plane);
            RenderWorld::create_custom_object(pair->writer, box.description, &box);
        }
        pair->apply();
        params.device = &device;
        params.world = &pair->world;
        params.resource_set = &resources;
        params.layer_config = configs.find(id32("shadows"));
        params.shader_manager = &shaders;
    }

    ~ShadowScene() {
        if (!initialized)
            return;
        pair.reset();
        RenderResourceContext* release = device.new_resource_context();
        generators.release(release);
        library->release(*release);
        for (test::BoxCaster* caster : {&plane, &box}) {
            release->release(&caster->stream);
            release->release(&caster->declaration);
        }
        test::close_context(device, release);
        EXPECT_THAT(messages.take(), testing::IsEmpty());
    }

    // Executes what the shadow views recorded, shows the map and compares it with the golden.
    testing::AssertionResult shows(const char* golden) {
        device.dispatch(params.contexts.size(), params.contexts.data());
        for (RenderContext* context : params.contexts)
            device.release_context(context);
        params.contexts.clear();
        ResourceGeneratorParams show(default_allocator());
        show.device = &device;
        show.resource_set = &resources;
        show.layer_config = params.layer_config;
        show.shader_manager = &shaders;
        show.viewport[2] = show.viewport[3] = show.depth_range[1] = 1.0f;
        generators.run_layer_config(show);
        if (show.contexts.size() != 1)
            return testing::AssertionFailure() << "the show generator opened no single context";
        device.dispatch(1, show.contexts.data());
        device.release_context(show.contexts[0]);

        return test::matches_golden(test::read_colour(device, targets.colour), golden);
    }

    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device{nullptr};
    bool initialized = false;
    test::ColourAndDepth targets;
    RenderResourceSet resources{default_allocator()};
    Layer shadow = test::pixel_test_layer("shadow", 0, layer_sort_explicit);
    Layer post = test::pixel_test_layer("post", 1, layer_sort_explicit);
    LayerConfigs configs{default_allocator()};
    ShaderManager shaders{default_allocator()};
    std::unique_ptr<test::SampleShaderLibrary> library;
    std::unique_ptr<test::CompiledConfig> config;
    ResourceGenerators generators{default_allocator()};
    GeneratorServices services;
    // A 12 x 12 plane at z = 0 and a 3 x 3 x 3 box standing on it, off centre.
    const f32 plane_min[3] = {-6, -6, -0.1f}, plane_max[3] = {6, 6, 0};
    const f32 box_min[3] = {-2.5f, -0.5f, 0}, box_max[3] = {0.5f, 2.5f, 3};
    test::BoxCaster plane{plane_min, plane_max}, box{box_min, box_max};
    std::unique_ptr<test::RenderWorldPair> pair;
    ResourceGeneratorParams params{default_allocator()};
};

TEST(ShadowMapPixels, ASpotLightSeesABoxOverAPlane) {
    ShadowScene scene(32, 32, "depth_grey");
    ASSERT_TRUE(scene.initialized);
    ASSERT_TRUE(scene.library->loaded());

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

    PodArray<CullResult> results(default_allocator());
    const RenderViewportRect whole{0, 0, 1, 1, 0, 1};
    Matrix4x4 world_to_shadow{};
    render_light_shadow({}, &scene.shadow.sort_key, &scene.targets.depth, light, scene.params,
                        &world_to_shadow, results, whole, Matrix4x4::identity(), false);
    ASSERT_EQ(scene.params.contexts.size(), 2u) << "the view and one batch of two casters";
    EXPECT_TRUE(scene.shows("spot_shadow_map"));
}

// The sun, low from the front right, in two slices of a camera looking down at the box from the
// front: the near slice (its first 8 units) on the left, the far one (8 to 30) on the right,
// each fitted round its part of the view; the second does not clear the target the first drew
// into. Depth is shown in bands, so that the box stands out of the plane at any distance from
// the sun.
TEST(ShadowMapPixels, TheSunsCascadesSeeTheBoxInTwoSlices) {
    ShadowScene scene(64, 32, "depth_bands");
    ASSERT_TRUE(scene.initialized);
    ASSERT_TRUE(scene.library->loaded());
    PodArray<ShaderVariable> variables(default_allocator());
    variables.push_back({shader_vector3, 1, id32("sun_direction"), 0});
    RenderShadingEnvironment environment(variables, nullptr, 0, default_allocator());
    environment.values.resize(12);
    const f32 direction[3] = {-0.4f, 0.3f, -0.85f};
    std::memcpy(environment.values.data(), direction, sizeof direction);
    Matrix4x4 pose = Matrix4x4::identity();
    // At (0, -10, 6), looking along (0, 0.8, -0.6); up is x cross forward.
    pose.m[1][1] = 0.8f, pose.m[1][2] = -0.6f;
    pose.m[2][1] = 0.6f, pose.m[2][2] = 0.8f;
    pose.m[3][1] = -10.0f, pose.m[3][2] = 6.0f;
    RenderCamera camera(CameraProjection{0.5f, 60.0f, 1.0f, 0, 0, 0, 0, 1}, pose);
    camera.update_view_projection(1.0f, 1.0f, 1.0f);
    scene.params.camera = scene.params.camera_again = &camera;
    scene.params.shading_environment = &environment;
    scene.params.viewport[2] = scene.params.viewport[3] = scene.params.depth_range[1] = 1.0f;

    test::CompiledConfig config(R"(sun = { modifiers = [ { type = "cascaded_shadow_mapping"
        light_direction = "sun_direction"  slices = [
          { output = "shadow_map"  depth_start = 0  depth_end = 8  viewport = [0, 0, 0.5, 1] }
          { output = "shadow_map"  depth_start = 8  depth_end = 30  viewport = [0.5, 0, 0.5, 1]
            clear = false }
        ] } ] })");
    ResourceGenerators sun(default_allocator());
    sun.load(config.root(), nullptr, nullptr, scene.services);
    EXPECT_EQ(sun.run(id32("sun"), scene.shadow.sort_key, scene.params), 4u);
    ASSERT_EQ(scene.params.contexts.size(), 5u) << "the run's, two slices and their casters";
    EXPECT_TRUE(scene.shows("sun_cascades"));
}

// A 16 x 16 terrain, flat but for a ridge 4 high and 5 long along x at y = 2, in a spot light's
// map. The viewer looks straight down on the ground in front of the ridge (y below 0), where the
// ridge's shadow falls, and its frustum holds none of the patches beyond y = 0, the ridge's
// among them; the light, above and behind the ridge, sees them all, so they cast into its map:
// the ridge stands out, lighter, between the far ground and the near.
TEST(ShadowMapPixels, ATerrainsRidgeOutsideTheViewersFrustumCastsIntoTheMap) {
    ShadowScene scene(64, 64, "depth_grey", false);
    ASSERT_TRUE(scene.initialized);
    ASSERT_TRUE(scene.library->loaded());

    // The ridge in the height map's red channel (stored blue, green, red, alpha), running along
    // x from -2.5 to 2.5; the map covers the terrain, u along x and v along y from its lower
    // corner.
    constexpr u32 texels = 33;
    std::vector<u8> ridge(texels * texels * 4, 0);
    for (u32 v = 0; v < texels; ++v) {
        f32 across = std::max(0.0f, 1.0f - std::fabs(f32(v) - 20.0f) / 3.0f);
        for (u32 u = 0; u < texels; ++u) {
            f32 along = std::clamp(6.0f - std::fabs(f32(u) - 16.0f), 0.0f, 1.0f);
            ridge[(v * texels + u) * 4 + 2] = u8(std::lround(across * along * 255.0f));
            ridge[(v * texels + u) * 4 + 3] = 255;
        }
    }
    TextureResource height_map(default_allocator());
    height_map.pixel_format = 0;
    height_map.width = height_map.height = texels;
    height_map.data.push_back(u64(reinterpret_cast<uintptr_t>(ridge.data())));

    // Patches of 4 x 4 at the finest, each with the terrain's whole height in its box.
    std::vector<TerrainPatchNode> tree = test::full_patch_tree(2, 0.0f, 4.0f);
    TerrainSettings settings{};
    settings.base_material = id32("ground");
    settings.layers[0].kind = terrain_layer_height;
    settings.layers[0].texture = &height_map;
    settings.layer_count = 1;
    Material ground(default_allocator());
    ground.shader = id32("terrain_caster");
    ReflectionLink graph, terrain;
    const Matrix4x4 identity = Matrix4x4::identity();
    RenderWorld::create_scene_graph(scene.pair->writer, graph, 1, &identity);
    RenderWorld::create_object(scene.pair->writer, ground, &scene.shaders);
    const u32 materials[1][2] = {{id32("ground"), ground.link.handle}};
    RenderTerrainDescription description{};
    description.placement = {culling_scene | culling_shadow_caster,
                             graph.handle,
                             0,
                             {-8.0f, -8.0f, 0.0f},
                             {8.0f, 8.0f, 4.0f}};
    description.patch_nodes = tree.data();
    description.patch_node_count = u32(tree.size());
    description.settings = &settings;
    description.materials = materials;
    description.material_count = 1;
    RenderWorld::register_object(scene.pair->writer, terrain, [&](Allocator& twins) {
        return make_object<RenderTerrain>(twins, description, twins);
    });
    RenderResourceContext* made = scene.device.new_resource_context();
    made->allocate(&height_map);
    scene.pair->apply(made);
    test::close_context(scene.device, made);

    // The viewer 6 over (0, -4), looking down (its forward axis, y, along -z, up along +y).
    Matrix4x4 down = Matrix4x4::identity();
    down.m[1][1] = 0.0f, down.m[1][2] = -1.0f;
    down.m[2][1] = 1.0f, down.m[2][2] = 0.0f;
    down.m[3][1] = -4.0f, down.m[3][2] = 6.0f;
    RenderCamera viewer(CameraProjection{0.1f, 50.0f, 1.0f, 0, 0, 0, 0, 1}, down);
    viewer.update_view_projection(1.0f, 1.0f, 1.0f);
    scene.params.camera = &viewer;

    // The light at (0, 8, 8), behind the ridge, its cone's axis towards (0, -3, 0); its x along
    // -x, so that its up (x cross forward) points upwards.
    LightSettings spot{};
    spot.color = {1, 1, 1};
    spot.intensity = 1.0f;
    spot.falloff_end = 30.0f;
    spot.spot_angle_end = 1.0f;
    spot.type = light_spot;
    const f32 forward[3] = {0.0f, -0.8087458f, -0.5881788f};
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[0][0] = -1.0f;
    pose.m[1][0] = forward[0], pose.m[1][1] = forward[1], pose.m[1][2] = forward[2];
    pose.m[2][0] = 0.0f, pose.m[2][1] = forward[2], pose.m[2][2] = -forward[1];
    pose.m[3][1] = 8.0f, pose.m[3][2] = 8.0f;
    RenderLight light(spot, pose);

    PodArray<CullResult> results(default_allocator());
    const RenderViewportRect whole{0, 0, 1, 1, 0, 1};
    render_light_shadow({}, &scene.shadow.sort_key, &scene.targets.depth, light, scene.params,
                        nullptr, results, whole, Matrix4x4::identity(), false);
    ASSERT_EQ(scene.params.contexts.size(), 2u) << "the view and one batch, the terrain";
    EXPECT_TRUE(scene.shows("terrain_ridge_shadow_map"));

    RenderResourceContext* gone = scene.device.new_resource_context();
    RenderWorld::destroy_object(scene.pair->writer, terrain.handle);
    RenderWorld::destroy_object(scene.pair->writer, ground.link.handle);
    RenderWorld::destroy_object(scene.pair->writer, graph.handle);
    scene.pair->apply(gone);
    gone->release(&height_map);
    test::close_context(scene.device, gone);
    ground.release();
}

} // namespace
} // namespace korvalin

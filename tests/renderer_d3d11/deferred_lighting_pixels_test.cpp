// Deferred lighting on real pixels, under the validation layer (any message fails): a box on a
// plane, seen from above and in front, lit by a shadow-casting spot light whose view takes a tile
// of a shadow atlas and by an omni light without shadows. As in the sample's configuration, the
// layer "shadows" runs the atlas step, the layer "scene" draws the depth, normals and albedo of
// the box and the plane (shaders/casters.shader_library) into the depth target and the two
// surface targets the sample's configuration declares, and the layer "lights" runs the deferred
// shading step with the sample's light shaders, which light the surfaces by their normals.
// Compared with a golden image: the box's three faces in view each take their own share of the
// lights.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/generators/atlased_shadow_mapping_modifier.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/support/box_caster.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/memory_resources.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/shader_fixture.h"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// Renders one frame of a box on a plane through shadow, scene and lighting layers and compares it
// with a stored image. ProxyMesh holds a box mesh that find_proxy hands out for both kinds of
// light, by way of the global proxy pointer, and looking builds the camera and light poses. The
// test first sets up targets, shaders and generators, then fills a world through its writer,
// applies it and renders. Resources are released before the validation messages are read. Layers,
// configuration and resource set refer to each other by name, so a name has to change everywhere
// at once.
constexpr u32 lighting_frame_size = 64;

// The light proxies' mesh: the unit box about the origin as indexed triangles.
struct ProxyMesh {
    ProxyMesh() : mesh(default_allocator()) {
        // A corner's number holds its signs: bit 0 is x, bit 1 is y, bit 2 is z, and a set bit
        // means +0.5. Corner 5 is binary 101, so it lies at (0.5, -0.5, 0.5).
        for (u32 corner = 0; corner < 8; ++corner)
            for (u32 axis = 0; axis < 3; ++axis)
                vertices.push_back(corner & (1u << axis) ? 0.5f : -0.5f);
        // Each quad goes round its face and is cut into two triangles that share its first and
        // third corners, 36 indices in all. The six wind alike, the cross product of their first
        // two edges pointing into the box; reversing one would turn it against the others.
        static const u32 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                        {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (const auto& face : faces)
            for (u32 corner : {face[0], face[1], face[2], face[0], face[2], face[3]})
                indices.push_back(corner);
        mesh.vertices.vertex_count = 8;
        mesh.vertices.stride = 12;
        mesh.vertices.source_kind = stream_source_data;
        // The mesh points into the two vectors and does not own the data, so they must be filled
        // before this and keep their storage until the buffers are allocated.
        mesh.vertices.source = vertices.data();
        mesh.indices.index_count = u32(indices.size());
        // Has to agree with the u32 elements of indices.
        mesh.indices.index_32 = 1;
        mesh.indices.source_kind = stream_source_data;
        mesh.indices.source = indices.data();
        mesh.layout.channels[0] = {0, 2, 0, 0, 0}; // position, three floats
        mesh.layout.channel_count = 1;
    }

    std::vector<f32> vertices;
    std::vector<u32> indices;
    MeshData mesh;
};

// find_proxy has no state of its own and reaches the mesh through this pointer, which is set
// before the generators load and cleared after they are released.
ProxyMesh* proxy = nullptr;

// Both proxy mesh names in the lighting configuration get the same box; any other name gets null.
const MeshData* find_proxy(const void*, u32 name) {
    return name == id32("sphere") || name == id32("cone") ? &proxy->mesh : nullptr;
}

// A pose at position whose forward (y) axis is forward and whose x axis lies in the world's xy
// plane.
Matrix4x4 looking(f32 x, f32 y, f32 z, f32 fx, f32 fy, f32 fz) {
    // The direction may have any length but zero, since it is divided by it.
    f32 length = std::sqrt(fx * fx + fy * fy + fz * fz);
    fx /= length, fy /= length, fz /= length;
    // right = forward x (0, 0, 1), which has no z part.
    f32 rx = fy, ry = -fx, rz = 0.0f;
    f32 side = std::sqrt(rx * rx + ry * ry);
    // A forward along z leaves right with no length, so the world's x axis takes its place and the
    // division below stays valid.
    if (side < 1e-4f)
        rx = 1.0f, ry = 0.0f, side = 1.0f;
    rx /= side, ry /= side;
    // up = right x forward
    const f32 ux = ry * fz - rz * fy, uy = rz * fx - rx * fz, uz = rx * fy - ry * fx;
    Matrix4x4 pose = Matrix4x4::identity();
    // Axes and position are rows, and the last column stays the identity's. For the camera,
    // forward (0, 11, -9) becomes about (0, 0.77, -0.63), with right (1, 0, 0) and up (0, 0.63,
    // 0.77).
    const f32 rows[4][3] = {{rx, ry, rz}, {fx, fy, fz}, {ux, uy, uz}, {x, y, z}};
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c)
            pose.m[r][c] = rows[r][c];
    return pose;
}

TEST(DeferredLightingPixels, AnAtlasShadowedSpotAndAnOmniLightOnABoxAndAPlane) {
    // Declared before the device and so destroyed after it.
    test::D3D11Messages messages;
    Layer shadows_layer = test::pixel_test_layer("shadows", 0, layer_sort_explicit);
    // The id is that of a top-level key in the configuration below. The spot's shading needs the
    // finished atlas, so this layer precedes the lights.
    shadows_layer.resource_generator = id32("shadow_mapping");
    Layer scene_layer =
        test::pixel_test_layer("scene", 1, layer_sort_explicit, true, clear_colour | clear_depth);
    scene_layer.render_targets[1] = id32("surface_normals");
    scene_layer.render_targets[2] = id32("surface_albedo");
    Layer lights_layer = test::pixel_test_layer("lights", 2, layer_sort_explicit);
    lights_layer.resource_generator = id32("lighting");
    test::ForwardFrame frame(lighting_frame_size, {shadows_layer, scene_layer, lights_layer});
    load_render_settings(test::CompiledConfig("local_lights_cast_shadows = true").root());
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(test::initialize_debug_device(device));
    RenderTarget atlas;
    atlas.pixel_format = 3;
    // Twice the 64 that max_resolution allows a tile on each side, so one tile takes at most a
    // quarter of the area, padding aside.
    atlas.width = atlas.height = 128;
    frame.globals.set(id32("shadow_atlas"), &atlas);
    frame.globals.set(id32("depth_stencil_buffer"), &frame.targets.depth);
    RenderTarget normals, albedo;
    for (RenderTarget* surface : {&normals, &albedo}) {
        surface->pixel_format = 0;
        // Direct3D 11 wants targets bound together to be of one size, so the surfaces follow the
        // frame.
        surface->width = surface->height = lighting_frame_size;
    }
    frame.globals.set(id32("surface_normals"), &normals);
    frame.globals.set(id32("surface_albedo"), &albedo);

    ProxyMesh box_proxy;
    proxy = &box_proxy;
    // The plane's top is at z = 0, and the box, 3 units a side, stands on it off centre.
    const f32 plane_min[3] = {-6, -6, -0.1f}, plane_max[3] = {6, 6, 0};
    const f32 box_min[3] = {-2.5f, -0.5f, 0}, box_max[3] = {0.5f, 2.5f, 3};
    test::BoxCaster plane(plane_min, plane_max), box(box_min, box_max);
    plane.culling = box.culling = culling_scene | culling_shadow_caster;
    ShaderManager shaders(default_allocator());
    test::SampleShaderLibrary casters(KORVALIN_GENERATOR_SHADERS "/casters.shader_library",
                                      KORVALIN_GENERATOR_SHADERS, frame.configs, shaders, device);
    test::SampleShaderLibrary lights(KORVALIN_SAMPLE_SHADERS "/light.shader_library",
                                     KORVALIN_SAMPLE_SHADERS, frame.configs, shaders, device);
    ASSERT_TRUE(casters.loaded());
    ASSERT_TRUE(lights.loaded());
    RenderResourceContext* made = device.new_resource_context();
    made->allocate(&frame.targets.colour);
    made->allocate(&frame.targets.depth);
    made->allocate(&atlas);
    made->allocate(&normals);
    made->allocate(&albedo);
    made->allocate(&box_proxy.mesh.vertices);
    made->allocate(&box_proxy.mesh.indices);
    made->allocate(&box_proxy.mesh.layout);
    plane.allocate(*made, shaders);
    box.allocate(*made, shaders);
    test::close_context(device, made);

    test::MemoryResources units;
    // The unit has to exist under the name that proxy_geometry gives; its bytes hold no mesh, as
    // find_proxy supplies that.
    units.add("unit", "proxies", "unit bytes");
    // The registry name "spots" ties the spot's shading to the atlas modifier. The omni entry
    // names no such modifier.
    test::CompiledConfig config(R"(
        shadow_mapping = { modifiers = [
          { type = "atlased_shadow_mapping"  output = "shadow_atlas"  max_resolution = [64, 64]
            padding = 2  clear = true  registry_name = "spots" } ] }
        lighting = { modifiers = [
          { type = "deferred_shading"  output = "back_buffer"  proxy_geometry = "proxies"
            light_types = [
              { type = "omni"  proxy_mesh = "sphere"  shader = "light_omni" }
              { type = "spot"  proxy_mesh = "cone"  shader = "light_spot"
                atlased_shadow_mapping_modifier = "spots" } ] } ] })");
    ResourceGenerators generators(default_allocator());
    GeneratorServices services;
    services.shaders = &shaders;
    services.device = &device;
    services.resources = &units.manager();
    services.find_unit_mesh = find_proxy;
    generators.load(config.root(), nullptr, nullptr, services);

    {
        // This scope ends the world and the viewport before the resources they draw with are
        // released.
        test::RenderWorldPair pair(true, nullptr, &shaders);
        Viewport viewport(frame.viewport_template, default_allocator());
        viewport.register_with(pair.writer);
        RenderWorld::create_custom_object(pair.writer, plane.description, &plane);
        RenderWorld::create_custom_object(pair.writer, box.description, &box);
        // The camera looks from (0, -11, 9) straight at the origin, about 14.2 units away. Its
        // link is kept because the request needs the handle.
        ReflectionLink camera;
        RenderWorld::register_object(pair.writer, camera, [&](Allocator& twins) {
            return make_object<RenderCamera>(twins,
                                             CameraProjection{0.5f, 40.0f, 1.1f, 0, 0, 0, 0, 1},
                                             looking(0.0f, -11.0f, 9.0f, 0.0f, 11.0f, -9.0f));
        });
        // A warm spot light above the box's right, tilted left, its shadow falling on the plane;
        // a blue omni light low on the left.
        LightSettings spot{};
        spot.color = {1.0f, 0.85f, 0.6f};
        spot.intensity = 1.5f;
        spot.falloff_end = 16.0f;
        spot.falloff_exponent = 1.0f;
        spot.spot_angle_start = 0.6f;
        spot.spot_angle_end = 1.2f;
        spot.spot_falloff_exponent = 1.0f;
        spot.flags = 1;
        spot.type = light_spot;
        LightSettings omni{};
        omni.color = {0.3f, 0.5f, 1.0f};
        omni.intensity = 1.0f;
        // Enough to reach the box, whose nearest point is about 2.9 away. At z = 1.5 this light is
        // below the box's top, which is left to the spot.
        omni.falloff_end = 6.0f;
        omni.falloff_exponent = 1.0f;
        omni.type = light_omni;
        // The line from the spot over the box's far top edge (x = -2.5, z = 3) goes 5.5 across for
        // 6 down, so it meets the plane at x = 3 - 8.25 = -5.25. The shadow thus ends inside the
        // plane's edge at -6.
        const Matrix4x4 poses[2] = {looking(3.0f, 1.0f, 9.0f, -0.3f, 0.0f, -1.0f),
                                    looking(-4.0f, -3.0f, 1.5f, 0.0f, 1.0f, 0.0f)};
        const LightSettings* lights[2] = {&spot, &omni};
        for (u32 i = 0; i < 2; ++i) {
            ReflectionLink link;
            RenderWorld::register_object(pair.writer, link, [&](Allocator& twins) {
                return make_object<RenderLight>(twins, *lights[i], poses[i]);
            });
        }
        // Brings what was written through pair.writer into pair.world, so it follows the
        // registrations and precedes the render.
        pair.apply();

        ViewportRenderRequest request;
        request.device = &device;
        request.camera = camera.handle;
        request.viewport = viewport.link.handle;
        request.resource_set = &frame.globals;
        request.layer_configs = &frame.configs;
        request.resource_generators = &generators;
        request.shader_manager = &shaders;
        pair.world.render(request);
        ASSERT_EQ(pair.world.visible_lights().size(), 2u);
        // The cast holds because the atlas step is the only modifier listed under shadow_mapping;
        // one put ahead of it would take index 0.
        auto* tiles = static_cast<AtlasedShadowMappingModifier*>(
            generators.find(id32("shadow_mapping"))->modifiers[0]);
        // Index 0 is the spot, whose falloff_end is 16 against the omni's 6.
        EXPECT_TRUE(tiles->has_tile(0)) << "the spot light reaches furthest";

        EXPECT_TRUE(test::matches_golden(test::read_colour(device, frame.targets.colour),
                                         "deferred_atlas_lights"));
    }

    // The generators go first, ahead of the shaders, proxy mesh and targets they work with.
    RenderResourceContext* release = device.new_resource_context();
    generators.release(release);
    casters.release(*release);
    lights.release(*release);
    for (test::BoxCaster* caster : {&plane, &box}) {
        release->release(&caster->stream);
        release->release(&caster->declaration);
    }
    release->release(&box_proxy.mesh.vertices);
    release->release(&box_proxy.mesh.indices);
    release->release(&box_proxy.mesh.layout);
    release->release(&atlas);
    release->release(&normals);
    release->release(&albedo);
    test::close_context(device, release);
    proxy = nullptr;
    // Read after the release context is closed, so that complaints about the releases count too.
    EXPECT_THAT(messages.take(), testing::IsEmpty());
}

} // namespace
} // namespace korvalin

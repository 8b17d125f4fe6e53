// A terrain reaching real pixels with the sample's terrain shader, on Mesa's software rasteriser
// under the validation layer (any message fails): a 33 x 33 height map lifts a 16 x 16 terrain
// into a hill, and a blend mask splits it between two sub-layer colours, left and right. Also
// what the twin writes into its draw: the height map, blend mask and patch buffer handles and the
// terrain constants, with and without textures, and patch records that the camera's height does
// not change. And the hill's decoration: its cells sampled by the sample's undergrowth generator,
// read back, placed and drawn with the sample's decoration shader.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "render_objects/render_terrain_decoration.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/twins/render_terrain.h"
#include "tests/support/compiled_config.h"
#include "tests/support/d3d11_helpers.h"
#include "tests/support/golden_image.h"
#include "tests/support/pixel_targets.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/sample_shader_library.h"
#include "tests/support/terrain_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 width = 64, height = 48;
constexpr u32 texels = 33;
constexpr u32 material_handle = 1, graph_handle = 2, decoration_material_handle = 3,
             terrain_handle = 4;

// A camera at (0, y, z) looking along +y, pitched down by pitch radians.
Matrix4x4 camera_pose(f32 y, f32 z, f32 pitch) {
    Matrix4x4 pose = Matrix4x4::identity();
    f32 c = std::cos(pitch), s = std::sin(pitch);
    pose.m[1][0] = 0, pose.m[1][1] = c, pose.m[1][2] = -s;
    pose.m[2][0] = 0, pose.m[2][1] = s, pose.m[2][2] = c;
    pose.m[3][1] = y, pose.m[3][2] = z;
    return pose;
}

class Resolver final : public RenderObjectResolver {
public:
    RenderObject* object_for_handle(u32 handle) override {
        return handle == material_handle              ? material
               : handle == graph_handle               ? graph
               : handle == decoration_material_handle ? decoration_material
               : handle == terrain_handle             ? terrain
                                                      : nullptr;
    }
    u32 slot_for_handle(u32 handle) override { return handle; }

    RenderObject* material = nullptr;
    RenderObject* graph = nullptr;
    RenderObject* decoration_material = nullptr;
    RenderObject* terrain = nullptr;
};

class TerrainPixels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::initialize_debug_device(device));
        colour.pixel_format = 0;
        depth.pixel_format = 3;
        colour.width = depth.width = width;
        colour.height = depth.height = height;
        // Stored blue, green, red, alpha: the hill in red, the mask's left half in red and its
        // right half in green, no alpha (the fourth sub-layer's weight).
        hill.resize(texels * texels * 4);
        mask.resize(texels * texels * 4);
        for (u32 y = 0; y < texels; ++y) {
            for (u32 x = 0; x < texels; ++x) {
                f32 dx = f32(x) - 16.0f, dy = f32(y) - 16.0f;
                f32 h = std::max(0.0f, 1.0f - std::sqrt(dx * dx + dy * dy) / 16.0f);
                u8* texel = &hill[(y * texels + x) * 4];
                texel[2] = u8(std::lround(h * h * 255.0f));
                texel[3] = 255;
                u8* weight = &mask[(y * texels + x) * 4];
                weight[x < 16 ? 2 : 1] = 255;
            }
        }
        for (auto* texture : {&height_map, &blend}) {
            texture->pixel_format = 0;
            texture->width = texture->height = texels;
        }
        height_map.data.push_back(u64(reinterpret_cast<uintptr_t>(hill.data())));
        blend.data.push_back(u64(reinterpret_cast<uintptr_t>(mask.data())));
        RenderResourceContext* resources = device.new_resource_context();
        for (RenderResource* resource : targets())
            resources->allocate(resource);
        test::close_context(device, resources);

        Layer opaque;
        opaque.name = IdHash32("opaque").id;
        opaque.sort_mode = layer_sort_front_back;
        opaque.sort_key = u64(1) << sort_key::layer_shift;
        PodArray<Layer> layers(default_allocator());
        layers.push_back(opaque);
        configs.add(IdHash32("forward").id, layers);
        forward = configs.find(IdHash32("forward").id);
        ASSERT_NE(forward, nullptr);
        library = std::make_unique<test::SampleShaderLibrary>(
            KORVALIN_SAMPLE_SHADERS "/terrain.shader_library", KORVALIN_SAMPLE_SHADERS, configs,
            shaders, device);
        ASSERT_TRUE(library->loaded());

        Material game_material(default_allocator());
        game_material.shader = IdHash32("terrain").id;
        material = std::make_unique<RenderMaterial>(default_allocator(), game_material, &shaders);
        game_material.release();
        material->set_vector3(IdHash32("color_0").id, {0.25f, 0.6f, 0.2f});
        material->set_vector3(IdHash32("color_1").id, {0.65f, 0.45f, 0.3f});
        material->set_vector3(IdHash32("sun_direction").id, {0.3f, 0.5f, -0.8f});
        material->set_vector3(IdHash32("sun_color").id, {0.8f, 0.8f, 0.75f});
        material->set_vector3(IdHash32("ambient_color").id, {0.2f, 0.2f, 0.25f});
        Matrix4x4 identity = Matrix4x4::identity();
        graph = std::make_unique<RenderSceneGraph>(default_allocator(), 1, &identity);
        resolver.material = material.get();
        resolver.graph = graph.get();
        tree = test::full_patch_tree(2, 0.0f, 5.0f);
    }

    void TearDown() override {
        RenderResourceContext* resources = device.new_resource_context();
        for (auto& terrain : terrains)
            terrain->release_resources(resources);
        material->cache.clear();
        if (library)
            library->release(*resources);
        for (RenderResource* resource : targets())
            resources->release(resource);
        test::close_context(device, resources);
        terrains.clear();
        EXPECT_THAT(messages.take(), testing::IsEmpty());
    }

    std::vector<RenderResource*> targets() {
        return {&colour, &depth, &height_map, &blend};
    }

    // A twin over the tree, with the height map and blend mask when textured; with meshes, its
    // drawer mirrors them and sub-layer 0 (the mask's left half) grows mesh 0 on a third of it.
    RenderTerrain& make_terrain(bool textured,
                                const Array<MeshDatabaseEntry*>* meshes = nullptr) {
        TerrainSettings settings{};
        for (TerrainSubLayer& sub_layer : settings.layers[1].sub_layers)
            std::fill(sub_layer.mesh_indices, sub_layer.mesh_indices + 4, -1);
        if (meshes) {
            settings.layers[1].sub_layers[0].mesh_indices[0] = 0;
            settings.layers[1].sub_layers[0].densities[0] = 0.3f;
        }
        settings.base_material = IdHash32("ground").id;
        settings.layers[0].kind = terrain_layer_height;
        settings.layers[1].kind = terrain_layer_material;
        if (textured) {
            settings.layers[0].texture = &height_map;
            settings.layers[1].texture = &blend;
        }
        settings.layer_count = 2;
        const u32 materials[1][2] = {{IdHash32("ground").id, material_handle}};
        RenderTerrainDescription d{};
        d.placement = {3, graph_handle, 0, {-8.0f, -8.0f, 0.0f}, {8.0f, 8.0f, 5.0f}};
        d.patch_nodes = tree.data();
        d.patch_node_count = u32(tree.size());
        d.settings = &settings;
        d.materials = materials;
        d.material_count = 1;
        d.meshes = meshes;
        terrains.push_back(std::make_unique<RenderTerrain>(d, default_allocator()));
        RenderTerrain& terrain = *terrains.back();
        terrain.resolve_handles(resolver);
        terrain.find_shader(&shaders);
        RenderResourceContext* resources = device.new_resource_context();
        terrain.create_resources(resources);
        test::close_context(device, resources);
        return terrain;
    }

    // A context drawing into the targets, the terrain recorded into it through camera (culled
    // through culling and detailed from lod when given).
    std::unique_ptr<RenderContext> record(const RenderTerrain& terrain, RenderCamera& camera,
                                          RenderCamera* culling = nullptr,
                                          const RenderCamera* lod = nullptr) {
        auto context = std::make_unique<RenderContext>(default_allocator());
        context->set_layer_config(forward, nullptr);
        context->set_pass_slot(shaders.pass_index(IdHash32("default").id, false));
        context->begin_state_block(0);
        context->set_render_target(0, &colour, 0);
        context->set_depth_stencil_target(&depth, 0);
        RenderViewportRect whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        context->set_viewports(1, &whole);
        context->clear(clear_colour | clear_depth);
        context->end_state_block();
        camera.update_view_projection(f32(width), f32(height), -1.0f);
        if (culling)
            culling->update_view_projection(f32(width), f32(height), -1.0f);
        ObjectRenderParams params{context.get(), &camera, culling ? culling : &camera,
                                  nullptr,       nullptr, &device,
                                  nullptr,       nullptr, nullptr,
                                  nullptr,       nullptr};
        params.lod_camera = lod;
        terrain.render(params);
        return context;
    }

    // Executes the context and compares the colour target with the golden.
    bool drawn_matches(RenderContext& context, const char* golden) {
        RenderContext* contexts[] = {&context};
        device.dispatch(1, contexts);
        return test::matches_golden(test::read_colour(device, colour), golden);
    }

    // The payloads of the records of that opcode.
    static std::vector<const u8*> records(RenderContext& context, u32 opcode) {
        std::vector<const u8*> out;
        CommandRecord record;
        context.commands().rewind();
        while (context.commands().next_record(record)) {
            if (record.kind == opcode)
                out.push_back(record.payload);
        }
        return out;
    }

    // The draw's data block, read through the pass's layout.
    ShaderConstantBlock draw_block(RenderContext& context) {
        std::vector<const u8*> draws = records(context, render_command_draw);
        EXPECT_EQ(draws.size(), 1u);
        ShaderInstanceEntry pass = material->cache.entry(context.pass_slot());
        ShaderConstantBlock block = *pass.constants;
        DrawCommand head;
        std::memcpy(&head, draws[0], sizeof head);
        block.data = const_cast<u8*>(draws[0]) + head.constants_offset;
        return block;
    }

    static u32 handle_in(const ShaderConstantBlock& block, const char* name) {
        u32 value = 0xDEADBEEFu;
        if (const u8* slot = find_shader_variable(name, block))
            std::memcpy(&value, slot, 4);
        return value;
    }

    static std::vector<f32> floats_in(const ShaderConstantBlock& block, const char* name,
                                      u32 count) {
        ShaderVariableCursor cursor;
        cursor.init(IdHash32(name).id, block);
        std::vector<f32> values(count, -1.0f);
        if (cursor.found())
            std::memcpy(values.data(), block.data + cursor.offsets[0], 4 * count);
        return values;
    }

    test::D3D11Messages messages;
    test::RenderGlobalsScope globals;
    D3DRenderDevice device{nullptr};
    RenderTarget colour, depth;
    TextureResource height_map{default_allocator()}, blend{default_allocator()};
    std::vector<u8> hill, mask;
    LayerConfigs configs{default_allocator()};
    LayerConfig* forward = nullptr;
    ShaderManager shaders{default_allocator()};
    std::unique_ptr<test::SampleShaderLibrary> library;
    std::unique_ptr<RenderMaterial> material;
    std::unique_ptr<RenderSceneGraph> graph;
    Resolver resolver;
    std::vector<TerrainPatchNode> tree;
    std::vector<std::unique_ptr<RenderTerrain>> terrains;
    CameraProjection projection{0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
};

TEST_F(TerrainPixels, AHillOfTwoSubLayersThroughACamera) {
    RenderTerrain& terrain = make_terrain(true);
    RenderCamera camera(projection, camera_pose(-17.0f, 11.0f, 0.55f));
    std::unique_ptr<RenderContext> context = record(terrain, camera);

    ShaderConstantBlock block = draw_block(*context);
    EXPECT_EQ(handle_in(block, "hmap"), height_map.handle);
    EXPECT_EQ(handle_in(block, "blend_mask"), blend.handle);
    EXPECT_EQ(handle_in(block, "idata"), terrain.patch_buffer().handle);
    EXPECT_EQ(floats_in(block, "hmap_size", 2), (std::vector<f32>{33.0f, 33.0f}));
    EXPECT_EQ(floats_in(block, "inv_hmap_size", 2), (std::vector<f32>{1 / 33.0f, 1 / 33.0f}));
    EXPECT_EQ(floats_in(block, "terrain_size", 3), (std::vector<f32>{16.0f, 16.0f, 5.0f}));
    EXPECT_EQ(floats_in(block, "lod_camera_pos", 3), (std::vector<f32>{0.0f, -17.0f, 0.0f}));

    EXPECT_TRUE(drawn_matches(*context, "terrain_hill_two_sub_layers"));
}

// Untextured, "hmap" is 0 and its sizes 1 while "blend_mask" keeps the block's value; the patch
// records do not depend on the camera's height, and the twin counts the last view's patches.
TEST_F(TerrainPixels, WithoutTexturesAndFromAnyHeightTheDrawKeepsItsPatches) {
    RenderTerrain& terrain = make_terrain(false);
    RenderCamera low(projection, camera_pose(-6.0f, 3.0f, 0.2f));
    RenderCamera high(projection, camera_pose(-6.0f, 40.0f, 1.2f));
    // Culled from straight above, where the whole terrain is in view.
    RenderCamera above(projection, camera_pose(0.0f, 60.0f, 1.5707964f));
    std::unique_ptr<RenderContext> near = record(terrain, low, &above);
    ShaderConstantBlock block = draw_block(*near);
    EXPECT_EQ(handle_in(block, "hmap"), 0u);
    // What the bindings left there: no texture of that name was found.
    EXPECT_EQ(handle_in(block, "blend_mask"), no_render_handle);
    EXPECT_EQ(floats_in(block, "hmap_size", 2), (std::vector<f32>{1.0f, 1.0f}));
    EXPECT_EQ(floats_in(block, "inv_hmap_size", 2), (std::vector<f32>{1.0f, 1.0f}));

    std::vector<const u8*> low_maps = records(*near, render_command_map_typed_buffer);
    ASSERT_EQ(low_maps.size(), 1u);
    u32 low_count = terrain.last_instance_count();
    DrawCommand head;
    std::memcpy(&head, records(*near, render_command_draw)[0], sizeof head);
    EXPECT_EQ(head.instance_count, low_count);
    EXPECT_EQ(head.primitive_count, 2070u);
    EXPECT_GT(low_count, 1u);

    std::unique_ptr<RenderContext> far = record(terrain, high, &above);
    std::vector<const u8*> high_maps = records(*far, render_command_map_typed_buffer);
    ASSERT_EQ(high_maps.size(), 1u);
    EXPECT_EQ(terrain.last_instance_count(), low_count);
    // The records follow the buffer's description and its two words in each payload.
    u32 offset = sizeof(RenderTypedBuffer) + 8;
    // Patches sort by their distance from the near plane, which the pitch changes; the set of
    // records does not.
    using Record = std::array<u8, 24>;
    std::vector<Record> a(low_count), b(low_count);
    for (u32 i = 0; i < low_count; ++i) {
        std::memcpy(a[i].data(), low_maps[0] + offset + 32 * i, sizeof(Record));
        std::memcpy(b[i].data(), high_maps[0] + offset + 32 * i, sizeof(Record));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

// The patch records (without the bytes not written) of the context's one patch buffer map.
std::multiset<std::vector<u8>> patch_records(RenderContext& context, u32 count) {
    CommandRecord record;
    std::multiset<std::vector<u8>> out;
    context.commands().rewind();
    while (context.commands().next_record(record)) {
        if (record.kind != render_command_map_typed_buffer)
            continue;
        const u8* first = record.payload + sizeof(RenderTypedBuffer) + 8;
        for (u32 i = 0; i < count; ++i)
            out.emplace(first + 32 * i, first + 32 * i + 24);
    }
    return out;
}

// A shadow view draws through the light's camera and is culled by it, but takes its detail from
// the viewer: its patches are exactly those the viewer's detail gives over everything the light
// sees, those in the viewer's frustum among them, record for record.
TEST_F(TerrainPixels, AShadowViewDrawsThePatchesTheLightSeesAtTheViewersDetail) {
    // Deep enough that the detail differs across the terrain.
    tree = test::full_patch_tree(4, 0.0f, 5.0f);
    RenderTerrain& terrain = make_terrain(false);
    // Low over the terrain's -y edge, looking along +y: most of the terrain is off to its sides.
    RenderCamera viewer(projection, camera_pose(-6.0f, 2.0f, 0.1f));
    // The light straight above, seeing the whole terrain.
    RenderCamera light(projection, camera_pose(0.0f, 60.0f, 1.5707964f));

    std::unique_ptr<RenderContext> view = record(terrain, viewer);
    std::multiset<std::vector<u8>> drawn = patch_records(*view, terrain.last_instance_count());
    std::unique_ptr<RenderContext> shadow = record(terrain, light, &light, &viewer);
    std::multiset<std::vector<u8>> mapped = patch_records(*shadow, terrain.last_instance_count());
    std::unique_ptr<RenderContext> everything = record(terrain, viewer, &light);
    std::multiset<std::vector<u8>> wanted =
        patch_records(*everything, terrain.last_instance_count());

    EXPECT_EQ(mapped, wanted);
    std::unique_ptr<RenderContext> own = record(terrain, light);
    EXPECT_NE(patch_records(*own, terrain.last_instance_count()), wanted)
        << "the light's own detail is another";
    EXPECT_GT(mapped.size(), drawn.size()) << "patches outside the viewer's frustum cast too";
    EXPECT_TRUE(std::includes(mapped.begin(), mapped.end(), drawn.begin(), drawn.end()));
    ShaderConstantBlock block = draw_block(*shadow);
    EXPECT_EQ(floats_in(block, "lod_camera_pos", 3), (std::vector<f32>{0.0f, -6.0f, 0.0f}));
}

// One blade of grass: a thin triangle standing on the ground, 0.6 high, facing -y.
struct Blade {
    Blade() {
        const f32 corners[3][3] = {{-0.08f, 0, 0}, {0.08f, 0, 0}, {0.02f, 0, 0.6f}};
        for (const auto& corner : corners) {
            vertices.insert(vertices.end(), corner, corner + 3);
            const f32 rest[5] = {0, -1, 0, 0, 0}; // normal, texture coordinate
            vertices.insert(vertices.end(), rest, rest + 5);
        }
        stream.vertex_count = 3;
        stream.stride = 32;
        stream.source_kind = stream_source_data;
        stream.source = vertices.data();
        indices.source_kind = stream_source_data;
        indices.source = index_data;
        indices.index_count = 3;
        layout.channels[0] = {0, 2, 0, 0, 0};  // position, three floats
        layout.channels[1] = {1, 2, 0, 0, 0};  // normal
        layout.channels[2] = {4, 1, 0, 0, 0};  // texture coordinate, two floats
        layout.channel_count = 3;
    }

    std::vector<f32> vertices;
    u16 index_data[3] = {0, 1, 2};
    RenderVertexStream stream;
    RenderIndexStream indices;
    RenderVertexDeclaration layout;
};

// Grass on the hill's left half, sampled from its maps by the sample's "terrain_undergrowth" and
// drawn with the sample's decoration shader, seen from a fixed observer: the root cell and its
// four children, filled one an update, the first two updates after it was wanted.
TEST_F(TerrainPixels, GrassGrowsOnTheLeftSubLayerOfTheHill) {
    test::add_layer_config(
        configs, "default",
        {test::pixel_test_layer("decoration_sampling", 0, layer_sort_front_back)});
    forward = configs.find(IdHash32("forward").id);
    test::SampleShaderLibrary undergrowth(KORVALIN_SAMPLE_SHADERS
                                          "/terrain_undergrowth.shader_library",
                                          KORVALIN_SAMPLE_SHADERS, configs, shaders, device);
    test::SampleShaderLibrary decoration_shader(KORVALIN_SAMPLE_SHADERS
                                                "/decoration.shader_library",
                                                KORVALIN_SAMPLE_SHADERS, configs, shaders, device);
    ASSERT_TRUE(undergrowth.loaded() && decoration_shader.loaded());

    Material blade_material(default_allocator());
    blade_material.shader = IdHash32("decoration").id;
    blade_material.link.handle = decoration_material_handle;
    RenderMaterial blades(default_allocator(), blade_material, &shaders);
    blade_material.release();
    blades.set_vector3(IdHash32("tint").id, {0.95f, 0.9f, 0.2f});
    blades.set_scalar(IdHash32("tip_height").id, 0.6f);
    // What a shading environment lends the blades in a world: a sun from above and some ambient.
    blades.set_vector3(IdHash32("ambient_color").id, {0.3f, 0.3f, 0.3f});
    blades.set_vector3(IdHash32("sun_color").id, {0.8f, 0.8f, 0.8f});
    blades.set_vector3(IdHash32("sun_direction").id, {0.0f, 0.0f, -1.0f});
    resolver.decoration_material = &blades;

    Blade blade;
    RenderResourceContext* resources = device.new_resource_context();
    resources->allocate(&blade.stream);
    resources->allocate(&blade.indices);
    resources->allocate(&blade.layout);
    test::close_context(device, resources);
    Array<MeshDatabaseEntry*> meshes(default_allocator());
    MeshDatabaseEntry entry(default_allocator());
    entry.vertex_stream = draw_resource_id(blade.stream.kind, blade.stream.handle);
    entry.index_stream = draw_resource_id(blade.indices.kind, blade.indices.handle);
    entry.vertex_format = blade.layout;
    Material slot_material(default_allocator());
    slot_material.link.handle = decoration_material_handle;
    entry.materials.push_back({0, 1, &slot_material});
    meshes.push_back(&entry);
    RenderTerrain& terrain = make_terrain(true, &meshes);
    resolver.terrain = &terrain;
    slot_material.release();

    test::CompiledConfig generator_config(
        "terrain_undergrowth = { modifiers = [ { type = \"fullscreen_pass\" "
        "shader = \"terrain_undergrowth\" output = \"buffer0 buffer1\" } ] }");
    ResourceGenerators generators(default_allocator());
    GeneratorServices generator_services;
    generator_services.shaders = &shaders;
    generator_services.device = &device;
    resources = device.new_resource_context();
    generators.load(generator_config.root(), nullptr, resources, generator_services);
    test::close_context(device, resources);

    DecorationServices services;
    services.device = &device;
    services.generators = &generators;
    services.layer_configs = &configs;
    services.shader_manager = &shaders;
    RenderTerrainDecoration decoration(default_allocator(), services);
    auto send = [&](u32 kind, u32 word, const Vector3& position) {
        u8 payload[24] = {};
        std::memcpy(payload + 8, &word, 4);
        std::memcpy(payload + 12, &position, 12);
        RenderResourceContext* update_resources = device.new_resource_context();
        RenderContext* context = device.new_context();
        context->set_pass_slot(shaders.pass_index(IdHash32("default").id, false));
        decoration.apply(kind, payload, CustomMessageFrame{&resolver, update_resources, context});
        test::close_context(device, update_resources);
        device.dispatch(1, &context);
        device.release_context(context);
    };
    send(decoration_add_terrain, terrain_handle, {});
    send(decoration_create_observer, 0, {-2.0f, -1.0f, 30.0f});
    for (u32 i = 0; i < 7; ++i)
        send(decoration_update, 0, {});
    ASSERT_EQ(decoration.active_cells().size(), 5u);
    for (u32 index : decoration.active_cells()) {
        // Only the left half's texels grow grass: none in the right-hand children.
        const DecorationCell& cell = *decoration.cells()[index];
        EXPECT_EQ(cell.batches.size(), cell.transform.m[3][0] > 0.0f ? 0u : 1u)
            << cell.transform.m[3][0] << "," << cell.transform.m[3][1];
    }

    RenderCamera camera(projection, camera_pose(-17.0f, 11.0f, 0.55f));
    std::unique_ptr<RenderContext> context = record(terrain, camera);
    ObjectRenderParams params{context.get(), &camera, &camera, nullptr, nullptr, &device,
                              nullptr,       nullptr, nullptr, nullptr, nullptr};
    decoration.render(params);
    EXPECT_TRUE(drawn_matches(*context, "terrain_decoration_grass"));

    resources = device.new_resource_context();
    send(decoration_remove_terrain, terrain_handle, {});
    RenderTerrainDecoration::release_resources(&decoration, resources);
    generators.release(resources);
    blades.cache.clear();
    undergrowth.release(*resources);
    decoration_shader.release(*resources);
    resources->release(&blade.stream);
    resources->release(&blade.indices);
    resources->release(&blade.layout);
    test::close_context(device, resources);
}

} // namespace
} // namespace korvalin

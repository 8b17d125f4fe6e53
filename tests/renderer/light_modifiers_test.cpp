// The lighting and shadow steps of resource generators: deferred shading, the shadow atlas, the
// cascades and stream capture, run over a render world whose visible lights a viewport render
// chose, with stand-in shaders whose per-draw constants the tests read back.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/atlased_shadow_mapping_modifier.h"
#include "renderer/generators/cascaded_shadow_mapping_modifier.h"
#include "renderer/generators/deferred_shading_modifier.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/generators/stream_capture_modifier.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_shading_environment.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/renderer/generator_layer_key.h"
#include "tests/support/compiled_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_entries.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/render_world_pair.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::CompiledConfig;
using test::id32;
using test::layer_key;

u64 sub_step(u64 step, u32 shift) {
    return layer_key | (u64(1) << 46) | (step << shift);
}

// A light shader stand-in: the world matrix at 0, then a buffer "light" with the seven light
// variables ("light_spot_falloff" two floats wide, followed by a sentinel).
struct LightShader {
    static constexpr u64 layer = u64(3) << 55;
    static constexpr u32 world = 0, position = 64, colour = 80, falloff = 96, proxy_scale = 112,
                         spot_falloff = 128, sentinel = 136, world_to_shadow = 144,
                         light_vector = 208, slot = 224, data_size = 256;

    LightShader() {
        program.passes.resize(1);
        program.passes[0].layer_configs[1] = {0, layer_sort_explicit, layer};
        program.instance_data_size = data_size;
        layout.push_back({id32("light"), shader_resource_local_constants, slot});
        buffer.offset = position;
        const struct {
            u32 type;
            const char* name;
            u32 at;
        } variables[] = {{shader_vector3, "light_position", position},
                         {shader_vector3, "light_color", colour},
                         {shader_vector3, "light_falloff", falloff},
                         {shader_vector3, "light_proxy_scale", proxy_scale},
                         {shader_vector2, "light_spot_falloff", spot_falloff},
                         {shader_matrix4x4, "world_to_shadow_map", world_to_shadow},
                         {shader_vector3, "light_vector_to_shadow_map", light_vector}};
        for (const auto& v : variables)
            buffer.variables.push_back({v.type, 1, id32(v.name), v.at - position});
        buffer.size = slot - position;
        constants.layout = &layout;
        constants.data = data;
        constants.description_count = 1;
        constants.descriptions = &buffer;
        std::memcpy(data + sentinel, "SENTINEL", 8);
        instance.program = &program;
        instance.bindings.add_automatic(object_world, world);
        config.index = 1;
    }

    void install(ShaderInstanceCache& cache) {
        cache.entries.clear();
        cache.entries.push_back({&instance, &constants});
    }

    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    PodArray<ShaderProgramResource> layout{default_allocator()};
    ShaderConstantBufferDesc buffer{default_allocator()};
    alignas(16) u8 data[data_size] = {};
    ShaderConstantBlock constants;
    LayerConfig config{default_allocator()};
};

// One draw as recorded: its sort key, whose shader drew it and its copied constants.
struct Draw {
    u64 key;
    u64 block;
    std::vector<u8> constants;

    template <class T> T read(u32 offset) const {
        T value;
        std::memcpy(&value, constants.data() + offset, sizeof value);
        return value;
    }
    Vector3 vector(u32 offset) const { return read<Vector3>(offset); }
    // The shader's transposed matrix, back in row-vector form.
    Matrix4x4 matrix(u32 offset) const {
        Matrix4x4 stored = read<Matrix4x4>(offset), out;
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                out.m[r][c] = stored.m[c][r];
        return out;
    }
};

using test::payload_at;
using test::records;

// The keys of a context's state blocks, in recording order.
std::vector<u64> state_block_keys(const RenderContext& context) {
    std::vector<u64> keys;
    for (const SortEntry& entry : context.entries())
        if (entry.flags == sort_entry_state_block)
            keys.push_back(entry.key);
    return keys;
}

// Where a point lands through a matrix: x / w, y / w.
void project(const Matrix4x4& m, const Vector3& p, f32 out[2]) {
    f32 v[4];
    for (u32 c = 0; c < 4; ++c)
        v[c] = p.x * m.m[0][c] + p.y * m.m[1][c] + p.z * m.m[2][c] + m.m[3][c];
    out[0] = v[0] / v[3], out[1] = v[1] / v[3];
}

const MeshData* proxy_meshes[2] = {};
const MeshData* find_proxy(const void*, u32 name) {
    return name == id32("sphere") ? proxy_meshes[0]
           : name == id32("cone") ? proxy_meshes[1]
                                  : nullptr;
}

// A render world seen by the default camera (at the origin, looking along +y), whose lights a
// viewport render sorts into the visible list; generators of one test config, run into one
// context at layer_key with the targets "a", "b", "depth", "shadow_map", "shadow_map_cube" and
// a 2048 x 2048 "atlas".
struct LightScene {
    explicit LightScene(const char* settings = "") : globals(settings) {
        const char* names[] = {"a", "b", "depth", "shadow_map", "shadow_map_cube", "atlas"};
        for (u32 i = 0; i < 6; ++i) {
            targets[i].handle = 0x01000001 + i;
            targets[i].width = targets[i].height = i == 5 ? 2048 : 256;
            resources.set(id32(names[i]), &targets[i]);
        }
        PodArray<Layer> layers(default_allocator());
        Layer layer;
        layer.sort_key = u64(1) << sort_key::layer_shift;
        layer.render_targets[0] = id32("a");
        layers.push_back(layer);
        configs.add(id32("forward"), layers);
        viewport_template.view.layer_config = id32("forward");
        viewport_template.view.output_rt = id32("a");
        viewport = std::make_unique<Viewport>(viewport_template, default_allocator());
        viewport->register_with(pair.writer);
        pair.apply();

        for (u32 i = 0; i < 2; ++i) {
            meshes[i].vertices.handle = 0x05000010 + i;
            meshes[i].vertices.vertex_count = 40 + i;
            meshes[i].indices.handle = 0x06000010 + i;
            meshes[i].indices.index_count = 60 + 3 * i;
            proxy_meshes[i] = &meshes[i];
        }
        unit_resources.add("unit", "proxies", "unit bytes");
        services.resources = &unit_resources.manager();
        services.find_unit_mesh = find_proxy;
        plain.config.index = 1;
        params.device = &device;
        params.resource_set = &resources;
        params.contexts.push_back(&context);
        params.bindings = &bindings;
        params.world = &pair.world;
        context.set_pass_slot(0);
        context.set_layer_config(&plain.config, &resources);
    }
    ~LightScene() { proxy_meshes[0] = proxy_meshes[1] = nullptr; }

    // A light at position whose cone (a spot's) points along its pose's y axis, given as forward.
    void add_light(LightSettings settings, Vector3 position, Vector3 forward = {0, 1, 0}) {
        Matrix4x4 pose = Matrix4x4::identity();
        // Right-handed: x = forward x up, where up is world z unless forward is along it.
        Vector3 up = std::fabs(forward.z) > 0.9f ? Vector3{1, 0, 0} : Vector3{0, 0, 1};
        Vector3 x{forward.y * up.z - forward.z * up.y, forward.z * up.x - forward.x * up.z,
                  forward.x * up.y - forward.y * up.x};
        Vector3 z{x.y * forward.z - x.z * forward.y, x.z * forward.x - x.x * forward.z,
                  x.x * forward.y - x.y * forward.x};
        const Vector3 axes[4] = {x, forward, z, position};
        for (u32 r = 0; r < 4; ++r)
            pose.m[r][0] = axes[r].x, pose.m[r][1] = axes[r].y, pose.m[r][2] = axes[r].z;
        ReflectionLink link;
        RenderWorld::register_object(pair.writer, link, [&](Allocator& twins) {
            return make_object<RenderLight>(twins, settings, pose);
        });
        pair.apply();
    }

    // The visible lights of a frame of the viewport, the largest reach first.
    const PodArray<const RenderLight*>& see() {
        ViewportRenderRequest request;
        request.device = &device;
        request.viewport = viewport->link.handle;
        request.resource_set = &resources;
        request.layer_configs = &configs;
        request.shader_manager = &shaders;
        pair.world.render(request);
        return pair.world.visible_lights();
    }

    void load(const std::string& modifiers) {
        config =
            std::make_unique<CompiledConfig>(("g = { modifiers = [ " + modifiers + " ] }").c_str());
        generators.load(config->root(), nullptr, nullptr, services);
    }
    template <class Kind> Kind* modifier(u32 index) {
        ResourceGenerator* g = generators.find(id32("g"));
        return g && index < g->modifiers.size() ? static_cast<Kind*>(g->modifiers[index]) : nullptr;
    }
    // Makes every light type of the deferred step at index draw with plain or shadowed.
    DeferredShadingModifier* install_light_shaders(u32 index) {
        auto* deferred = modifier<DeferredShadingModifier>(index);
        if (deferred) {
            for (auto& entry : deferred->entries) {
                plain.install(entry.bindings[0].shader);
                shadowed.install(entry.bindings[1].shader);
            }
        }
        return deferred;
    }
    void run() { generators.run(id32("g"), layer_key, params); }
    // Forgets what earlier runs recorded.
    void restart() {
        context.reset();
        context.set_pass_slot(0);
        params.contexts.resize(1);
    }

    // The draws of the run's context in recording order.
    std::vector<Draw> draws() {
        std::vector<Draw> out;
        for (const CommandRecord& record : records(context)) {
            if (record.kind != render_command_draw)
                continue;
            const u32 constants = payload_at<u32>(record, offsetof(DrawCommand, constants_offset));
            const u64 block = payload_at<u64>(record, offsetof(DrawCommand, constant_block));
            out.push_back({0, block,
                           std::vector<u8>(record.payload + constants,
                                           record.payload + constants + LightShader::data_size)});
        }
        u32 i = 0;
        for (const SortEntry& entry : context.entries())
            if (entry.flags == sort_entry_draw && i < out.size())
                out[i++].key = entry.key;
        return out;
    }
    u64 plain_block() const { return u64(reinterpret_cast<uintptr_t>(&plain.constants)); }
    u64 shadowed_block() const { return u64(reinterpret_cast<uintptr_t>(&shadowed.constants)); }

    test::RenderGlobalsScope globals;
    NullRenderDevice device;
    RenderTarget targets[6];
    RenderResourceSet resources{default_allocator()};
    LayerConfigs configs{default_allocator()};
    ShaderManager shaders{default_allocator()};
    ViewportTemplate viewport_template{default_allocator()};
    test::RenderWorldPair pair;
    std::unique_ptr<Viewport> viewport;
    MeshData meshes[2] = {MeshData(default_allocator()), MeshData(default_allocator())};
    test::MemoryResources unit_resources;
    GeneratorServices services;
    ResourceGenerators generators{default_allocator()};
    std::unique_ptr<CompiledConfig> config;
    LightShader plain, shadowed;
    RenderContext context{default_allocator()};
    VariableBindings bindings{default_allocator()};
    ResourceGeneratorParams params{default_allocator()};
};

LightSettings light(i32 type, f32 falloff_end, u32 flags = 0) {
    LightSettings s{};
    s.color = {1.0f, 0.5f, 0.25f};
    s.intensity = 2.0f;
    s.falloff_start = 1.0f;
    s.falloff_end = falloff_end;
    s.falloff_exponent = 2.0f;
    s.spot_angle_start = 0.5f;
    s.spot_angle_end = 1.0f;
    s.spot_falloff_exponent = 3.0f;
    s.flags = flags;
    s.type = type;
    return s;
}

const char* deferred_config = R"({ type = "deferred_shading"  output = "a b"
    depth_stencil_target = "depth"  proxy_geometry = "proxies"
    light_types = [ { type = "omni"  proxy_mesh = "sphere"  shader = "light" }
                    { type = "spot"  proxy_mesh = "cone"  shader = "light" } ] })";

// Two outputs bind slots 0 and 1 and the depth target; a type other than "spot" configures the
// omni entry, whose batch is the proxy unit's mesh.
TEST(DeferredShading, ParsesOutputsTypesAndProxyMeshes) {
    LightScene scene;
    scene.load(R"({ type = "deferred_shading"  output = "a b"  depth_stencil_target = "depth"
        proxy_geometry = "proxies"  light_types = [
            { type = "point"  proxy_mesh = "sphere"  shader = "light" }
            { type = "spot"  proxy_mesh = "cone"  shader = "light"
              atlased_shadow_mapping_modifier = "atlas" } ] })");
    auto* deferred = scene.modifier<DeferredShadingModifier>(0);
    ASSERT_NE(deferred, nullptr);
    EXPECT_EQ(deferred->outputs[0], id32("a"));
    EXPECT_EQ(deferred->outputs[1], id32("b"));
    for (u32 slot = 2; slot < 8; ++slot)
        EXPECT_EQ(deferred->outputs[slot], 0u);
    EXPECT_EQ(deferred->depth_stencil_target, id32("depth"));
    const auto& omni = deferred->entries[light_omni];
    EXPECT_TRUE(omni.configured);
    EXPECT_EQ(omni.batch.primitive_count, 20u);
    EXPECT_EQ(omni.batch.vertex_count, 40u);
    EXPECT_EQ(omni.shadow_modifier, 0u);
    EXPECT_EQ(deferred->entries[light_spot].batch.primitive_count, 21u);
    EXPECT_EQ(deferred->entries[light_spot].shadow_modifier, id32("atlas"));
}

// With shadows off every light uses the plain shader at one sub-step each, in visible order.
// The values: position,
// colour times intensity, falloff (1.0e9 where start meets end), proxy scale by type and the
// cone's falloff cut to the variable's two floats.
TEST(DeferredShading, ShadowsOffDrawEachLightPlainInVisibleOrder) {
    LightScene scene;
    scene.add_light(light(light_omni, 9.0f), {0, 20, 0});
    scene.add_light(light(light_spot, 8.0f), {2, 20, 0});
    LightSettings sharp = light(light_omni, 5.0f);
    sharp.falloff_start = 5.0f;
    scene.add_light(sharp, {-3, 20, 1});
    ASSERT_EQ(scene.see().size(), 3u);
    scene.load(deferred_config);
    ASSERT_NE(scene.install_light_shaders(0), nullptr);
    scene.run();

    std::vector<CommandRecord> all = records(scene.context);
    ASSERT_GE(all.size(), 9u);
    for (u32 slot = 0; slot < 8; ++slot) {
        const RenderResource* bound = slot < 2 ? &scene.targets[slot] : nullptr;
        EXPECT_EQ(payload_at<u64>(all[slot], 8), u64(reinterpret_cast<uintptr_t>(bound)));
    }
    EXPECT_EQ(payload_at<u64>(all[8], 0), u64(reinterpret_cast<uintptr_t>(&scene.targets[2])));

    std::vector<Draw> draws = scene.draws();
    ASSERT_EQ(draws.size(), 3u);
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(draws[i].key, sub_step(i + 1, 32) | LightShader::layer);
        EXPECT_EQ(draws[i].block, scene.plain_block());
    }
    EXPECT_EQ(draws[1].vector(LightShader::position).x, 2.0f);
    EXPECT_EQ(draws[1].matrix(LightShader::world).m[3][0], 2.0f) << "the pose is the world";
    EXPECT_EQ(draws[0].vector(LightShader::colour).y, 1.0f);
    EXPECT_FLOAT_EQ(draws[0].vector(LightShader::falloff).y, 1.0f / 8.0f);
    EXPECT_EQ(draws[2].vector(LightShader::falloff).y, 1.0e9f);
    EXPECT_FLOAT_EQ(draws[0].vector(LightShader::proxy_scale).z, 9.0f * 1.074f * 2.0f);
    const Vector3 spot_scale = draws[1].vector(LightShader::proxy_scale);
    EXPECT_EQ(spot_scale.x, 0.5f);
    EXPECT_EQ(spot_scale.y, 8.0f);
    const f32 a = std::cos(0.25f), b = std::cos(0.5f);
    EXPECT_FLOAT_EQ(draws[1].read<f32>(LightShader::spot_falloff), 1.0f - a);
    EXPECT_FLOAT_EQ(draws[1].read<f32>(LightShader::spot_falloff + 4), 1.0f - 1.0f / (b - a));
    EXPECT_EQ(std::memcmp(draws[1].constants.data() + LightShader::sentinel, "SENTINEL", 8), 0);
    EXPECT_EQ(scene.params.contexts.size(), 1u) << "no shadow view";
}

// With shadows on, an omni light renders six cube faces (seven sub-steps with its draw) and a
// spot light its own view into "shadow_map", each draw then binding the outputs again with the
// run's viewport; the spot's matrix takes a point on its axis to the middle of the map. Without
// "shadow_map_cube" the omni light is drawn plain, said once.
TEST(DeferredShading, ShadowedLightsRenderTheirOwnMaps) {
    LightScene scene("local_lights_cast_shadows = true  omni_shadow_near_range = 0.5");
    scene.add_light(light(light_omni, 9.0f, 1), {0, 20, 0});
    scene.add_light(light(light_spot, 8.0f, 1), {0, 15, 3}, {0, 0, -1});
    ASSERT_EQ(scene.see().size(), 2u);
    scene.load(deferred_config);
    ASSERT_NE(scene.install_light_shaders(0), nullptr);
    scene.params.viewport[2] = scene.params.viewport[3] = 0.5f;
    scene.run();

    ASSERT_EQ(scene.params.contexts.size(), 3u) << "the run's context and a view per light";
    std::vector<u64> omni_faces = state_block_keys(*scene.params.contexts[1]);
    ASSERT_EQ(omni_faces.size(), 6u);
    for (u64 face = 0; face < 6; ++face)
        EXPECT_EQ(omni_faces[face], sub_step(face + 1, 32));
    EXPECT_EQ(state_block_keys(*scene.params.contexts[2]), std::vector<u64>{sub_step(8, 32)});

    std::vector<Draw> draws = scene.draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].key, sub_step(7, 32) | LightShader::layer);
    EXPECT_EQ(draws[1].key, sub_step(9, 32) | LightShader::layer);
    EXPECT_EQ(draws[0].block, scene.shadowed_block());
    EXPECT_EQ(draws[1].block, scene.shadowed_block());
    EXPECT_EQ(state_block_keys(scene.context),
              (std::vector<u64>{sub_step(0, 32), sub_step(7, 32), sub_step(9, 32)}));
    const Vector3 to_cube = draws[0].vector(LightShader::light_vector);
    EXPECT_FLOAT_EQ(to_cube.x, 9.0f / 8.5f);
    EXPECT_FLOAT_EQ(to_cube.y, -0.5f * 9.0f / 8.5f);
    EXPECT_EQ(to_cube.z, 0.5f);
    f32 middle[2];
    project(draws[1].matrix(LightShader::world_to_shadow), {0, 15, -2}, middle);
    EXPECT_NEAR(middle[0], 0.5f, 1e-5f);
    EXPECT_NEAR(middle[1], 0.5f, 1e-5f);

    test::LogCapture log;
    scene.resources.set(id32("shadow_map_cube"), nullptr);
    for (u32 run = 0; run < 2; ++run) {
        scene.restart();
        scene.run();
        draws = scene.draws();
        ASSERT_EQ(draws.size(), 2u);
        EXPECT_EQ(draws[0].block, scene.plain_block());
        EXPECT_EQ(draws[0].key, sub_step(1, 32) | LightShader::layer);
        EXPECT_EQ(draws[1].block, scene.shadowed_block());
    }
    u32 said = 0;
    for (const std::string& line : log.lines())
        said += line.find("no shadow target") != std::string::npos;
    EXPECT_EQ(said, 1u);
}

// A 2048 x 2048 atlas of 512 x 512 tiles holds sixteen shadow-casting spot lights, in reading
// order by reach; omni lights and lights without shadows take no tile and no sub-step, and the
// seventeenth spot light reads "no tile". Padding 8 leaves each view the inner 496 x 496 texels of
// its tile.
TEST(AtlasedShadowMapping, SixteenTilesForTheLargestShadowCastingSpotLights) {
    LightScene scene;
    for (u32 i = 0; i < 19; ++i) {
        const f32 reach = 40.0f - f32(i);
        if (i == 2)
            scene.add_light(light(light_omni, reach, 1), {0, 20, 0});
        else
            scene.add_light(light(light_spot, reach, i == 4 ? 0u : 1u), {0, 20, 0}, {0, 0, -1});
    }
    ASSERT_EQ(scene.see().size(), 19u);
    scene.load(R"({ type = "atlased_shadow_mapping"  output = "atlas"  max_resolution = [512, 512]
                    padding = 8  clear = true  registry_name = "spots" })");
    auto* atlas = scene.modifier<AtlasedShadowMappingModifier>(0);
    ASSERT_NE(atlas, nullptr);
    scene.run();

    ASSERT_EQ(atlas->matrices.size(), 19u);
    std::vector<u32> tiled;
    for (u32 i = 0; i < 19; ++i)
        if (atlas->has_tile(i))
            tiled.push_back(i);
    std::vector<u32> expected = {0, 1, 3};
    for (u32 i = 5; i < 18; ++i)
        expected.push_back(i);
    EXPECT_EQ(tiled, expected);
    const Matrix4x4 identity = Matrix4x4::identity();
    EXPECT_EQ(std::memcmp(&atlas->matrices[18], &identity, sizeof identity), 0);

    // The clear at the run's key, then an empty block per tile; the views' own contexts.
    std::vector<u64> keys = state_block_keys(scene.context);
    ASSERT_EQ(keys.size(), 17u);
    EXPECT_EQ(keys[0], sub_step(0, 36));
    ASSERT_EQ(scene.params.contexts.size(), 17u);
    for (u64 s = 1; s <= 16; ++s) {
        EXPECT_EQ(keys[s], sub_step(s, 36));
        EXPECT_EQ(state_block_keys(*scene.params.contexts[s]), std::vector<u64>{sub_step(s, 36)});
    }
    // The sixth tile (light 7) is the second of the second row.
    std::vector<CommandRecord> view = records(*scene.params.contexts[6]);
    ASSERT_EQ(view[0].kind, u32(render_command_set_viewports));
    RenderViewportRect rect = payload_at<RenderViewportRect>(view[0], 8);
    EXPECT_EQ(rect.x, 0.25f);
    EXPECT_EQ(rect.y, 0.25f);
    EXPECT_EQ(rect.width, 0.25f);
    // The rim of the cone's 10-unit cross-section lies at the content's edge, 8 texels in.
    const f32 rim = 10.0f * std::tan(0.5f);
    f32 centre[2], edge[2];
    project(atlas->matrices[7], {0, 20, -10}, centre);
    project(atlas->matrices[7], {0, 20 - rim, -10}, edge); // along the view's x axis
    EXPECT_NEAR(centre[0] * 2048.0f, 512.0f + 256.0f, 1e-2f);
    EXPECT_NEAR(centre[1] * 2048.0f, 512.0f + 256.0f, 1e-2f);
    EXPECT_NEAR(std::fabs(edge[0] - centre[0]) * 2048.0f, 248.0f, 1e-2f);

    auto bound = scene.bindings.find(id32("spots"));
    ASSERT_NE(bound, scene.bindings.end());
    EXPECT_EQ(bound->value, u64(reinterpret_cast<uintptr_t>(atlas)));
}

// Deferred shading reads a spot light's matrix from the atlas it names when the light has a tile
// this frame; a light without one, or whose type names a binding that is not an atlas, renders
// its own view. An omni light whose type names an atlas is drawn plain with no cube views.
TEST(AtlasedShadowMapping, DeferredShadingReadsTilesAndOnlyTiles) {
    LightScene scene("local_lights_cast_shadows = true");
    scene.targets[5].width = 1024, scene.targets[5].height = 512; // two tiles
    for (u32 i = 0; i < 3; ++i)
        scene.add_light(light(light_spot, 9.0f - f32(i), 1), {f32(i), 20, 3}, {0, 0, -1});
    scene.add_light(light(light_omni, 4.0f, 1), {0, 20, 0});
    ASSERT_EQ(scene.see().size(), 4u);
    int not_an_atlas = 0;
    scene.bindings.find_or_insert(id32("elsewhere"))->value =
        u64(reinterpret_cast<uintptr_t>(&not_an_atlas));
    scene.load(std::string(R"({ type = "atlased_shadow_mapping"  output = "atlas"
                                max_resolution = [512, 512]  registry_name = "spots" }
        { type = "deferred_shading"  output = "a"  proxy_geometry = "proxies"  light_types = [
            { type = "omni"  proxy_mesh = "sphere"  shader = "light"
              atlased_shadow_mapping_modifier = "spots" }
            { type = "spot"  proxy_mesh = "cone"  shader = "light"
              atlased_shadow_mapping_modifier = "spots" } ] })"));
    auto* atlas = scene.modifier<AtlasedShadowMappingModifier>(0);
    ASSERT_NE(scene.install_light_shaders(1), nullptr);
    scene.run();

    // Step 2 is deferred shading: two atlas lights at one sub-step each, the third with its own
    // view, the omni light plain.
    auto deferred_step = [](u64 s) {
        return layer_key | (u64(2) << 46) | (s << 32) | LightShader::layer;
    };
    std::vector<Draw> draws = scene.draws();
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(draws[0].key, deferred_step(1));
    EXPECT_EQ(draws[1].key, deferred_step(2));
    EXPECT_EQ(draws[2].key, deferred_step(4));
    EXPECT_EQ(draws[3].key, deferred_step(5));
    EXPECT_EQ(draws[3].block, scene.plain_block());
    const Matrix4x4 read = draws[1].matrix(LightShader::world_to_shadow);
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_FLOAT_EQ(read.m[r][c], atlas->matrices[1].m[r][c]);
    EXPECT_FALSE(atlas->has_tile(2));
    // The run's context, two tiles' views and the third light's own view.
    EXPECT_EQ(scene.params.contexts.size(), 4u);

    scene.restart();
    scene.load(R"({ type = "deferred_shading"  output = "a"  proxy_geometry = "proxies"
        light_types = [ { type = "omni"  proxy_mesh = "sphere"  shader = "light" }
                        { type = "spot"  proxy_mesh = "cone"  shader = "light"
                          atlased_shadow_mapping_modifier = "elsewhere" } ] })");
    ASSERT_NE(scene.install_light_shaders(0), nullptr);
    scene.run();
    EXPECT_EQ(scene.params.contexts.size(), 5u) << "three spot views and the omni's cube";
}

// A shadow caster of the render world: a unit box at its centre that counts its draws.
struct CountingCaster {
    static void* create(const CustomCreateParams& params, Allocator&) { return params.user; }
    static void culling_info(void* data, CullingInfo& out) {
        const f32* c = static_cast<CountingCaster*>(data)->centre;
        out = {culling_shadow_caster,
               {c[0] - 0.5f, c[1] - 0.5f, c[2] - 0.5f},
               {c[0] + 0.5f, c[1] + 0.5f, c[2] + 0.5f},
               nullptr};
    }
    static void render(void* data, const ObjectRenderParams&) {
        ++static_cast<CountingCaster*>(data)->drawn;
    }

    CountingCaster() {
        description.create = create;
        description.culling_info = culling_info;
        description.render = render;
    }

    f32 centre[3] = {};
    u32 drawn = 0;
    CustomRenderObject description;
};

// A shading environment with the sun's direction and an exposed matrix, and the camera the
// cascades follow: at the origin, looking along +y.
struct CascadeScene {
    CascadeScene() {
        variables.push_back({shader_vector3, 1, id32("sun_direction"), 0});
        variables.push_back({shader_matrix4x4, 1, id32("sun_shadow"), 12});
        environment =
            std::make_unique<RenderShadingEnvironment>(variables, exports, 2, default_allocator());
        environment->values.resize(76);
        set_direction({0.3f, 0.5f, -0.8f});
        camera.update_view_projection(16.0f, 9.0f, 16.0f / 9.0f);
        scene.shaders.pass_index(id32("default"), true);
        scene.shaders.pass_index(id32("shadow_caster"), true);
        scene.params.shader_manager = &scene.shaders;
        scene.params.camera = scene.params.camera_again = &camera;
        scene.params.shading_environment = environment.get();
        scene.params.viewport[2] = scene.params.viewport[3] = scene.params.depth_range[1] = 1.0f;
        caster.centre[0] = 0, caster.centre[1] = 10, caster.centre[2] = 0;
        RenderWorld::create_custom_object(scene.pair.writer, caster.description, &caster);
        scene.pair.apply();
    }
    void set_direction(Vector3 d) { std::memcpy(environment->values.data(), &d, sizeof d); }

    LightScene scene;
    PodArray<ShaderVariable> variables{default_allocator()};
    ShadingEnvironmentExport exports[2] = {{0, 0, 0, id32("sun_direction")},
                                           {1, 1, 0, id32("sun_shadow")}};
    std::unique_ptr<RenderShadingEnvironment> environment;
    RenderCamera camera{CameraProjection{0.1f, 200.0f, 1.0f, 0, 0, 0, 0, 1}, Matrix4x4::identity()};
    CountingCaster caster;
};

const char* cascade_config = R"({ type = "generate_mips"  target = "a" }
    { type = "cascaded_shadow_mapping"  light_direction = "sun_direction"  slices = [
        { output = "shadow_map"  depth_start = 0  depth_end = 10  viewport = [0, 0, 0.5, 1]
          expose_world_to_shadow = "sun_shadow" }
        { output = "shadow_map"  depth_start = 10  depth_end = 40.5  viewport = [0.5, 0, 0.5, 1]
          clear = false } ] }
    { type = "generate_mips"  target = "b" })";

// Two slices at the counter's steps n and n + 1, leaving it at n + 2 (the next step follows the
// cascade's own); each in a context of its own, clearing unless told not to, drawing the casters,
// then restoring the run's viewport. The exposed matrix maps the slice's corners into its
// rectangle of the target.
TEST(CascadedShadowMapping, TwoSlicesTakeTwoStepsAndPublishTheirMatrix) {
    CascadeScene c;
    LightScene& scene = c.scene;
    scene.load(cascade_config);
    ASSERT_NE(scene.modifier<CascadedShadowMappingModifier>(1), nullptr);
    scene.run();

    std::vector<u64> mips;
    for (const SortEntry& entry : scene.context.entries())
        mips.push_back(entry.key >> 46);
    EXPECT_EQ(mips, (std::vector<u64>{(u64(5) << 10) | 1, (u64(5) << 10) | 5}));
    ASSERT_EQ(scene.params.contexts.size(), 5u) << "each slice and its casters' batch";
    EXPECT_EQ(c.caster.drawn, 2u);
    const u64 slice_keys[2] = {layer_key | (u64(2) << 46), layer_key | (u64(3) << 46)};
    u32 slice = 0;
    for (RenderContext* context : scene.params.contexts) {
        std::vector<CommandRecord> all = records(*context);
        if (context == &scene.context || all.empty() || all[0].kind != render_command_set_viewports)
            continue;
        ASSERT_LT(slice, 2u);
        EXPECT_EQ(state_block_keys(*context),
                  (std::vector<u64>{slice_keys[slice], slice_keys[slice] | (u64(1) << 45)}));
        u32 clears = 0;
        for (const CommandRecord& record : all)
            if (record.kind == render_command_clear) {
                ++clears;
                EXPECT_EQ(payload_at<u32>(record, 0), 6u);
            }
        EXPECT_EQ(clears, slice == 0 ? 1u : 0u);
        EXPECT_EQ(payload_at<RenderViewportRect>(all[0], 8).x, slice == 0 ? 0.0f : 0.5f);
        EXPECT_EQ(payload_at<RenderViewportRect>(all.back(), 8).width, 1.0f)
            << "the run's viewport";
        ++slice;
    }
    EXPECT_EQ(slice, 2u);

    Matrix4x4 exposed;
    const ShaderVariable* variable = c.environment->constants.find_variable(id32("sun_shadow"));
    ASSERT_NE(variable, nullptr);
    std::memcpy(&exposed, c.environment->constants.data() + variable->offset, sizeof exposed);
    const Vector3 d{0.3f, 0.5f, -0.8f};
    const f32 l = std::sqrt(0.98f);
    const u32 texels[2] = {128, 256};
    ShadowSliceView view = shadow_slice_view(c.camera, {d.x / l, d.y / l, d.z / l}, 0, 10, texels);
    for (const Vector3& corner : view.corners) {
        f32 uv[2];
        project(exposed, corner, uv);
        EXPECT_GE(uv[0], 0.0f);
        EXPECT_LE(uv[0], 0.5f);
        EXPECT_GE(uv[1], 0.0f);
        EXPECT_LE(uv[1], 1.0f);
    }
}

// Turning the camera in place moves the slice's centre but not its radius; the light moves in
// whole texels; a direction along world x still gives a light view with finite planes.
TEST(CascadedShadowMapping, SlicesKeepTheirSizeAndTheirTexels) {
    RenderCamera camera(CameraProjection{0.1f, 200.0f, 1.0f, 0, 0, 0, 0, 1}, Matrix4x4::identity());
    camera.update_view_projection(16.0f, 9.0f, 16.0f / 9.0f);
    const u32 texels[2] = {512, 512};
    const Vector3 down{0, 0, -1};
    ShadowSliceView ahead = shadow_slice_view(camera, down, 5, 30, texels);
    Matrix4x4 turned = Matrix4x4::identity();
    turned.m[0][0] = 0, turned.m[0][1] = 1, turned.m[1][0] = -1, turned.m[1][1] = 0;
    camera.world_pose = turned;
    ShadowSliceView aside = shadow_slice_view(camera, down, 5, 30, texels);
    EXPECT_FLOAT_EQ(ahead.radius, aside.radius);
    EXPECT_GT(std::fabs(ahead.centre.y - aside.centre.y), 1.0f);
    const f32 texel = 2.0f * ahead.radius / 512.0f;
    for (const ShadowSliceView* view : {&ahead, &aside}) {
        for (u32 axis : {0u, 2u}) {
            const f32* a = view->pose.m[axis];
            const f32* p = view->pose.m[3];
            f32 along = (a[0] * p[0] + a[1] * p[1] + a[2] * p[2]) / texel;
            EXPECT_NEAR(along, std::round(along), 1e-2f);
        }
    }

    ShadowSliceView along_x = shadow_slice_view(camera, {1, 0, 0}, 5, 30, texels);
    RenderCamera light(CameraProjection{0.1f, along_x.far_range, 0, -along_x.radius, along_x.radius,
                                        -along_x.radius, along_x.radius, 0},
                       along_x.pose);
    light.update_view_projection(1, 1, 1);
    for (const FrustumPlane& plane : light.frustum) {
        EXPECT_TRUE(std::isfinite(plane.distance));
        EXPECT_TRUE(std::isfinite(plane.normal.x + plane.normal.y + plane.normal.z));
    }
}

// A zero light direction, or a run without a shading environment, clears the slices and draws
// no casters; configurations missing a required key are left out, said in the log.
TEST(CascadedShadowMapping, NoDirectionDrawsNothingAndMissingKeysLeaveItOut) {
    CascadeScene c;
    LightScene& scene = c.scene;
    scene.load(cascade_config);
    c.set_direction({0, 0, 0});
    scene.run();
    EXPECT_EQ(scene.params.contexts.size(), 3u) << "the two slices alone";
    scene.params.contexts.resize(1);
    c.set_direction({0, 0, -1});
    scene.params.shading_environment = nullptr;
    scene.run();
    EXPECT_EQ(scene.params.contexts.size(), 3u);
    EXPECT_EQ(c.caster.drawn, 0u);

    for (const char* config :
         {R"(slices = [ { output = "shadow_map"  depth_start = 0  depth_end = 1
                          viewport = [0, 0, 1, 1] } ])",
          R"(light_direction = "sun_direction")",
          R"(light_direction = "sun_direction"  slices = [ { output = "shadow_map"
                 depth_start = 0  viewport = [0, 0, 1, 1] } ])",
          R"(light_direction = "sun_direction"  slices = [ { output = "shadow_map"
                 depth_range = "near_slice" } ])"}) {
        SCOPED_TRACE(config);
        test::LogCapture log;
        scene.load(std::string("{ type = \"cascaded_shadow_mapping\" ") + config + " }");
        EXPECT_EQ(scene.generators.find(id32("g"))->modifiers.size(), 0u);
        EXPECT_TRUE(log.contains("cascaded_shadow_mapping"));
    }
}

// Each run copies the input into the next of three capture targets, each sized after the one
// before it; the queue then holds the latest three, oldest first. An input the global set lacks
// leaves the step out.
TEST(StreamCapture, TheQueueKeepsTheLatestThreeOldestFirst) {
    LightScene scene;
    RenderResourceSet globals(default_allocator());
    globals.set(id32("scene"), &scene.targets[0]);
    scene.services.global_resources = &globals;
    scene.load(R"({ type = "stream_capture"  input = "scene" })");
    auto* capture = scene.modifier<StreamCaptureModifier>(0);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->captures[0].dependency, &scene.targets[0]);
    EXPECT_EQ(capture->captures[2].dependency, &capture->captures[1]);
    for (u32 i = 0; i < 3; ++i)
        capture->captures[i].handle = 0x01000100 + i;

    auto queue = [&] {
        std::vector<u32> held;
        for (u32 i = 0; i < capture->queued_count(); ++i)
            held.push_back(u32(capture->queued(i) - capture->captures));
        return held;
    };
    scene.run();
    EXPECT_EQ(queue(), std::vector<u32>{0});
    for (u32 run = 0; run < 3; ++run)
        scene.run();
    EXPECT_EQ(queue(), (std::vector<u32>{1, 2, 0}));
    std::vector<CommandRecord> copies = records(scene.context);
    ASSERT_EQ(copies.size(), 4u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(copies[i].kind, u32(render_command_copy_resource));
        EXPECT_EQ(payload_at<u32>(copies[i], 0), 0x01000100 + i % 3);
        EXPECT_EQ(payload_at<u32>(copies[i], 4), scene.targets[0].handle);
    }

    test::LogCapture log;
    scene.load(R"({ type = "stream_capture"  input = "elsewhere" })");
    EXPECT_EQ(scene.generators.find(id32("g"))->modifiers.size(), 0u);
    EXPECT_TRUE(log.contains("stream_capture"));
}

} // namespace
} // namespace korvalin

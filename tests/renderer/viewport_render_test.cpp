/*
 * Renders whole frames through RenderWorld without a GPU: boxes, lights, cameras and viewports are
 * registered through a writer, applied to the world, and rendered into a device that only notes
 * what it is handed. The checks then read the noted dispatches, the list of drawn boxes and the
 * world's visible lights, which shows culling, the order of layers and draws, the split into
 * batches, and the frames skipped with a log. Whatever is registered has to be applied before the
 * render that should see it. The light tests follow the same lights further, into the constants of
 * a shading environment, the packed light records and the draw of the tiled shading modifier.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_device.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/generators/tiled_deferred_shading_modifier.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/frustum_lights.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_shading_environment.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/support/compiled_config.h"
#include "tests/support/generator_test_shader.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// The layer number sits above the rest of the key, so layer 1 sorts before layer 2 whatever the
// lower bits hold. A draw key such as opaque_key | 0x1000 therefore falls after the opaque layer's
// own key and before the transparent one.
constexpr u64 opaque_key = u64(1) << sort_key::layer_shift;
constexpr u64 transparent_key = u64(2) << sort_key::layer_shift;

// A device that executes nothing and keeps, for each dispatch, how many contexts it got and
// their entries in the order it would execute them.
class FrameDevice final : public RenderDevice {
public:
    // The entries are copied into the record because the sorted array they come from dies with the
    // dispatch call.
    struct Dispatch {
        u32 contexts;
        std::vector<SortEntry> entries;
    };

    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    // Just the count is kept: 33 visible boxes, which make two batches, leave a single element of
    // value 2 here.
    void dispatch_resource_contexts(u32 count, RenderResourceContext* const*) override {
        resource_dispatches.push_back(count);
    }
    void dispatch(u32 count, RenderContext* const* contexts) override {
        // The entries of all contexts are gathered into one sorted list, so a test can check the
        // execution order across contexts and not just within one.
        PodArray<SortEntry> sorted(default_allocator());
        gather_sort_entries(sorted, count, contexts);
        dispatches.push_back({count, std::vector<SortEntry>(sorted.begin(), sorted.end())});
    }

    // One element per dispatch call. Nothing clears either list, so a test that renders twice
    // finds both frames in them.
    std::vector<Dispatch> dispatches;
    std::vector<u32> resource_dispatches;
};

// A custom object whose box lies at y (the default camera looks along +y) and which records the
// context it was drawn into, with one entry of its key when it has one.
struct Box {
    // The context pointer serves as an identity: boxes with equal pointers were recorded in the
    // same batch.
    struct Drawn {
        RenderContext* context;
        u32 index;
    };
    // The box itself is the object's data, so nothing is allocated here. The scene's boxes keep
    // the ownership, and the box must stay at its address while the world can call back into it.
    static void* create(const CustomCreateParams& params, Allocator&) { return params.user; }
    static void culling_info(void* data, CullingInfo& out) {
        const Box& box = *static_cast<Box*>(data);
        // A unit cube centred on (0, y, 0): y = 10 spans 9.5 to 10.5 along the view direction.
        out = {culling_scene, {-0.5f, box.y - 0.5f, -0.5f}, {0.5f, box.y + 0.5f, 0.5f}, nullptr};
    }
    static void render(void* data, const ObjectRenderParams& params) {
        // The key is read at draw time, so a test may change it after registration. A key of 0
        // records no entry: the box then shows up in drawn but not among the entries of the
        // dispatch.
        Box& box = *static_cast<Box*>(data);
        box.drawn->push_back({params.context, box.index});
        if (box.key)
            params.context->copy_resource(1, 2, box.key, nullptr);
    }

    u32 index;
    f32 y;
    u64 key;
    std::vector<Drawn>* drawn; // render kernels without a job pool run one after another
    CustomRenderObject description;
};

// A world with the "default" viewport: layers "opaque" (clearing) and "transparent" into a
// 320 x 180 "back_buffer".
struct ViewportScene {
    // The template's names are filled in before the viewport is built from it, and the final apply
    // gives the viewport its twin, so a test can render straight after construction.
    ViewportScene() {
        target.width = 320, target.height = 180, target.handle = 0x01000001;
        globals.set(id32("back_buffer"), &target);
        PodArray<Layer> layers(default_allocator());
        for (u64 key : {opaque_key, transparent_key}) {
            Layer layer;
            layer.sort_key = key;
            layer.render_targets[0] = id32("back_buffer");
            // Just the opaque layer clears; a clear in the transparent one would wipe the draws
            // before it, as both write the same target.
            layer.clear_flags = key == opaque_key ? u32(clear_colour) : 0u;
            layers.push_back(layer);
        }
        configs.add(id32("forward"), layers);
        viewport_template.view.layer_config = id32("forward");
        viewport_template.view.output_rt = id32("back_buffer");
        viewport = std::make_unique<Viewport>(viewport_template, default_allocator());
        viewport->register_with(pair.writer);
        pair.apply();
    }

    // A non-zero key rises by one per box, so 33 boxes from 0x1000 end at 0x1020; a zero key stays
    // zero for each of them. The index counts on from earlier calls, and one apply at the end
    // covers the whole group.
    void add_boxes(u32 count, f32 y, u64 key = 0) {
        for (u32 i = 0; i < count; ++i) {
            auto box = std::make_unique<Box>();
            *box = {u32(boxes.size()), y, key ? key + i : 0, &drawn, {}};
            box->description.create = Box::create;
            box->description.culling_info = Box::culling_info;
            box->description.render = Box::render;
            RenderWorld::create_custom_object(pair.writer, box->description, box.get());
            boxes.push_back(std::move(box));
        }
        pair.apply();
    }

    // The link is local to the call, so the returned handle is the caller's one way to name the
    // light afterwards.
    u32 add_light(const LightSettings& settings) {
        ReflectionLink link;
        RenderWorld::register_object(pair.writer, link, [&](Allocator& twins) {
            return make_object<RenderLight>(twins, settings, 0xFFFFFFFFu, 0, 0xFFFFFFFFu);
        });
        pair.apply();
        return link.handle;
    }

    // The default 0xFFFFFFFF means no object; for the camera this makes the world cull with its
    // own default one.
    void render(u32 camera = 0xFFFFFFFFu, u32 environment = 0xFFFFFFFFu) {
        ViewportRenderRequest request;
        request.device = &device;
        request.camera = camera;
        // Read from the link at each call, so overwriting link.handle points the next render at
        // another viewport, or at none.
        request.viewport = viewport->link.handle;
        request.shading_environment = environment;
        request.resource_set = &globals;
        request.layer_configs = &configs;
        request.shader_manager = &shaders;
        pair.world.render(request);
    }

    FrameDevice device;
    RenderTarget target;
    RenderResourceSet globals{default_allocator()};
    LayerConfigs configs{default_allocator()};
    ShaderManager shaders{default_allocator()};
    ViewportTemplate viewport_template{default_allocator()};
    test::RenderWorldPair pair;
    // A pointer, because the viewport can be built only after the constructor body has filled the
    // template.
    std::unique_ptr<Viewport> viewport;
    // Each box has its own allocation: growth of the vector moves the pointers, not the boxes
    // whose addresses were given to the world.
    std::vector<std::unique_ptr<Box>> boxes;
    std::vector<Box::Drawn> drawn;
};

// 33 boxes are one more than a batch holds, so the sort has to merge entries from several contexts
// into one order.
TEST(ViewportRender, LayerStatesComeFirstThenTheDrawsInKeyOrder) {
    ViewportScene scene;
    // Recorded in falling key order, across two render batches.
    scene.add_boxes(33, 10.0f, opaque_key | 0x1000);
    // Box 0 gets the offset 100 and box 32 the offset 68, so recording order is the reverse of key
    // order, and a list left unsorted would fail the checks below.
    for (auto& box : scene.boxes)
        box->key = (opaque_key | 0x1000) + 100 - box->index;
    scene.render();

    ASSERT_EQ(scene.device.dispatches.size(), 1u);
    const FrameDevice::Dispatch& frame = scene.device.dispatches[0];
    // The first context and one per batch of 32.
    EXPECT_EQ(frame.contexts, 3u);
    // One call with two resource contexts, as many as there are batches; a view with nothing
    // visible makes no such call.
    EXPECT_EQ(scene.device.resource_dispatches, std::vector<u32>{2});
    // Two layer states and 33 draws.
    ASSERT_EQ(frame.entries.size(), 2u + 33u);
    EXPECT_EQ(frame.entries[0].key, opaque_key);
    EXPECT_EQ(frame.entries[0].flags, u32(sort_entry_state_block));
    for (u32 i = 1; i < frame.entries.size(); ++i)
        EXPECT_LE(frame.entries[i - 1].key, frame.entries[i].key) << i;
    // The transparent layer holds no draw, yet its state is there, behind the last opaque draw.
    EXPECT_EQ(frame.entries.back().key, transparent_key);

    // 32 objects in one context, the last in another, neither the first context.
    ASSERT_EQ(scene.drawn.size(), 33u);
    // Batches run one after another here, so positions in drawn follow them: 0 to 31 are the first
    // batch and 32 opens the second.
    RenderContext* batch_0 = scene.drawn[0].context;
    RenderContext* batch_1 = scene.drawn[32].context;
    EXPECT_NE(batch_0, batch_1);
    for (u32 i = 0; i < 32; ++i)
        EXPECT_EQ(scene.drawn[i].context, batch_0) << i;
}

// With each box culled there is no batch, so just the first context is dispatched. Its two entries
// are the layer states, which keeps the clearing layer in the frame even when the view is empty.
TEST(ViewportRender, AViewWithNothingVisibleStillOpensItsLayers) {
    ViewportScene scene;
    scene.add_boxes(3, -10.0f); // behind the default camera
    scene.render();
    ASSERT_EQ(scene.device.dispatches.size(), 1u);
    EXPECT_EQ(scene.device.dispatches[0].contexts, 1u);
    EXPECT_EQ(scene.device.dispatches[0].entries.size(), 2u);
    EXPECT_TRUE(scene.device.resource_dispatches.empty());
    EXPECT_TRUE(scene.drawn.empty());
}

TEST(ViewportRender, TheCameraOfTheHandleOrElseTheDefaultOneCulls) {
    ViewportScene scene;
    scene.add_boxes(1, 10.0f);
    // A camera turned half round about z looks along -y, away from the box.
    Matrix4x4 turned = Matrix4x4::identity();
    // Negating both x and y is a half turn, a true rotation; negating y alone would mirror the
    // view.
    turned.m[0][0] = -1.0f, turned.m[1][1] = -1.0f;
    ReflectionLink camera;
    RenderWorld::register_object(scene.pair.writer, camera, [&](Allocator& twins) {
        return make_object<RenderCamera>(twins, CameraProjection{0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1},
                                         turned);
    });
    // The handle can be used for rendering only once the camera's twin exists in the world.
    scene.pair.apply();
    scene.render(camera.handle);
    EXPECT_TRUE(scene.drawn.empty());
    // drawn was empty after the first render and is not cleared, so the single entry must come
    // from this one.
    scene.render();
    EXPECT_EQ(scene.drawn.size(), 1u);
}

TEST(ViewportRender, AViewportThatCannotBeDrawnIsSkippedWithALog) {
    struct Case {
        // Both the text the log must contain and the label of a failing case.
        const char* what;
        u32 layer_config;
        u32 output;
        bool wrong_handle;
    };
    const Case cases[] = {
        {"layer configuration", id32("no_such_layers"), id32("back_buffer"), false},
        {"output target", id32("forward"), id32("no_such_target"), false},
        {"No viewport", id32("forward"), id32("back_buffer"), true},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        scene.viewport_template.view.layer_config = c.layer_config;
        scene.viewport_template.view.output_rt = c.output;
        // The scene's own viewport was built from the unaltered template, so the spoiled values
        // need a second viewport. Its handle is then put into the scene's link, where render()
        // picks it up.
        Viewport other(scene.viewport_template, default_allocator());
        other.register_with(scene.pair.writer);
        scene.pair.apply();
        if (!c.wrong_handle)
            scene.viewport->link.handle = other.link.handle;
        else
            scene.viewport->link.handle = 0x7777;
        // Opened after the set-up, so the text it finds belongs to the render.
        test::LogCapture log;
        scene.render();
        EXPECT_TRUE(scene.device.dispatches.empty()) << c.what;
        EXPECT_TRUE(log.contains(c.what)) << c.what;
    }
}

// A plain white light that passes every reason for rejection as long as end lies above start; the
// tests spoil one field at a time. Fields not set here are zero.
LightSettings omni(f32 start, f32 end) {
    LightSettings s{};
    s.color = {1.0f, 1.0f, 1.0f};
    s.intensity = 1.0f;
    s.falloff_start = start;
    s.falloff_end = end;
    s.falloff_exponent = 1.0f;
    s.type = light_omni;
    return s;
}

TEST(ViewportRender, FrustumLightsTakeTheFiftyWithTheLargestReach) {
    ViewportScene scene;
    ReflectionLink environment;
    // An environment that exports nothing declares the lights alone.
    PodArray<ShaderVariable> no_variables(default_allocator());
    RenderWorld::register_object(scene.pair.writer, environment, [&](Allocator& twins) {
        return make_object<RenderShadingEnvironment>(twins, no_variables, nullptr, 0u, twins);
    });
    // Reaches 1 to 60 (at the camera, so all in view) and one whose end lies below its start.
    for (u32 i = 60; i >= 1; --i)
        scene.add_light(omni(0.5f, f32(i)));
    scene.add_light(omni(7.0f, 5.0f));
    scene.render(0xFFFFFFFFu, environment.handle);

    const PodArray<const RenderLight*>& visible = scene.pair.world.visible_lights();
    // 61 lights were added and one was dropped for ending at 5 with a start of 7. The limit of
    // fifty holds for the constants, not for this list.
    ASSERT_EQ(visible.size(), 60u);
    for (u32 i = 0; i < visible.size(); ++i)
        EXPECT_EQ(visible[i]->settings.falloff_end, f32(60 - i)) << i;

    auto* twin = static_cast<RenderShadingEnvironment*>(
        scene.pair.world.object_for_handle(environment.handle));
    const ShaderConstantSet& set = twin->constants;
    // The environment declares two variables here: the array of light matrices first, then the
    // count, stored as a float.
    const f32* lights = reinterpret_cast<const f32*>(set.variable_data(0));
    const f32* count = reinterpret_cast<const f32*>(set.variable_data(1));
    EXPECT_EQ(*count, 50.0f);
    // Transposed: the falloff start and inverse range are column 2's first two rows.
    for (u32 i : {0u, 49u}) {
        // Each light takes 16 floats, so row 0 and row 1 of column 2 are at offsets 2 and 6. Light
        // 0 reaches 60 and gives 1 / 59.5; light 49, the last one written, reaches 11 and gives 1
        // / 10.5.
        EXPECT_EQ(lights[16 * i + 2], 0.5f) << i;
        EXPECT_FLOAT_EQ(lights[16 * i + 6], 1.0f / (f32(60 - i) - 0.5f)) << i;
    }
}

TEST(FrustumLights, OnlyLightsThatReachTheViewLightIt) {
    FrustumPlane planes[6];
    RenderCamera camera({0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1}, Matrix4x4::identity());
    camera.update_view_projection(320, 180, -1.0f);
    // The planes are taken after update_view_projection, which brings them in line with the
    // projection and the 320 x 180 size.
    std::copy(camera.frustum, camera.frustum + 6, planes);
    auto at = [](f32 x, f32 y, f32 z) {
        Matrix4x4 m = Matrix4x4::identity();
        m.m[3][0] = x, m.m[3][1] = y, m.m[3][2] = z;
        return m;
    };
    LightSettings spot = omni(0.0f, 5.0f);
    spot.type = light_spot;
    spot.spot_angle_start = 0.2f, spot.spot_angle_end = 0.4f;
    // Pointing along -y from behind the camera: the cone never reaches in front.
    Matrix4x4 behind_facing_away = at(0, -10, 0);
    behind_facing_away.m[1][1] = -1.0f, behind_facing_away.m[0][0] = -1.0f;
    // Placed 1000 units behind the camera with a reach of 1, it must still count: neither position
    // nor falloff limits a directional light.
    LightSettings directional = omni(0.0f, 1.0f);
    directional.type = light_directional;
    struct Case {
        const char* what;
        LightSettings settings;
        Matrix4x4 world;
        bool lights;
    };
    // Three copies of the light that passes as "omni in front", each with one change, so each
    // rejection has a single cause.
    LightSettings disabled = omni(0, 5), dark = omni(0, 5), black = omni(0, 5);
    disabled.flags = 2, dark.intensity = 0.0f, black.color = {0, 0, 0};
    // The omni behind sits at y = -10 with reach 5, so its sphere ends at -5, short of the camera
    // at the origin. The light with start 6 and end 5 is rejected although it stands in view.
    const Case cases[] = {
        {"omni in front", omni(0, 5), at(0, 10, 0), true},
        {"omni behind", omni(0, 5), at(0, -10, 0), false},
        {"end below start", omni(6, 5), at(0, 10, 0), false},
        {"no reach", omni(0, 0), at(0, 10, 0), false},
        {"disabled", disabled, at(0, 10, 0), false},
        {"no intensity", dark, at(0, 10, 0), false},
        {"no colour", black, at(0, 10, 0), false},
        {"spot into the view", spot, at(0, 2, 0), true},
        {"spot facing away", spot, behind_facing_away, false},
        {"directional far behind", directional, at(0, -1000, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(light_lights_frustum(c.settings, c.world, planes), c.lights) << c.what;
}

TEST(FrustumLights, RecordsHoldTheLightAndZeroWidthsGiveALargeInverse) {
    Matrix4x4 world = Matrix4x4::identity();
    world.m[3][0] = 1, world.m[3][1] = 2, world.m[3][2] = 3;
    LightSettings spot = omni(1.0f, 3.0f);
    spot.type = light_spot;
    spot.color = {0.5f, 1.0f, 0.25f};
    spot.intensity = 2.0f;
    spot.spot_angle_start = 0.5f, spot.spot_angle_end = 1.0f;
    spot.spot_falloff_exponent = 4.0f;
    Matrix4x4 r = frustum_light(spot, world);
    const f32* f = &r.m[0][0];
    // The settings hold full cone angles and the record works with half of them: 0.5 becomes
    // cos(0.25) and 1.0 becomes cos(0.5).
    f32 cs = std::cos(0.25f), ce = std::cos(0.5f);
    // Row by row: position and a 1 that marks a spot; the light's y axis and the start term;
    // falloff start, 1 / (3 - 1) = 0.5, falloff exponent and the cone's inverse width term; then
    // colour times intensity, 0.5 * 2 = 1 for red, and the spot exponent. As ce is the smaller
    // cosine, the cone term is positive, about 11.95.
    const f32 expected[16] = {1, 2, 3,    1, 0, 1, 0, 1 - cs, 1, 0.5f, 1, 1 - 1 / (ce - cs),
                              1, 2, 0.5f, 4};
    for (u32 i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(f[i], expected[i]) << i;

    // Start equal to end would divide by zero, so the named constant takes the place of the
    // inverse.
    LightSettings point = omni(2.0f, 2.0f);
    r = frustum_light(point, world);
    EXPECT_EQ(r.m[2][1], frustum_light_infinite_inverse);
    // An omni light gets neutral cone values: no spot mark, no cone width, and an exponent of 1
    // although omni() leaves the setting at 0.
    EXPECT_EQ(r.m[0][3], 0.0f);
    EXPECT_EQ(r.m[2][3], 0.0f);
    EXPECT_EQ(r.m[3][3], 1.0f);
    spot.spot_angle_end = spot.spot_angle_start;
    EXPECT_EQ(frustum_light(spot, world).m[2][3], frustum_light_infinite_inverse);
}

// Tiled shading hands the program the lights this viewport saw, largest reach first: the count
// of all of them, and no more elements than the program's arrays hold.
TEST(ViewportRender, TiledShadingWritesTheVisibleLights) {
    ViewportScene scene;
    // The lights go in with rising reach, so largest first cannot come from the order of adding.
    // Red equals the reach and tells them apart later.
    for (u32 i = 1; i <= 3; ++i) {
        LightSettings light = omni(0.5f, f32(i));
        light.color = {f32(i), 0.5f, 0.25f};
        scene.add_light(light);
    }
    // The list of visible lights is filled by a render, so one has to run before the modifier can
    // read it.
    scene.render();
    ASSERT_EQ(scene.pair.world.visible_lights().size(), 3u);

    test::CompiledConfig config(
        R"(g = { modifiers = [ { type = "tiled_deferred_shading" output = "back_buffer" } ] })");
    ResourceGenerators generators(default_allocator());
    generators.load(config.root(), nullptr, nullptr, GeneratorServices{});
    // The cast relies on the configuration above, which gives "g" this one modifier.
    auto& tiled =
        static_cast<TiledDeferredShadingModifier&>(*generators.find(id32("g"))->modifiers[0]);
    RenderContext context(default_allocator());
    test::GeneratorTestShader shader;
    shader.install(tiled.shader, context, &scene.globals);
    ResourceGeneratorParams params(default_allocator());
    params.device = &scene.device;
    params.resource_set = &scene.globals;
    params.world = &scene.pair.world;
    params.contexts.push_back(&context);
    generators.run(id32("g"), 0, params);

    CommandRecord draw;
    // Reading starts from the first record, and the draw must be it.
    context.commands().rewind();
    ASSERT_TRUE(context.commands().next_record(draw));
    ASSERT_EQ(draw.kind, u32(render_command_draw));
    u32 groups[3];
    std::memcpy(groups, draw.payload + offsetof(DrawCommand, group_count), sizeof groups);
    // This fits groups of 16 pixels over the 320 x 180 target: 320 / 16 = 20, while 180 / 16 =
    // 11.25 rounds up to 12.
    EXPECT_EQ(groups[0], 20u);
    EXPECT_EQ(groups[1], 12u);
    using Shader = test::GeneratorTestShader;
    // Elements are 16 bytes apart: the first colour is that of the light with reach 3, and at +16
    // follows reach 2. The count says 3 although just two colours fit.
    EXPECT_EQ(Shader::read<f32>(draw, Shader::n_lights), 3.0f);
    EXPECT_EQ(Shader::read<f32>(draw, Shader::colours), 3.0f);
    EXPECT_EQ(Shader::read<f32>(draw, Shader::colours + 4), 0.5f);
    EXPECT_EQ(Shader::read<f32>(draw, Shader::colours + 16), 2.0f);
    // The arrays hold two: the bytes after them are the "globals" buffer, untouched.
    EXPECT_EQ(Shader::read<f32>(draw, Shader::input_size), 0.0f);
}

} // namespace
} // namespace korvalin

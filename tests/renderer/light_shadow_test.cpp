#include "foundation/memory/memory_globals.h"
#include "renderer/device/render_context.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/world/render_world.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// A shadow caster: a unit box at its centre that records, for every draw, the context, the
// camera's forward axis, the cameras it was culled and detailed with and the "rt_index" of the
// constants it was drawn with.
struct Caster {
    struct Drawn {
        RenderContext* context;
        f32 forward[3];
        f32 rt_index;
        f32 exposure;
        const RenderCamera* culling = nullptr;
        const RenderCamera* lod = nullptr;
    };
    static void* create(const CustomCreateParams& params, Allocator&) { return params.user; }
    static void culling_info(void* data, CullingInfo& out) {
        const f32* c = static_cast<Caster*>(data)->centre;
        out = {culling_shadow_caster,
               {c[0] - 0.5f, c[1] - 0.5f, c[2] - 0.5f},
               {c[0] + 0.5f, c[1] + 0.5f, c[2] + 0.5f},
               nullptr};
    }
    static void render(void* data, const ObjectRenderParams& params) {
        Caster& caster = *static_cast<Caster*>(data);
        Drawn drawn{params.context, {}, -1.0f, -1.0f, params.culling_camera, params.lod_camera};
        EXPECT_EQ(params.culling_camera, params.camera) << "a caster is culled as it is drawn";
        std::memcpy(drawn.forward, params.camera->world_pose.m[1], sizeof drawn.forward);
        if (params.constants) {
            if (const ShaderVariable* v = params.constants->find_variable(id32("rt_index")))
                std::memcpy(&drawn.rt_index, params.constants->data() + v->offset, 4);
            if (const ShaderVariable* v = params.constants->find_variable(id32("exposure")))
                std::memcpy(&drawn.exposure, params.constants->data() + v->offset, 4);
        }
        caster.drawn->push_back(drawn);
    }

    f32 centre[3];
    std::vector<Drawn>* drawn;
    CustomRenderObject description;
};

struct ShadowScene {
    ShadowScene() {
        shaders.pass_index(id32("default"), true);
        pass = shaders.pass_index(id32("shadow_caster"), true);
        depth.handle = 0x01000005;
        params.device = &device;
        params.world = &pair.world;
        params.shader_manager = &shaders;
        params.shader_variables = &run_constants;
        run_constants.add_variable({shader_scalar, 1, id32("exposure"), 0});
        run_constants.rebuild();
        run_constants.set_scalar(id32("exposure"), 2.5f);
    }

    void add_caster(f32 x, f32 y, f32 z) {
        auto caster = std::make_unique<Caster>();
        caster->centre[0] = x, caster->centre[1] = y, caster->centre[2] = z;
        caster->drawn = &drawn;
        caster->description.create = Caster::create;
        caster->description.culling_info = Caster::culling_info;
        caster->description.render = Caster::render;
        RenderWorld::create_custom_object(pair.writer, caster->description, caster.get());
        casters.push_back(std::move(caster));
        pair.apply();
    }

    // A light at the origin pointing along +y (a spot's cone axis), reaching 20 units.
    static LightSettings light(i32 type, f32 angle) {
        LightSettings s{};
        s.color = {1, 1, 1};
        s.falloff_end = 20.0f;
        s.spot_angle_end = angle;
        s.type = type;
        return s;
    }

    void render(const LightSettings& settings, Matrix4x4* matrix) {
        RenderLight light(settings, Matrix4x4::identity());
        const u64 keys[6] = {10, 11, 12, 13, 14, 15};
        const RenderViewportRect rect{0, 0, 1, 1, 0, 1};
        render_light_shadow({}, keys, &depth, light, params, matrix, results, rect,
                            Matrix4x4::identity(), false);
    }

    // The calls that make and give back contexts.
    std::vector<std::string> context_calls() {
        return device.calls_starting({"new_context", "new_resource_context",
                                      "dispatch_resource_contexts", "release_resource_context"});
    }

    // The depth slices the view context binds, in order, and whether each block clears.
    std::vector<u32> depth_slices(u32& clears) {
        std::vector<u32> slices;
        clears = 0;
        CommandRecord record;
        RenderContext& view = *params.contexts[0];
        view.commands().rewind();
        while (view.commands().next_record(record)) {
            if (record.kind == render_command_set_depth_stencil_target) {
                u32 slice;
                std::memcpy(&slice, record.payload + 8, 4);
                slices.push_back(slice);
            }
            clears += record.kind == render_command_clear;
        }
        return slices;
    }

    test::RecordingRenderDevice device;
    ShaderManager shaders{default_allocator()};
    u32 pass = 0;
    test::RenderWorldPair pair;
    RenderTarget depth;
    ShaderConstantSet run_constants{default_allocator()};
    ResourceGeneratorParams params{default_allocator()};
    PodArray<CullResult> results{default_allocator()};
    std::vector<std::unique_ptr<Caster>> casters;
    std::vector<Caster::Drawn> drawn;
};

// A spot light with a cone of 0 binds and clears its target but draws nothing and leaves the
// matrix; with a cone it writes the view's matrix and draws what its cone sees, in a batch
// context of its own with the "shadow_caster" pass and the run's constants.
TEST(LightShadow, ASpotLightDrawsWhatItsConeSees) {
    ShadowScene scene;
    scene.add_caster(0, 10, 0);
    scene.add_caster(0, -10, 0);
    Matrix4x4 matrix{};
    matrix.m[0][0] = 7.0f;
    scene.render(ShadowScene::light(light_spot, 0.0f), &matrix);
    EXPECT_EQ(matrix.m[0][0], 7.0f);
    EXPECT_TRUE(scene.drawn.empty());
    EXPECT_EQ(scene.context_calls(), std::vector<std::string>{"new_context"});
    u32 clears;
    EXPECT_EQ(scene.depth_slices(clears), std::vector<u32>{0});
    EXPECT_EQ(clears, 1u);
    EXPECT_EQ(scene.params.contexts[0]->pass_slot(), scene.pass);

    scene.device.take();
    scene.params.contexts.clear();
    scene.render(ShadowScene::light(light_spot, 1.0f), &matrix);
    ASSERT_EQ(scene.drawn.size(), 1u);
    EXPECT_EQ(scene.drawn[0].forward[1], 1.0f);
    ASSERT_EQ(scene.params.contexts.size(), 2u);
    EXPECT_EQ(scene.drawn[0].context, scene.params.contexts[1]);
    EXPECT_EQ(scene.params.contexts[1]->pass_slot(), scene.pass);
    EXPECT_EQ(
        scene.context_calls(),
        (std::vector<std::string>{"new_context", "new_context", "new_resource_context",
                                  "dispatch_resource_contexts 1", "release_resource_context"}));
    // A point ahead of the light on its axis lands in the middle of the map.
    const f32 p[4] = {0, 10, 0, 1};
    f32 clip[4] = {};
    for (u32 c = 0; c < 4; ++c)
        for (u32 r = 0; r < 4; ++r)
            clip[c] += p[r] * matrix.m[r][c];
    EXPECT_NEAR(clip[0] / clip[3], 0.0f, 1e-5f);
    EXPECT_NEAR(clip[1] / clip[3], 0.0f, 1e-5f);
    EXPECT_GT(clip[2] / clip[3], 0.0f);
    EXPECT_LT(clip[2] / clip[3], 1.0f);
}

// A caster the viewer's frustum leaves out but the light sees is drawn into the map, culled
// against the light's view, its detail chosen from the viewer's camera.
TEST(LightShadow, CastersOutsideTheViewersFrustumAreCulledByTheLightAndDetailedByTheViewer) {
    ShadowScene scene;
    scene.add_caster(0, 10, 0);
    // The viewer stands behind the light and looks away from the caster, along -y.
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[0][0] = -1.0f, pose.m[1][1] = -1.0f;
    pose.m[3][1] = -5.0f;
    RenderCamera viewer(CameraProjection{0.1f, 50.0f, 1.0f, 0, 0, 0, 0, 1}, pose);
    viewer.update_view_projection(1.0f, 1.0f, 1.0f);
    scene.params.camera = &viewer;
    scene.render(ShadowScene::light(light_spot, 1.0f), nullptr);
    ASSERT_EQ(scene.drawn.size(), 1u);
    EXPECT_EQ(scene.drawn[0].forward[1], 1.0f);
    EXPECT_NE(scene.drawn[0].culling, &viewer);
    EXPECT_EQ(scene.drawn[0].lod, &viewer);
}

// Six state blocks on depth slices 0 to 5, the faces looking along the table's axes, each face's
// casters drawn with its index in "rt_index" next to the run's own constants.
TEST(LightShadow, AnOmniLightRendersSixFaces) {
    ShadowScene scene;
    scene.add_caster(0, 0, 0);  // around the light: in every face
    scene.add_caster(5, 0, 0);  // face 0 alone
    scene.add_caster(0, 0, -5); // face 5 alone
    scene.render(ShadowScene::light(light_omni, 0.0f), nullptr);
    u32 clears;
    EXPECT_EQ(scene.depth_slices(clears), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(clears, 6u);
    ASSERT_EQ(scene.drawn.size(), 8u);
    std::vector<f32> indices;
    for (const Caster::Drawn& drawn : scene.drawn)
        indices.push_back(drawn.rt_index);
    EXPECT_EQ(indices, (std::vector<f32>{0, 0, 1, 2, 3, 4, 5, 5}));
    for (const Caster::Drawn& drawn : scene.drawn) {
        const CubeFaceAxes& face = cube_face_axes[u32(drawn.rt_index)];
        EXPECT_EQ(std::vector<f32>(drawn.forward, drawn.forward + 3),
                  std::vector<f32>(face.forward, face.forward + 3));
        EXPECT_EQ(drawn.exposure, 2.5f);
    }
    EXPECT_EQ(scene.params.shader_variables, &scene.run_constants) << "the run's set comes back";
}

// Without visible casters no batch context, resource context or job is made; without the
// "shadow_caster" pass nothing is drawn but the target is still cleared.
TEST(LightShadow, NothingVisibleOrNoCasterPassDrawsNothing) {
    ShadowScene scene;
    scene.add_caster(0, -10, 0);
    scene.render(ShadowScene::light(light_spot, 1.0f), nullptr);
    EXPECT_EQ(scene.context_calls(), std::vector<std::string>{"new_context"});

    ShaderManager bare(default_allocator());
    scene.params.shader_manager = &bare;
    scene.params.contexts.clear();
    scene.device.take();
    scene.add_caster(0, 10, 0);
    scene.render(ShadowScene::light(light_spot, 1.0f), nullptr);
    EXPECT_TRUE(scene.drawn.empty());
    EXPECT_EQ(scene.context_calls(), std::vector<std::string>{"new_context"});
    u32 clears;
    scene.depth_slices(clears);
    EXPECT_EQ(clears, 1u);
}

// 33 visible casters make two batches, each with its own render and resource context.
TEST(LightShadow, CastersAreDrawnInBatchesOfAtLeast32) {
    ShadowScene scene;
    for (u32 i = 0; i < 33; ++i)
        scene.add_caster(0, 10, 0);
    scene.render(ShadowScene::light(light_spot, 1.0f), nullptr);
    ASSERT_EQ(scene.drawn.size(), 33u);
    ASSERT_EQ(scene.params.contexts.size(), 3u);
    for (u32 i = 0; i < 33; ++i)
        EXPECT_EQ(scene.drawn[i].context, scene.params.contexts[i < 32 ? 1 : 2]) << i;
    EXPECT_EQ(scene.context_calls(),
              (std::vector<std::string>{"new_context", "new_context", "new_resource_context",
                                        "new_context", "new_resource_context",
                                        "dispatch_resource_contexts 2", "release_resource_context",
                                        "release_resource_context"}));
}

// A particle world with one shadow-casting effect before a shadow camera at the origin, which
// notes each draw and whether it was in shadow-casters-only mode.
class ShadowEffects final : public RenderParticleWorld {
public:
    explicit ShadowEffects(std::vector<bool>* shadow_draws) : shadow_draws_(shadow_draws) {
        const f32 min[3] = {-0.5f, 9.5f, -0.5f}, max[3] = {0.5f, 10.5f, 0.5f};
        record_ =
            make_cull_entry(Matrix4x4::identity(), min, max, render_type_particle_effect, 0, false);
        record_.flags |= cull_entry_active;
    }
    void set_render_world(RenderWorld*) override {}
    ParticleLinkSlot* resolve_slot(u32, u8*) override { return nullptr; }
    void handle_message(u32, const u8*, RenderResourceContext*) override {}
    void update(f32, RenderResourceContext*) override {}
    void object_destroyed(u32, RenderResourceContext*) override {}
    ParticleCullables cullables() const override { return {nullptr, 0}; }
    ParticleCullables shadow_cullables() const override { return {&record_, 1}; }
    ParticleCullables light_cullables() const override { return {nullptr, 0}; }
    const RenderLight* lights() const override { return nullptr; }
    ParticleEffectInstance* const* instances() const override { return &instance_; }
    void render(ParticleEffectInstance&, RenderContext&, const RenderCamera&, const RenderCamera&,
                const ParticleDrawArguments&, u64, bool shadow) override {
        shadow_draws_->push_back(shadow);
    }

private:
    std::vector<bool>* shadow_draws_;
    CullEntry record_;
    // Never read: the fake's render takes any instance.
    ParticleEffectInstance* instance_ = reinterpret_cast<ParticleEffectInstance*>(&record_);
};

// Asked for, the particle world's shadow-casting effects join the casters and draw in their
// shadow-casters-only mode; not asked for, they are left out.
TEST(LightShadow, ParticleShadowsJoinTheCastersWhenAskedFor) {
    ShadowScene scene;
    std::vector<bool> shadow_draws;
    ReflectionLink link;
    RenderWorld::register_object(scene.pair.writer, link, [&](Allocator& twins) {
        return make_object<ShadowEffects>(twins, &shadow_draws);
    });
    scene.pair.apply();
    ASSERT_NE(scene.pair.world.particle_world(), nullptr);
    RenderCamera camera(CameraProjection{0.1f, 20.0f, 1.0f, 0, 0, 0, 0, 1}, Matrix4x4::identity());
    camera.update_view_projection(1.0f, 1.0f, 1.0f);
    RenderContext view(default_allocator());
    for (bool particles : {false, true})
        render_shadow_casters(view, 0, camera, camera, scene.params, particles, scene.results,
                              nullptr, nullptr);
    EXPECT_EQ(shadow_draws, std::vector<bool>{true});
    // One batch, for the effect alone.
    EXPECT_EQ(scene.params.contexts.size(), 1u);
}

} // namespace
} // namespace korvalin

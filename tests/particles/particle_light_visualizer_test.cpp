/*
 * Tests how particles become lights, from the single steps up to a drawn frame. LightKit places
 * particles in one effect instance and add_lights turns them into entries of a ParticleLightList,
 * whose settings and poses are compared directly. The basis built from a direction and the growth
 * of the list are tested by themselves. LitFrame joins a particle world, its render side and a
 * viewport: effects are created, frame advances them, and draw renders what is in view, so frames
 * have to run before a draw. Poses keep their axes in rows 0 to 2 and their position in row 3.
 */
#include "particles/particle_light_visualizer.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "particles/render_particle_world_impl.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tests/support/particle_instance_kit.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Gives one matrix row as a vector, so that a single EXPECT_EQ compares four floats and prints
// them on failure.
std::vector<f32> row(const Matrix4x4& m, u32 r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2], m.m[r][3]};
}

// An effect instance with its visualizers and the list its lights go to.
struct LightKit : test::ParticleInstanceKit {
    explicit LightKit(const std::string& text) : ParticleInstanceKit(text), lights(allocator) {}
    ~LightKit() { lights.clear(); }
    ParticleLightList lights;
};

// Without COLOR and TEXCOORD7 a light is white, of intensity 1, with the record's shape; with
// them the colour is intensity x rgb and the falloff grows by the two values. Without TANGENT the
// light keeps the identity axes; its place is the particle's. No particles, no light.
TEST(ParticleLightVisualizer, LightsTakeTheRecordsShapeAndEachParticlesOutputs) {
    const std::string head = "effect duration=4\ncomponent capacity=4\nchannel pos 16\n"
                             "light type=1 flags=1 falloff=1,5,2 spot=0.2,0.6\n"
                             "element POSITION 2\n";
    LightKit plain(head + "render write_vector pos POSITION\n");
    ASSERT_NE(plain.instance, nullptr);
    ASSERT_EQ(plain.instance->lights.size(), 1u);
    EXPECT_TRUE(plain.instance->add_lights(plain.lights));
    EXPECT_EQ(plain.lights.size(), 0u);

    // The outer list has one entry per channel and the inner lists one per particle: here two
    // positions for the single channel pos. The shaded effect further down gets one position and
    // one direction instead.
    plain.place({{{1, 2, 3}, {4, 5, 6}}}, 2);
    EXPECT_TRUE(plain.instance->add_lights(plain.lights));
    ASSERT_EQ(plain.lights.size(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        const RenderLight& light = plain.lights[i];
        const LightSettings& s = light.settings;
        EXPECT_EQ((std::vector<f32>{s.color.x, s.color.y, s.color.z, s.intensity}),
                  (std::vector<f32>{1, 1, 1, 1}));
        EXPECT_EQ((std::vector<f32>{s.falloff_start, s.falloff_end, s.falloff_exponent,
                                    s.spot_angle_start, s.spot_angle_end,
                                    s.spot_falloff_exponent}),
                  (std::vector<f32>{1, 5, 2, 0.2f, 0.6f, 2}));
        EXPECT_EQ(s.flags, 1u);
        EXPECT_EQ(s.type, light_spot);
        EXPECT_EQ(s.material, 0u);
        EXPECT_EQ(light.type_id, render_object_type_ids[render_type_light]);
        EXPECT_EQ(row(light.pose, 0), (std::vector<f32>{1, 0, 0, 0}));
        EXPECT_EQ(row(light.pose, 2), (std::vector<f32>{0, 0, 1, 0}));
        // Particle 0 was placed at 1, 2, 3 and particle 1 at 4, 5, 6, which is 3 * i more in each
        // coordinate. This also pins the order of the lights to that of the particles.
        f32 base = f32(3 * i);
        EXPECT_EQ(row(light.pose, 3), (std::vector<f32>{base + 1, base + 2, base + 3, 1}));
    }

    // COLOR {intensity 2, 0.5, 0.25, 1}, TEXCOORD7 (0.5, 3), a direction along z.
    LightKit shaded(head + "channel dir 16\nelement COLOR 3\nelement TEXCOORD 1 index=7\n"
                           "element TANGENT 2\n"
                           "render write_vector pos POSITION\n"
                           "render write_constant_at 2.0 COLOR 0\n"
                           "render write_constant_at 0.5 COLOR 1\n"
                           "render write_constant_at 0.25 COLOR 2\n"
                           "render write_constant_at 1.0 COLOR 3\n"
                           "render write_constant_at 0.5 TEXCOORD7 0\n"
                           "render write_constant_at 3.0 TEXCOORD7 1\n"
                           "render write_vector dir TANGENT\n");
    shaded.place({{{7, 8, 9}}, {{0, 0, 1}}}, 1);
    EXPECT_TRUE(shaded.instance->add_lights(shaded.lights));
    ASSERT_EQ(shaded.lights.size(), 1u);
    const RenderLight& light = shaded.lights[0];
    // The intensity is folded into the colour: 2 x (0.5, 0.25, 1) gives (1, 0.5, 2). The light's
    // own intensity stays 1, otherwise the factor would count twice.
    EXPECT_EQ((std::vector<f32>{light.settings.color.x, light.settings.color.y,
                                light.settings.color.z, light.settings.intensity}),
              (std::vector<f32>{1, 0.5f, 2, 1}));
    // The two TEXCOORD7 values are added to the record's falloff: 1 + 0.5 = 1.5 and 5 + 3 = 8.
    EXPECT_EQ(light.settings.falloff_start, 1.5f);
    EXPECT_EQ(light.settings.falloff_end, 8.0f);
    EXPECT_EQ(row(light.pose, 0), (std::vector<f32>{-1, 0, 0, 0}));
    EXPECT_EQ(row(light.pose, 1), (std::vector<f32>{0, 0, 1, 0}));
    EXPECT_EQ(row(light.pose, 2), (std::vector<f32>{0, 1, 0, 0}));
    EXPECT_EQ(row(light.pose, 3), (std::vector<f32>{7, 8, 9, 1}));
}

// The direction d goes into row 1 unchanged, and rows 0 and 2 are built around it. Without a
// binormal the length of d carries over into x: for d = (0, 2, 0), z is the unit vector (-1, 0, 0)
// and d x z is (0, 0, 2). A direction that is too short gives zero axes and not the identity, so
// such a matrix cannot be inverted.
TEST(ParticleLightVisualizer, BasisFromDirection) {
    const Vector3 x_axis{1, 0, 0};
    const struct {
        Vector3 d;
        const Vector3* b;
        std::vector<f32> x, z;
    } cases[] = {
        {{0, 0, 1}, nullptr, {-1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, nullptr, {0, 0, 1}, {0, 1, 0}},
        // Not normalized: z is, x is d x z.
        {{0, 2, 0}, nullptr, {0, 0, 2}, {-1, 0, 0}},
        // With a binormal, x is it and z = b x d.
        {{0, 1, 0}, &x_axis, {1, 0, 0}, {0, 0, 1}},
        // Too short to have a side: z and x are zero.
        {{0, 0.00001f, 0}, nullptr, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d.x << " " << c.d.y << " " << c.d.z);
        Matrix4x4 m = basis_from_direction(c.d, c.b);
        std::vector<f32> x = row(m, 0), z = row(m, 2);
        for (f32& v : x)
            v += 0.0f; // -0 reads as 0
        for (f32& v : z)
            v += 0.0f;
        EXPECT_EQ(std::vector<f32>(x.begin(), x.begin() + 3), c.x);
        EXPECT_EQ(row(m, 1), (std::vector<f32>{c.d.x, c.d.y, c.d.z, 0}));
        EXPECT_EQ(std::vector<f32>(z.begin(), z.begin() + 3), c.z);
        EXPECT_EQ(row(m, 3), (std::vector<f32>{0, 0, 0, 1}));
    }
}

// The list makes its lights again when it grows; what it held stays.
TEST(ParticleLightVisualizer, TheLightListKeepsItsLightsAsItGrows) {
    // Declared outside the block so that it outlives the list, whose destructor has to run before
    // the live blocks are counted.
    test::TestAllocator allocator;
    {
        ParticleLightList list(allocator);
        LightSettings settings{};
        // Each light carries its index in both the settings and the pose, so one that is lost,
        // swapped or only partly copied during growth shows up at its own index.
        for (u32 i = 0; i < 40; ++i) {
            settings.falloff_end = f32(i);
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[3][0] = f32(i);
            ASSERT_TRUE(list.add(settings, pose));
        }
        ASSERT_EQ(list.size(), 40u);
        for (u32 i = 0; i < 40; ++i) {
            EXPECT_EQ(list[i].settings.falloff_end, f32(i));
            EXPECT_EQ(list[i].pose.m[3][0], f32(i));
        }
        list.clear();
        EXPECT_EQ(list.size(), 0u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// Answers lookups with nothing found: a null mesh and 0xFFFFFFFF as the handle. That is enough
// here, because the effects drawn through LitFrame have a light visualizer or none, and no mesh
// visualizer.
struct NoUnits final : ParticleUnitAccess {
    const MeshData* find_mesh(const void*, u32) const override { return nullptr; }
    u32 render_handle(u64) const override { return 0xFFFFFFFFu; }
};

// A World's particle world and its render side with a viewport through the default camera
// (at the origin, looking along +y) into a 320 x 180 target.
struct LitFrame {
    // Members are initialized in the order of their declarations below. jobs must stay ahead of
    // render, which takes the address of its pool, and device ahead of resources_context, which it
    // creates.
    LitFrame() : jobs(2), render(true, &jobs.jobs), resources_context(device.new_resource_context()) {
        resources.manager().add_type(IdHash64("particles").id)->load =
            load_particle_effect_resource;
        world = make_particle_world(default_allocator(), &resources.manager(), jobs.jobs,
                                    &render.writer);
        world->set_unit_access(&units);
        RenderWorld::register_object(render.writer, world->reflection, [&](Allocator& twins) {
            return make_render_particle_world(twins, *world);
        });
        target.width = 320, target.height = 180, target.handle = 0x01000001;
        // The hashed names tie the setup together and have to agree: the layer and the viewport
        // both refer to back_buffer, which the globals map to target, and the viewport template
        // picks its layers by the name forward. The template is filled in before the viewport is
        // made from it.
        globals.set(IdHash32("back_buffer").id, &target);
        PodArray<Layer> layers(default_allocator());
        Layer layer;
        layer.sort_key = u64(1) << sort_key::layer_shift;
        layer.render_targets[0] = IdHash32("back_buffer").id;
        layers.push_back(layer);
        configs.add(IdHash32("forward").id, layers);
        viewport_template.view.layer_config = IdHash32("forward").id;
        viewport_template.view.output_rt = IdHash32("back_buffer").id;
        viewport = std::make_unique<Viewport>(viewport_template, default_allocator());
        viewport->register_with(render.writer);
        // A frame of zero length: it applies what was registered above on the render side without
        // advancing time.
        frame(0.0f);
    }
    // The order matters. The handle is read out of world, so the destruction is written before
    // world is deleted. The frame then applies it on the render side, and the context is
    // dispatched before it is released.
    ~LitFrame() {
        RenderWorld::destroy_object(render.writer, world->reflection.handle);
        delete_object(default_allocator(), world);
        frame(0.0f);
        device.dispatch_resource_contexts(1, &resources_context);
        device.release_resource_context(resources_context);
    }
    void frame(f32 dt) { render.apply(resources_context, dt); }
    // Puts the effect y units along the camera's view axis: positive values are in front of the
    // camera, negative ones behind it.
    u32 create(const char* name, f32 y) {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][1] = y;
        return world->create(IdHash64(name).id, pose);
    }
    void draw() {
        ViewportRenderRequest request;
        request.device = &device;
        request.camera = 0xFFFFFFFFu;
        request.viewport = viewport->link.handle;
        request.shading_environment = 0xFFFFFFFFu;
        request.resource_set = &globals;
        request.layer_configs = &configs;
        request.shader_manager = &shaders;
        render.world.render(request);
    }
    // The cast relies on the factory registered in the constructor, which makes the render side
    // through make_render_particle_world. The dereference needs that side to exist already.
    RenderParticleWorldImpl& side() {
        return *static_cast<RenderParticleWorldImpl*>(render.world.particle_world());
    }

    test::MemoryResources resources;
    test::JobPool jobs;
    test::RenderWorldPair render;
    test::RecordingRenderDevice device;
    RenderResourceContext* resources_context;
    NoUnits units;
    ParticleWorld* world = nullptr;
    RenderTarget target;
    RenderResourceSet globals{default_allocator()};
    LayerConfigs configs{default_allocator()};
    ShaderManager shaders{default_allocator()};
    ViewportTemplate viewport_template{default_allocator()};
    std::unique_ptr<Viewport> viewport;
};

// Four sparks burst out at 0.1 s within a unit of the effect's origin and light 3 units around.
const char* const glowing_sparks = R"(
effect duration=5
component capacity=4 position=pos
channel pos 16
spawn box_position pos -1 -1 -1 1 1 1
update emit_bursts 0.1:4 0
light type=0 falloff=0.5,3,1
element POSITION 2
render write_vector pos POSITION
)";

// Sparks in front of the camera light the frame: their lights reach the frame's light list
// through the particle world's light records; the sparks behind the camera are culled, and an
// effect without light visualizers adds none.
TEST(ParticleLightVisualizer, ParticleLightsInViewJoinTheFramesLights) {
    LitFrame lit;
    lit.resources.add("particles", "fx/sparks", data_writer::write_particle_effect(glowing_sparks));
    lit.resources.add("particles", "fx/dark",
                      data_writer::write_particle_effect(
                          "effect duration=5\ncomponent capacity=4 position=pos\nchannel pos 16\n"
                          "spawn box_position pos -1 -1 -1 1 1 1\nupdate emit_bursts 0.1:4 0\n"));
    lit.create("fx/sparks", 10.0f);
    lit.create("fx/sparks", -50.0f);
    lit.create("fx/dark", 10.0f);
    lit.frame(0.2f); // the burst
    lit.frame(0.2f); // drawn from the update after it

    ParticleCullables records = lit.side().light_cullables();
    // Two spark effects of four particles each give 8 records. The effect behind the camera is
    // counted too, since these records are the input to culling, and fx/dark adds none.
    ASSERT_EQ(records.count, 8u);
    for (u32 i = 0; i < records.count; ++i) {
        const CullEntry& record = records.records[i];
        // The id is the index of the light in lights(), while the type is that of the particle
        // world and not of a light. A record that survives culling can so be led back to its
        // light. The record's box reaches falloff_end, here 3, to either side along x.
        EXPECT_EQ(record.id, i);
        EXPECT_EQ(record.type_id, render_object_type_ids[render_type_particle_world]);
        EXPECT_EQ(record.flags, 1u);
        const RenderLight& light = lit.side().lights()[i];
        EXPECT_EQ(record.world.m[3][1], light.pose.m[3][1]);
        EXPECT_EQ((std::vector<f32>{record.local_min[0], record.local_max[0]}),
                  (std::vector<f32>{-3, 3}));
    }
    for (const CullEntry& record : std::vector<CullEntry>(
             lit.side().cullables().records,
             lit.side().cullables().records + lit.side().cullables().count))
        EXPECT_EQ(record.id >> 30, 0u); // the job's bits are cleared again

    lit.draw();
    const PodArray<const RenderLight*>& visible = lit.render.world.visible_lights();
    ASSERT_EQ(visible.size(), 4u);
    for (const RenderLight* light : visible) {
        // Sparks spawn within 1 unit of their effect at y = 10, so the four that remain lie
        // between 9 and 11. The other four, around y = -50, are gone.
        EXPECT_GE(light->pose.m[3][1], 9.0f);
        EXPECT_LE(light->pose.m[3][1], 11.0f);
        EXPECT_EQ(light->settings.falloff_end, 3.0f);
    }
}

} // namespace
} // namespace korvalin

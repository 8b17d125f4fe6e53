#include "renderer/twins/cullable_objects.h"
#include "renderer/twins/render_light.h"

#include "foundation/memory/memory_globals.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

constexpr f32 half_pi = 1.5707963f;

LightSettings light_of(i32 type, f32 range, f32 angle) {
    return {{1, 1, 1}, 1, 0, range, 2, 0, angle, 2, 0, type, 0};
}

// A spot of range 10 and a right-angled cone: its local box spans sin(pi/4) x 10 to the sides,
// while its world box is taken around the cone's end with tan(pi/4) x 10.
TEST(RenderLight, ASpotsLocalBoxUsesTheSineAndItsWorldBoxTheTangent) {
    LightSettings spot = light_of(light_spot, 10, half_pi);
    f32 min[3], max[3];
    ASSERT_TRUE(light_local_bounds(spot, min, max));
    const f32 side = 7.0710678f;
    const f32 expected_min[3] = {-side, 0, -side}, expected_max[3] = {side, 10, side};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_NEAR(min[i], expected_min[i], 1e-4f) << i;
        EXPECT_NEAR(max[i], expected_max[i], 1e-4f) << i;
    }

    // Placed at (1, 2, 3) and turned so that its +y axis points along +x.
    Matrix4x4 pose{};
    pose.m[0][1] = -1, pose.m[1][0] = 1, pose.m[2][2] = 1, pose.m[3][3] = 1;
    pose.m[3][0] = 1, pose.m[3][1] = 2, pose.m[3][2] = 3;
    RenderLight placed(spot, pose);
    EXPECT_EQ(placed.node, RenderLight::no_node);
    Vector3 low, high;
    light_world_bounds(placed, low, high);
    // From the apex to the tip at x = 11, 10 to either side of the tip across the axis.
    EXPECT_NEAR(low.x, 1, 1e-4f);
    EXPECT_NEAR(high.x, 11, 1e-4f);
    EXPECT_NEAR(low.y, -8, 1e-4f);
    EXPECT_NEAR(high.y, 12, 1e-4f);
    EXPECT_NEAR(low.z, -7, 1e-4f);
    EXPECT_NEAR(high.z, 13, 1e-4f);

    // Every other type is the cube of its range around its position.
    for (i32 type : {i32(light_omni), i32(light_directional)}) {
        RenderLight other(light_of(type, 4, half_pi), pose);
        light_world_bounds(other, low, high);
        EXPECT_EQ(low.x, -3.0f);
        EXPECT_EQ(high.z, 7.0f);
    }
    // A directional light has no local box: the bounds are left as they were.
    min[0] = 42;
    EXPECT_FALSE(light_local_bounds(light_of(light_directional, 4, half_pi), min, max));
    EXPECT_EQ(min[0], 42.0f);
}

struct NoObjects final : RenderObjectResolver {
    RenderObject* object_for_handle(u32 handle) override {
        return handle == 7 ? known : nullptr;
    }
    u32 slot_for_handle(u32) override { return 0; }
    RenderObject* known = nullptr;
};

struct SettingsMessage {
    u32 head[2];
    LightSettings settings;
};

// Only a change of what shapes a light's box moves its bounds in the light set: the range of an
// omni light, the range or cone of a spot, nothing of a directional light. The settings are
// taken whatever changed.
TEST(RenderLight, SettingsRefreshTheBoundsOnlyWhenTheBoxChanges) {
    struct Case {
        const char* what;
        LightSettings before;
        void (*change)(LightSettings&);
        bool refreshed;
    } cases[] = {
        {"omni colour", light_of(light_omni, 8, 1), [](LightSettings& s) { s.color = {1, 0, 0}; },
         false},
        {"omni intensity", light_of(light_omni, 8, 1), [](LightSettings& s) { s.intensity = 3; },
         false},
        {"omni range", light_of(light_omni, 8, 1), [](LightSettings& s) { s.falloff_end = 2; },
         true},
        {"omni cone", light_of(light_omni, 8, 1), [](LightSettings& s) { s.spot_angle_end = 2; },
         false},
        {"spot range", light_of(light_spot, 8, 1), [](LightSettings& s) { s.falloff_end = 2; },
         true},
        {"spot cone", light_of(light_spot, 8, 1), [](LightSettings& s) { s.spot_angle_end = 2; },
         true},
        {"spot start angle", light_of(light_spot, 8, 1),
         [](LightSettings& s) { s.spot_angle_start = 0.5f; }, false},
        {"omni to spot alone", light_of(light_omni, 8, 1),
         [](LightSettings& s) { s.type = light_spot; }, false},
        {"directional range", light_of(light_directional, 8, 1),
         [](LightSettings& s) { s.falloff_end = 2; }, false},
    };
    NoObjects resolver;
    for (const Case& c : cases) {
        CullableObjects set(default_allocator());
        const f32 marked[3] = {-99, -99, -99};
        RenderLight light(c.before, Matrix4x4::identity());
        set.add(make_cull_entry(Matrix4x4::identity(), marked, marked, render_type_light, 0, false),
                {0, CullableObjects::no_scene_graph});
        SettingsMessage message{{0, 0}, c.before};
        c.change(message.settings);
        light.apply_message(set, 0, 0, &message, resolver);
        EXPECT_EQ(set.entry(0).local_min[0] != -99.0f, c.refreshed) << c.what;
        EXPECT_EQ(std::memcmp(&light.settings, &message.settings, sizeof(LightSettings)), 0)
            << c.what;
    }
}

// The material's handle becomes its twin at creation and with every kind-1 message; -1 or a
// handle the render world does not know leaves the light without one.
TEST(RenderLight, TheMaterialHandleResolvesToItsTwinOrToNone) {
    NoObjects resolver;
    RenderLight material_twin(light_of(light_omni, 1, 1), Matrix4x4::identity());
    resolver.known = &material_twin;
    CullableObjects set(default_allocator());
    RenderLight light(light_of(light_omni, 8, 1), 0xFFFFFFFFu, 0, 7);
    light.resolve_material(resolver);
    EXPECT_EQ(light.material, &material_twin);
    struct {
        u32 head[2];
        u32 handle;
    } message{{0, 0}, 0xFFFFFFFFu};
    light.apply_message(set, 0, 1, &message, resolver);
    EXPECT_EQ(light.material, nullptr);
    message.handle = 7;
    light.apply_message(set, 0, 1, &message, resolver);
    EXPECT_EQ(light.material, &material_twin);
    message.handle = 8;
    light.apply_message(set, 0, 1, &message, resolver);
    EXPECT_EQ(light.material, nullptr);
    EXPECT_EQ(light.material_handle, 8u);
}

} // namespace
} // namespace korvalin

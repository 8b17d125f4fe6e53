/*
 * Works out the box a light reaches, in its own space or in the world, and applies settings and
 * material messages to the light. The local box goes to the light set only when a message changes
 * the values it is built from, while the world box is computed afresh from world() at each call.
 * In the matrix, row 3 is the position and row 1 the direction a spot light points.
 */
#include "renderer/twins/render_light.h"

#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/cullable_objects.h"
#include "renderer/twins/render_scene_graph.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

bool light_local_bounds(const LightSettings& settings, f32 min[3], f32 max[3]) {
    f32 e = settings.falloff_end;
    if (settings.type == light_omni) {
        for (u32 i = 0; i < 3; ++i) {
            min[i] = -e;
            max[i] = e;
        }
        return true;
    }
    if (settings.type == light_spot) {
        // For an angle of 60 degrees and a range of 10, s is 0.5 * 10 = 5: x and z run from -5 to
        // 5, y from 0 to 10.
        f32 s = std::sin(settings.spot_angle_end * 0.5f) * e;
        min[0] = -s, min[1] = 0.0f, min[2] = -s;
        max[0] = s, max[1] = e, max[2] = s;
        return true;
    }
    return false;
}

void light_world_bounds(const RenderLight& light, Vector3& min, Vector3& max) {
    Matrix4x4 m = light.world();
    const f32 p[3] = {m.m[3][0], m.m[3][1], m.m[3][2]};
    const f32 e = light.settings.falloff_end;
    f32 low[3], high[3];
    if (light.settings.type == light_spot) {
        // Must have unit length, or the root below gets a wrong or negative value.
        const f32* d = m.m[1];
        f32 r = std::tan(light.settings.spot_angle_end * 0.5f) * e;
        for (u32 i = 0; i < 3; ++i) {
            f32 tip = p[i] + d[i] * e;
            // The cone's end is a disc across d: it reaches r times the sine of d's angle to
            // this axis along it.
            f32 k = r * std::sqrt(1.0f - d[i] * d[i]);
            // Taking p in as well keeps the apex in the box. Pointing along +y from the origin,
            // with 90 degrees and range 10, x runs from -10 to 10 and y from 0 to 10, as k is 0
            // along y.
            low[i] = std::min(p[i], tip - k);
            high[i] = std::max(p[i], tip + k);
        }
    } else {
        for (u32 i = 0; i < 3; ++i)
            low[i] = p[i] - e, high[i] = p[i] + e;
    }
    min = {low[0], low[1], low[2]};
    max = {high[0], high[1], high[2]};
}

Matrix4x4 RenderLight::world() const {
    // A light without a graph, or with a node beyond its count, falls back to its pose.
    if (node != no_node && graph && node < graph->node_count())
        return graph->world(node);
    return pose;
}

void RenderLight::resolve_material(RenderObjectResolver& resolver) {
    material =
        material_handle == 0xFFFFFFFFu ? nullptr : resolver.object_for_handle(material_handle);
}

void RenderLight::apply_message(CullableObjects& light_set, u32 slot, u32 kind, const void* payload,
                                RenderObjectResolver& resolver) {
    const auto* bytes = static_cast<const u8*>(payload);
    if (kind == light_set_settings) {
        const LightSettings next = reflection_body<LightSettings>(bytes);
        // Compared with the old settings, so these must be replaced only after the bounds are
        // dealt with.
        bool changed =
            (next.type == light_omni && next.falloff_end != settings.falloff_end) ||
            (next.type == light_spot && (next.falloff_end != settings.falloff_end ||
                                         next.spot_angle_end != settings.spot_angle_end));
        f32 min[3], max[3];
        if (changed && light_set.contains(slot) && light_local_bounds(next, min, max))
            light_set.set_local_bounds(slot, min, max);
        settings = next;
    } else if (kind == light_set_material) {
        material_handle = reflection_body<LightSetMaterial>(bytes).material;
        resolve_material(resolver);
    }
}

} // namespace korvalin

/*
 * Turns light settings into the local box a light is culled by, and keeps that box current as
 * messages change the light. A settings message compares the incoming values with the stored ones,
 * updates the culling set if needed and then stores them; a material message only swaps the handle
 * and its resolved pointer.
 */
#include "renderer/render_light.h"

#include "renderer/cullable_objects.h"

#include <cmath>
#include <cstring>

namespace korvalin {

// A spot light points along +y from its origin. With falloff_end 10 and a full angle of 60 degrees
// (in radians), s is sin(30°) * 10 = 5, so the box runs from (-5, 0, -5) to (5, 10, 5). Other
// types return false and leave min and max unwritten.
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
        f32 s = std::sin(settings.spot_angle_end * 0.5f) * e;
        min[0] = -s, min[1] = 0.0f, min[2] = -s;
        max[0] = s, max[1] = e, max[2] = s;
        return true;
    }
    return false;
}

void RenderLight::apply_message(CullableObjects& light_set, u32 slot, u32 kind, const void* payload,
                                RenderObjectResolver& resolver) {
    const u8* data = static_cast<const u8*>(payload) + 8;
    if (kind == 0) {
        LightSettings next;
        std::memcpy(&next, data, sizeof(next));
        bool changed =
            (next.type == light_omni && next.falloff_end != settings.falloff_end) ||
            (next.type == light_spot && (next.falloff_end != settings.falloff_end ||
                                         next.spot_angle_end != settings.spot_angle_end));
        f32 min[3], max[3];
        if (changed && light_set.contains(slot) && light_local_bounds(next, min, max))
            light_set.set_local_bounds(slot, min, max);
        // Stored last, because the comparison above needs the previous values.
        settings = next;
    } else if (kind == 1) {
        std::memcpy(&material_handle, data, sizeof(material_handle));
        // The all-ones handle means no material and is never passed to the resolver.
        material =
            material_handle == 0xFFFFFFFFu ? nullptr : resolver.object_for_handle(material_handle);
    }
}

} // namespace korvalin

/*
 * Changes and reads a light's settings by hashed property name and forwards them to the render
 * twin. Each setter stores into the game-side copy first and posts afterwards, so that copy stays
 * current even while there is no twin to tell. A settings post carries the whole record and a
 * material post only a handle; both are skipped until link has a handle and a stream.
 */
#include "render_objects/light.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"

namespace korvalin {

namespace {

// The float settings a property name reaches; null for names that are not plain floats.
f32* float_setting(LightSettings& settings, u32 property) {
    // The names are hashed once, on the first call, and the results are kept for later calls.
    static const u32 intensity = IdHash32("intensity").id;
    static const u32 falloff_start = IdHash32("falloff_start").id;
    static const u32 falloff_end = IdHash32("falloff_end").id;
    static const u32 falloff_exponent = IdHash32("falloff_exponent").id;
    static const u32 spot_angle_start = IdHash32("spot_angle_start").id;
    static const u32 spot_angle_end = IdHash32("spot_angle_end").id;
    if (property == intensity)
        return &settings.intensity;
    if (property == falloff_start)
        return &settings.falloff_start;
    if (property == falloff_end)
        return &settings.falloff_end;
    if (property == falloff_exponent)
        return &settings.falloff_exponent;
    if (property == spot_angle_start)
        return &settings.spot_angle_start;
    if (property == spot_angle_end)
        return &settings.spot_angle_end;
    return nullptr;
}

// 0, 1, 2 for "x", "y", "z"; -1 otherwise.
i32 color_component(u32 component) {
    static const u32 names[3] = {IdHash32("x").id, IdHash32("y").id, IdHash32("z").id};
    for (i32 i = 0; i < 3; ++i)
        if (component == names[i])
            return i;
    return -1;
}

const u32 color_name = IdHash32("color").id;
const u32 enabled_name = IdHash32("enabled").id;
// Kept out of float_setting, which set_property also uses: get_property tests this name itself,
// and that is what makes the exponent readable but not writable by name.
const u32 spot_falloff_exponent_name = IdHash32("spot_falloff_exponent").id;

} // namespace

void Light::set_property(u32 property, u32 component, f32 value) {
    if (property == color_name) {
        i32 i = color_component(component);
        // Indexing from x relies on x, y and z lying next to each other as floats: "z" gives 2 and
        // so writes color.z. An unknown component stores nothing, though the settings are still
        // posted.
        if (i >= 0)
            (&settings.color.x)[i] = value;
    } else if (property == enabled_name) {
        // The stored bit means disabled, so the value is inverted: 1.0 turns flags 3 into 1, and
        // 0.0 turns 1 into 3. Exactly 0.5 disables.
        settings.flags =
            value > 0.5f ? settings.flags & ~u32(light_disabled) : settings.flags | light_disabled;
    } else if (f32* setting = float_setting(settings, property)) {
        *setting = value;
    } else {
        // An unknown name leaves before the post, so it sends no message.
        return;
    }
    post_settings();
}

f32 Light::get_property(u32 property, u32 component) const {
    if (property == color_name) {
        i32 i = color_component(component);
        return i >= 0 ? (&settings.color.x)[i] : property_not_found;
    }
    if (property == enabled_name)
        return settings.flags & light_disabled ? 0.0f : 1.0f;
    if (property == spot_falloff_exponent_name)
        return settings.spot_falloff_exponent;
    // The const_cast only lets the lookup be shared with set_property; the pointer is read here
    // and never written through.
    if (const f32* setting = float_setting(const_cast<LightSettings&>(settings), property))
        return *setting;
    return property_not_found;
}

void Light::set_color(const Vector3& color) {
    settings.color = color;
    post_settings();
}

void Light::post_settings() {
    // The handle 0xFFFFFFFF stands for no twin. link.stream points to a stream pointer, so both
    // levels are tested before the double dereference below.
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    write_reflection_message((*link.stream)->update_buffer(0), light_set_settings,
                             render_object_type_ids[render_type_light], link.handle, settings);
}

void Light::set_material(Material* next) {
    // Stored before the link is tested, so the light keeps the material even when nothing can be
    // sent. The previous material is not freed here, since the unit owns it.
    material = next;
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    u32 handle = next ? next->link.handle : 0xFFFFFFFFu;
    write_reflection_message((*link.stream)->update_buffer(0), light_set_material,
                             render_object_type_ids[render_type_light], link.handle,
                             LightSetMaterial{handle});
}

} // namespace korvalin

// Light: a unit's light, placed by a node of its unit's scene graph, with its settings and an
// optional material of its own (cloned from the unit's materials). Every change posts the whole
// settings record (message kind 0) or the material's handle (kind 1) to its render twin
// (RenderLight), which keeps the light-set bounds and is what the renderer culls and shades with.
//
// Owned by its unit, which made it from a light template; main thread only. Scripts hold it by
// its handle (script_handle.h). Nothing here fails and no value is validated.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"
#include "render_objects/light_settings.h"
#include "renderer/core/state_reflection_writer.h"
#include "script/script_handle.h"

namespace korvalin {

class Material;
class RenderObjectsWorld;

// The value a property read gives when the path names nothing readable.
constexpr f32 property_not_found = 3.4028235e38f;

class Light {
public:
    static constexpr u32 script_tag = 0x9914A0CE;

    // material: the light's own clone, or null; the unit that owns the light owns it.
    Light(const LightSettings& settings, u32 node, u32 name, Material* material)
        : node(node), settings(settings), name(name), material(material) {}
    ~Light() {
        retire_script_handle(script_handle);
        tag = 0;
    }
    Light(const Light&) = delete;
    Light& operator=(const Light&) = delete;

    // The unit's scene graph and the world that placed it; both outlive the light.
    void link_to(NodePoses* graph, RenderObjectsWorld* world) {
        scene_graph = graph;
        this->world = world;
    }
    // Its node's world matrix as of the last scene update.
    const Matrix4x4& world_pose() const { return scene_graph->worlds[node]; }

    // Stores the colour, then posts the settings.
    void set_color(const Vector3& color);
    // On or off (the disabled flag); posts the settings.
    void set_enabled(bool on) {
        settings.flags =
            on ? settings.flags & ~u32(light_disabled) : settings.flags | light_disabled;
        post_settings();
    }
    bool enabled() const { return !(settings.flags & light_disabled); }

    // property and component are IdHash32 names ("color" with "x", "y" or "z"; "enabled";
    // "intensity" ...). A name the light does not have changes nothing and reads as
    // property_not_found; "spot_falloff_exponent" reads but is not written.
    void set_property(u32 property, u32 component, f32 value);
    f32 get_property(u32 property, u32 component) const;
    // Posts the settings to the render twin, when there is one.
    void post_settings();
    // Stores the settings and posts them.
    void set_settings(const LightSettings& next) {
        settings = next;
        post_settings();
    }
    // Stores the material (null: none) and posts its render handle (-1 for none or a material
    // without a twin).
    void set_material(Material* next);

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;
    u32 node;
    LightSettings settings;
    u32 name; // IdHash32
    Material* material;
    NodePoses* scene_graph = nullptr;
    RenderObjectsWorld* world = nullptr;
};

} // namespace korvalin

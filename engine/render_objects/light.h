// Light: a unit's light, placed by a node of its unit's scene graph, with its settings and an
// optional material of its own (cloned from the unit's materials).
//
// Owned by its unit, which made it from a light template; main thread only. Scripts hold it as a
// light userdata whose first word is its type tag. Nothing here fails.
#pragma once

#include "foundation/math/matrix.h"
#include "render_objects/light_settings.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

// Stands in until lights are built: settings, name, placement and the enabled switch; no setters
// post anything yet.
class Light {
public:
    static constexpr u32 script_tag = 0x9914A0CE;

    Light(const LightSettings& settings, u32 node, u32 name, void* material)
        : node(node), settings(settings), name(name), material(material) {}
    ~Light() { tag = 0; }
    Light(const Light&) = delete;
    Light& operator=(const Light&) = delete;

    // world_poses is the scene graph's array of node world matrices; it outlives the light.
    void link_to(const Matrix4x4* world_poses) { world_poses_ = world_poses; }
    const Matrix4x4& world_pose() const { return world_poses_[node]; }
    void set_enabled(bool on) { enabled = on; }

    u32 tag = script_tag;
    bool enabled = true;
    ReflectionLink link;
    u32 node;
    LightSettings settings;
    u32 name; // IdHash32
    void* material;

private:
    const Matrix4x4* world_poses_ = nullptr;
};

} // namespace korvalin

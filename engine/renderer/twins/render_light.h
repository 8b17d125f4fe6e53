// RenderLight: the render-side twin of a light: its settings, the node that places it and its
// material, kept in its render world's light set with local bounds by light type.
//
// A twin is made by the game side in the render world's allocator and deleted by the render
// world; it is used on the render thread only after construction. Free-standing lights (a
// particle's) belong to whoever made them. Nothing fails; no setting is validated.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/core/render_object.h"
#include "renderer/twins/light_messages.h"

namespace korvalin {

class CullableObjects;
class RenderSceneGraph;

// The light's box in its own space: omni the cube of its range, spot the box from its apex along
// +y to its range; false (bounds untouched) for other types.
bool light_local_bounds(const LightSettings& settings, f32 min[3], f32 max[3]);

class RenderLight;

// The world box the light reaches: a spot light's from its apex to the rim of its cone's end
// (tan of half its angle times its range to each side), any other light's the cube of its range
// around its position.
void light_world_bounds(const RenderLight& light, Vector3& min, Vector3& max);

class RenderLight final : public RenderObject {
public:
    static constexpr u32 no_node = 0xFFFFFFFFu;

    RenderLight(const LightSettings& settings, u32 scene_graph, u32 node, u32 material)
        : RenderObject(render_type_light), settings(settings), scene_graph(scene_graph), node(node),
          material_handle(material) {}
    // A light no scene graph places (a particle's): its pose is its world matrix.
    RenderLight(const LightSettings& settings, const Matrix4x4& pose)
        : RenderObject(render_type_light), settings(settings), scene_graph(0xFFFFFFFFu),
          node(no_node), material_handle(0xFFFFFFFFu), pose(pose) {}

    // At creation: the material's handle becomes its twin (null for none, or for a handle the
    // resolver does not know).
    void resolve_material(RenderObjectResolver& resolver);
    // light_set_settings: recomputes the bounds in the light set (slot) when an omni light's
    // range or a spot light's range or angle changes. light_set_material: the material's handle,
    // resolved.
    void apply_message(CullableObjects& light_set, u32 slot, u32 kind, const void* payload,
                       RenderObjectResolver& resolver);
    // Its node's world matrix, or its pose when no graph places it.
    Matrix4x4 world() const;

    LightSettings settings;
    u32 scene_graph;     // handle
    u32 node;            // no_node: placed by pose
    u32 material_handle; // 0xFFFFFFFF: none
    RenderSceneGraph* graph = nullptr;
    RenderObject* material = nullptr;
    // Where the light is when no graph places it.
    Matrix4x4 pose = Matrix4x4::identity();
};

} // namespace korvalin

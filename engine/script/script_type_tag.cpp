/*
 * Maps a tag to a fixed text through one switch, with separate names for the stale forms of the
 * three temporary kinds. The texts are literals, so callers may keep the pointer and must not free
 * it.
 */
#include "script/script_type_tag.h"

namespace korvalin {

const char* script_type_tag_name(u32 tag) {
    using namespace script_type_tag;
    switch (tag) {
    case vector3:
        return "Vector3";
    case vector3 + 1:
        return "Stale Vector3";
    case quaternion:
        return "Quaternion";
    case quaternion + 1:
        return "Stale Quaternion";
    case matrix4x4:
        return "Matrix4x4";
    case matrix4x4 + 1:
        return "Stale Matrix4x4";
    case mesh_object:
        return "MeshObject";
    case actor:
        return "Actor";
    // This value equals actor + 1, so the plus-one rule for stale tags can't be extended to
    // actors.
    case vehicle:
        return "Vehicle";
    case animation_curves_resource:
        return "AnimationCurvesResource";
    case localizer_resource:
        return "LocalizerResource";
    case gui:
        return "Gui";
    case navigation_mesh:
        return "NavigationMesh";
    case lod_object:
        return "LODObject";
    case line_object:
        return "LineObject";
    case vector_field:
        return "VectorField";
    case viewport:
        return "Viewport";
    case shading_environment:
        return "ShadingEnvironment";
    case camera:
        return "Camera";
    case light:
        return "Light";
    case level:
        return "Level";
    case mover:
        return "Mover";
    case material:
        return "Material";
    case terrain:
        return "Terrain";
    case animation_resource:
        return "AnimationResource";
    case overlap_request:
        return "OverlapRequest";
    // Callers must check for null before they print the name.
    default:
        return nullptr;
    }
}

} // namespace korvalin

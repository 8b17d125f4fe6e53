// LODObject: a unit's level-of-detail switch over some of its meshes, placed by a node of its
// unit's scene graph. The game side keeps what the unit made it with and forwards every change to
// its render twin (RenderLODObject), which chooses the meshes each time a view is drawn.
//
// Messages: kinds, bodies and the buffer each goes to in renderer/lod_object_messages.h.
// None of them changes the game-side copy: bounding_volume, scene_graph and node stay as made.
//
// Owned by its unit, in the unit's allocator; main thread only. Scripts hold it by its handle
// (script_handle.h). Nothing here fails; without a twin (no handle or no stream) nothing is sent.
#pragma once

#include "foundation/math/node_poses.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/twins/lod_object_messages.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

class RenderObjectsWorld;

class LODObject {
public:
    static constexpr u32 script_tag = script_type_tag::lod_object;

    // culling_flags names the culling sets the twin is entered in (1 scene, 2 shadow casters,
    // 0x10 occluders), and the sets a visibility message switches.
    LODObject(u32 name, u32 node, const BoundingVolume& bounds, u32 culling_flags)
        : bounding_volume(bounds), node(node), name(name), culling_flags(culling_flags) {}
    ~LODObject() {
        retire_script_handle(script_handle);
        tag = 0;
    }
    LODObject(const LODObject&) = delete;
    LODObject& operator=(const LODObject&) = delete;

    // The unit's scene graph and the world that placed it; both outlive the object.
    void link_to(NodePoses* graph, RenderObjectsWorld* placing_world) {
        scene_graph = graph;
        world = placing_world;
    }
    const Matrix4x4& world_pose() const { return scene_graph->worlds[node]; }

    void set_visibility(bool visible);
    // -1 chooses by projected size; a step index always draws that step.
    void set_static_select(i32 step);
    void set_bounding_volume(const BoundingVolume& bounds);
    // Sizes the twin by that node of the scene graph with that render handle (any unit's).
    void set_orientation_node(u32 scene_graph_handle, u32 node);

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;
    BoundingVolume bounding_volume;
    NodePoses* scene_graph = nullptr;
    RenderObjectsWorld* world = nullptr;
    u32 node;
    u32 name; // IdHash32
    u32 culling_flags;

private:
    template <class Body> void post(bool create_buffer, u32 kind, const Body& body);
};

} // namespace korvalin

// Camera: a unit's camera, placed by a node of its unit's scene graph, with the projection
// settings the renderer draws a view with, a name that units look it up by and a script data
// store. Every projection change posts the whole projection to its render twin (RenderCamera);
// the post-projection transform goes to the twin alone and is kept nowhere here.
//
// Owned by its unit, or by a unit resource as a template that spawned units copy; main thread
// only, except that a unit resource's templates are made and read on the resource loader thread.
// Scripts hold it by its handle (script_handle.h). The store and the "Camera" allocator come from
// the allocator given at construction. Nothing here fails and no value is validated: equal near
// and far ranges, a zero field of view or equal orthographic extents give infinite matrix
// elements downstream.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/script_data_store.h"
#include "renderer/twins/render_camera.h"
#include "script/script_handle.h"

namespace korvalin {

class RenderObjectsWorld;

enum CameraProjectionType : i32 {
    camera_orthographic = 0,
    camera_perspective = 1,
};

// CameraProjection is the render side's own (renderer/twins/render_camera.h), shared with the twin
// and its messages.
class Camera {
public:
    static constexpr u32 script_tag = 0x967D35E4;

    // An empty camera, as unit resources make their templates: orthographic, all zero.
    explicit Camera(Allocator& allocator);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The unit's scene graph and the world that placed it; both outlive the camera.
    void link_to(NodePoses* graph, RenderObjectsWorld* world) {
        scene_graph = graph;
        this->world = world;
    }
    // Its node's world matrix as of the last scene update.
    const Matrix4x4& world_pose() const { return scene_graph->worlds[node]; }

    // Each stores its value or values, then post_update.
    void set_near_range(f32 value);
    void set_far_range(f32 value);
    void set_vertical_fov(f32 value);
    void set_projection_type(i32 value);
    void set_orthographic_view(f32 x_min, f32 x_max, f32 z_min, f32 z_max);
    // Posts the projection to the twin (camera_set_projection), when the camera has one.
    void post_update();
    // Posts the transform applied after the projection to the twin (camera_set_post_projection).
    void set_post_projection_transform(const Matrix4x4& transform);

    // "vertical_fov", "near_range" or "far_range" (IdHash32), as the unit's property setters
    // write them; 0 (or not a number) is stored as 1e-6 so no projection divides by it. Other
    // names change nothing.
    void set_property(u32 property, f32 value);
    // The value of one of those names; 3.4028235e38 for any other.
    f32 get_property(u32 property) const;

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    u32 render_handle = 0xFFFFFFFFu;
    void* render_world = nullptr; // the StateReflectionStream* slot of the world's writer
    ProxyAllocator allocator;
    NodePoses* scene_graph = nullptr;
    u32 node = 0;
    CameraProjection projection{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, camera_orthographic};
    u32 name = 0; // IdHash32
    ScriptDataStore data;
    RenderObjectsWorld* world = nullptr;

private:
    template <class Body> void post(u32 kind, const Body& body);
};

} // namespace korvalin

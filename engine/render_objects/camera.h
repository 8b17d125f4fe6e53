// Camera: a unit's camera, placed by a node of its unit's scene graph, with the projection
// settings the renderer draws a view with, a name that units look it up by and a script data
// store.
//
// Owned by its unit, or by a unit resource as a template that spawned units copy; main thread
// only, except that a unit resource's templates are made and read on the resource loader thread.
// Scripts hold it by its handle (script_handle.h). The store and the
// "Camera" allocator come from the allocator given at construction; nothing here fails.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/script_data_store.h"
#include "renderer/render_camera.h"
#include "script/script_handle.h"

namespace korvalin {

enum CameraProjectionType : i32 {
    camera_orthographic = 0,
    camera_perspective = 1,
};

// CameraProjection is the render side's own (renderer/render_camera.h), shared with the twin
// and its messages.

// Stands in for the scene-graph link and the render side until cameras are built: the world
// poses array stands for the unit's scene graph.
class Camera {
public:
    static constexpr u32 script_tag = 0x967D35E4;

    // An empty camera, as unit resources make their templates.
    explicit Camera(Allocator& allocator);
    // world_poses is the scene graph's array of node world matrices; it outlives the camera.
    Camera(const Matrix4x4* world_poses, u32 node);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const Matrix4x4& world_pose() const { return world_poses_[node]; }
    // world_poses is the scene graph's array of node world matrices; it outlives the camera.
    void link_to(const Matrix4x4* world_poses) { world_poses_ = world_poses; }

    // "vertical_fov", "near_range" or "far_range" (IdHash32), posted to the render twin; 0 (or
    // not a number) is stored as 1e-6 so no projection divides by it. Other names change nothing.
    void set_property(u32 property, f32 value);
    // The value of one of those names; property_not_found (3.4028235e38) for any other.
    f32 get_property(u32 property) const;

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    u32 render_handle = 0xFFFFFFFFu;
    void* render_world = nullptr;
    ProxyAllocator allocator;
    u32 node = 0;
    CameraProjection projection{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, camera_orthographic};
    u32 name = 0; // IdHash32
    ScriptDataStore data;

private:
    const Matrix4x4* world_poses_ = nullptr;
};

} // namespace korvalin

#include "render_objects/camera.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/render_object.h"
#include "renderer/state_reflection_stream.h"

#include <cmath>

namespace korvalin {

namespace {

// An empty store: its root chain head holds -1.
void start_store(ScriptDataStore& store) {
    if (store.allocate(8) != BlockBuffer::no_block)
        store.write_word(0, -1);
}

} // namespace

Camera::Camera(Allocator& backing) : allocator("Camera", backing), data(allocator) {
    start_store(data);
}

Camera::Camera(const Matrix4x4* world_poses, u32 node_index)
    : allocator("Camera", default_allocator()), node(node_index), data(allocator),
      world_poses_(world_poses) {
    start_store(data);
}

Camera::~Camera() {
    retire_script_handle(script_handle);
    tag = 0;
}

namespace {

f32* projection_setting(CameraProjection& projection, u32 property) {
    static const u32 vertical_fov = IdHash32("vertical_fov").id;
    static const u32 near_range = IdHash32("near_range").id;
    static const u32 far_range = IdHash32("far_range").id;
    if (property == vertical_fov)
        return &projection.vertical_fov;
    if (property == near_range)
        return &projection.near_range;
    if (property == far_range)
        return &projection.far_range;
    return nullptr;
}

} // namespace

void Camera::set_property(u32 property, f32 value) {
    f32* setting = projection_setting(projection, property);
    if (!setting)
        return;
    *setting = value == 0.0f || std::isnan(value) ? 1e-6f : value;
    auto** stream = static_cast<StateReflectionStream**>(render_world);
    if (render_handle == 0xFFFFFFFFu || !stream || !*stream)
        return;
    write_reflection_message((*stream)->update_buffer(0), 0,
                             render_object_type_ids[render_type_camera], render_handle, &projection,
                             sizeof projection);
}

f32 Camera::get_property(u32 property) const {
    const f32* setting = projection_setting(const_cast<CameraProjection&>(projection), property);
    return setting ? *setting : 3.4028235e38f;
}

} // namespace korvalin

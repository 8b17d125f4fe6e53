/*
 * Keeps a camera's projection settings and mirrors them to the render side by message. The setters
 * change the local copy and then post all of it, so the twin never has to merge single values.
 * Settings reached by name share one lookup for reading and writing.
 */
#include "render_objects/camera.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"

#include <cmath>

namespace korvalin {

namespace {

// An empty store: its root chain head holds -1.
void start_store(ScriptDataStore& store) {
    // The head is written only if the store could give the 8 bytes.
    if (store.allocate(8) != BlockBuffer::no_block)
        store.write_word(0, -1);
}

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

Camera::Camera(Allocator& backing) : allocator("Camera", backing), data(allocator) {
    start_store(data);
}

Camera::~Camera() {
    retire_script_handle(script_handle);
    // Clearing the tag keeps the dead camera's memory from still matching script_tag.
    tag = 0;
}

void Camera::set_near_range(f32 value) {
    // Stored as given: a zero is replaced only in set_property.
    projection.near_range = value;
    post_update();
}

void Camera::set_far_range(f32 value) {
    projection.far_range = value;
    post_update();
}

void Camera::set_vertical_fov(f32 value) {
    projection.vertical_fov = value;
    post_update();
}

void Camera::set_projection_type(i32 value) {
    projection.projection_type = value;
    post_update();
}

void Camera::set_orthographic_view(f32 x_min, f32 x_max, f32 z_min, f32 z_max) {
    projection.x_min = x_min;
    projection.x_max = x_max;
    projection.z_min = z_min;
    projection.z_max = z_max;
    post_update();
}

template <class Body> void Camera::post(u32 kind, const Body& body) {
    auto** stream = static_cast<StateReflectionStream**>(render_world);
    // Without a twin or a stream the message is dropped, not queued; the settings stay here, and a
    // later post_update sends them whole.
    if (render_handle == 0xFFFFFFFFu || !stream || !*stream)
        return;
    write_reflection_message((*stream)->update_buffer(0), kind,
                             render_object_type_ids[render_type_camera], render_handle, body);
}

void Camera::post_update() {
    post(camera_set_projection, projection);
}

void Camera::set_post_projection_transform(const Matrix4x4& transform) {
    post(camera_set_post_projection, CameraSetPostProjection{transform});
}

void Camera::set_property(u32 property, f32 value) {
    // Points into the projection itself, so writing through it changes what post_update sends. An
    // unknown name returns before anything is posted.
    f32* setting = projection_setting(projection, property);
    if (!setting)
        return;
    *setting = value == 0.0f || std::isnan(value) ? 1e-6f : value;
    post_update();
}

f32 Camera::get_property(u32 property) const {
    // The cast lets the const getter use the same lookup; the value is only read.
    const f32* setting = projection_setting(const_cast<CameraProjection&>(projection), property);
    return setting ? *setting : 3.4028235e38f;
}

} // namespace korvalin

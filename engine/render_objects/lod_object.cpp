#include "render_objects/lod_object.h"

#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"

#include <cstring>

namespace korvalin {

void LODObject::set_visibility(bool visible) {
    u8 payload[8] = {};
    std::memcpy(payload, &culling_flags, 4);
    payload[4] = visible ? 1 : 0;
    // Visibility switches culling sets, which only the create buffer may touch.
    post(true, 0, payload, 5);
}

void LODObject::set_static_select(i32 step) {
    post(false, 1, &step, sizeof step);
}

void LODObject::set_bounding_volume(const BoundingVolume& bounds) {
    f32 words[7] = {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x,
                    bounds.max.y, bounds.max.z, bounds.radius};
    post(false, 2, words, sizeof words);
}

void LODObject::set_orientation_node(u32 scene_graph_handle, u32 orientation_node) {
    u32 words[2] = {scene_graph_handle, orientation_node};
    post(false, 3, words, sizeof words);
}

void LODObject::post(bool create_buffer, u32 kind, const void* data, u32 size) {
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    StateReflectionStream& stream = **link.stream;
    write_reflection_message(create_buffer ? stream.create_buffer() : stream.update_buffer(0), kind,
                             render_object_type_ids[render_type_lod_object], link.handle, data,
                             size);
}

} // namespace korvalin

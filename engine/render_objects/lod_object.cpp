/*
 * Turns each change to a level-of-detail object into one message for its render twin. The public
 * setters only build a message body; post chooses the buffer, adds the twin's handle and type, and
 * writes it.
 */
#include "render_objects/lod_object.h"

#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"

namespace korvalin {

template <class Body> void LODObject::post(bool create_buffer, u32 kind, const Body& body) {
    // The setters keep no copy of what they send, so a change made before the twin exists is
    // dropped here and has to be made again afterwards.
    if (link.handle == 0xFFFFFFFFu || !link.stream || !*link.stream)
        return;
    StateReflectionStream& stream = **link.stream;
    write_reflection_message(create_buffer ? stream.create_buffer() : stream.update_buffer(0), kind,
                             render_object_type_ids[render_type_lod_object], link.handle, body);
}

void LODObject::set_visibility(bool visible) {
    // Visibility switches culling sets, which only the create buffer may touch.
    post(true, lod_set_visibility, LodSetVisibility{culling_flags, u8(visible ? 1 : 0)});
}

void LODObject::set_static_select(i32 step) {
    post(false, lod_set_static_select, LodSetStaticSelect{step});
}

void LODObject::set_bounding_volume(const BoundingVolume& bounds) {
    post(false, lod_set_bounds,
         LodSetBounds{{bounds.min.x, bounds.min.y, bounds.min.z},
                      {bounds.max.x, bounds.max.y, bounds.max.z},
                      bounds.radius});
}

void LODObject::set_orientation_node(u32 scene_graph_handle, u32 orientation_node) {
    post(false, lod_set_orientation, LodSetOrientation{scene_graph_handle, orientation_node});
}

} // namespace korvalin

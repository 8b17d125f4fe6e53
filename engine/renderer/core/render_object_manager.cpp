/*
 * Fills the table from which a RenderObject copies its type id when it is constructed, so
 * register_types has to run before the first object is made.
 */
#include "renderer/core/render_object_manager.h"

#include "renderer/core/render_object.h"

namespace korvalin {

u32 render_object_type_ids[render_type_count] = {
    no_render_type, no_render_type, no_render_type, no_render_type, no_render_type,
    no_render_type, no_render_type, no_render_type, no_render_type, no_render_type,
    no_render_type, no_render_type, no_render_type, no_render_type, no_render_type};

RenderObjectManager::RenderObjectManager(Allocator& backing)
    : allocator_("RenderObjectManager", backing) {}

RenderObjectManager::~RenderObjectManager() {
    for (u32& id : render_object_type_ids)
        id = no_render_type;
}

u32 RenderObjectManager::register_types() {
    // The counter survives the call: a second one would hand out 15 to 29.
    for (u32& id : render_object_type_ids)
        id = next_type_id_++;
    return next_type_id_;
}

} // namespace korvalin

// RenderObject: the base of everything on the render side of a world: the render world itself,
// the twins of the game side's cameras, lights, meshes, guis and the rest, and custom objects.
// Messages address an object by its render handle and the render world dispatches on its type id.
//
// Type ids are handed out once at start-up by RenderObjectManager::register_types in the fixed
// order of RenderObjectType; until then, and after the manager is gone, every id reads
// no_render_type (the value a destroy message carries in its type field).
//
// Ownership: the game side constructs an object in its stream's object allocator, which is the
// render world's allocator; the render world deletes it there when its destroy message is applied.
// Threads: render thread and the render world's jobs only. Nothing here fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class RenderResourceContext;

enum RenderObjectType : u32 {
    render_type_world = 0,
    render_type_scene_graph = 1,
    render_type_mesh = 2,
    render_type_camera = 3,
    render_type_line_object_set = 4,
    render_type_material = 5,
    render_type_light = 6,
    render_type_particle_world = 7,
    render_type_gui = 8,
    render_type_viewport = 9,
    render_type_shading_environment = 10,
    render_type_lod_object = 11,
    render_type_terrain = 12,
    render_type_custom = 13,
    render_type_particle_effect = 14,
    render_type_count = 15,
};

constexpr u32 no_render_type = 0xFFFFFFFFu;

// The id each type was given; no_render_type before registration.
extern u32 render_object_type_ids[render_type_count];

class RenderObject {
public:
    explicit RenderObject(RenderObjectType type) : type_id(render_object_type_ids[type]) {}
    virtual ~RenderObject() = default;
    RenderObject(const RenderObject&) = delete;
    RenderObject& operator=(const RenderObject&) = delete;

    // Right after the render world accepted the object.
    virtual void create_resources(RenderResourceContext* context) { (void)context; }
    // When its destroy message is applied, before it is deleted.
    virtual void release_resources(RenderResourceContext* context) { (void)context; }
    // One update; the payload starts with the receiver type id and handle.
    virtual void handle_message(u32 kind, const void* payload) { (void)kind, (void)payload; }

    u32 type_id;
};

// How render objects find the objects they refer to by handle.
class RenderObjectResolver {
public:
    virtual ~RenderObjectResolver() = default;
    virtual RenderObject* object_for_handle(u32 handle) = 0;
    virtual u32 slot_for_handle(u32 handle) = 0;
};

} // namespace korvalin

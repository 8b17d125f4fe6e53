/*
 * Turns calls on a world's decoration into messages addressed to one custom render object, which
 * the constructor creates and the destructor destroys. Observer ids are indices into observers_,
 * so entries are marked inactive and reused, not erased. The observer functions change that array
 * first and then post if has_twin holds; target and post use the stream without checking it, so a
 * new caller must make that test too.
 */
#include "render_objects/terrain_decoration.h"

#include "render_objects/terrain.h"
#include "render_objects/world_render_side.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/world/render_world.h"

namespace korvalin {

TerrainDecoration::TerrainDecoration(Allocator& allocator, StateReflectionWriter* writer)
    : writer_(writer), observers_(allocator) {
    description.create = RenderTerrainDecoration::create;
    description.destroy = RenderTerrainDecoration::destroy;
    description.release_resources = RenderTerrainDecoration::release_resources;
    description.render = RenderTerrainDecoration::render_callback;
    description.handle_message = RenderTerrainDecoration::handle_message;
    description.culling_info = RenderTerrainDecoration::culling_info;
    // The callbacks above are filled in before this call, because it is handed the description
    // that carries them.
    if (writer_)
        RenderWorld::create_custom_object(*writer_, description, this);
}

TerrainDecoration::~TerrainDecoration() {
    if (writer_ && description.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, description.handle);
}

TerrainDecoration* TerrainDecoration::of_world(const void* world) {
    return world_render_side(world).terrain_decoration;
}

// The handle 0xFFFFFFFF means no render object. Both the stream pointer and the pointer behind it
// are tested, because target dereferences the two in one step.
bool TerrainDecoration::has_twin() const {
    return description.handle != 0xFFFFFFFFu && description.stream && *description.stream;
}

CommandBuffer& TerrainDecoration::target(bool destroy_buffer) const {
    StateReflectionStream& stream = **description.stream;
    return destroy_buffer ? stream.destroy_buffer() : stream.update_buffer(0);
}

template <class Body>
void TerrainDecoration::post(u32 kind, const Body& body, bool destroy_buffer) {
    write_reflection_message(target(destroy_buffer), kind,
                             render_object_type_ids[render_type_custom], description.handle, body);
}

u32 TerrainDecoration::create_observer(const Vector3& position) {
    u32 id = 0;
    // The lowest inactive entry is reused: with ids 0, 1 and 2 made and 1 destroyed, the next
    // observer gets id 1 again. An id kept after its destruction may therefore come to name
    // another observer.
    while (id < observers_.size() && observers_[id].active)
        ++id;
    if (id == observers_.size()) {
        observers_.push_back({position, 1});
        // An unchanged size is the only sign that push_back could not grow the array.
        if (observers_.size() == id)
            return 0xFFFFFFFFu;
    }
    observers_[id] = {position, 1};
    if (has_twin())
        post(decoration_create_observer, DecorationObserverBody{id, position});
    return id;
}

void TerrainDecoration::destroy_observer(u32 id) {
    if (id >= observers_.size())
        return;
    // The entry stays in the array, so the ids after it keep their meaning. Only the range is
    // checked here; the script functions test is_active before they call.
    observers_[id].active = 0;
    if (has_twin())
        post(decoration_destroy_observer, DecorationObserverIdBody{id});
}

void TerrainDecoration::move_observer(u32 id, const Vector3& position) {
    if (id >= observers_.size())
        return;
    observers_[id].position = position;
    if (has_twin())
        post(decoration_move_observer, DecorationObserverBody{id, position});
}

void TerrainDecoration::add_terrain(Terrain* terrain) {
    // The body carries nothing but the terrain's render handle, so both sides need their twin
    // before there is anything to send.
    if (terrain && terrain->has_twin() && has_twin())
        post(decoration_add_terrain, DecorationTerrainBody{terrain->link.handle});
}

void TerrainDecoration::remove_terrain(Terrain* terrain) {
    if (terrain && terrain->has_twin() && has_twin())
        post(decoration_remove_terrain, DecorationTerrainBody{terrain->link.handle}, true);
}

void TerrainDecoration::update() {
    // No body: a bare nullptr would make the typed overload send it as an 8-byte body.
    if (has_twin())
        write_reflection_message(target(false), decoration_update,
                                 render_object_type_ids[render_type_custom], description.handle,
                                 static_cast<const void*>(nullptr), 0u);
}

TerrainDecoration* create_terrain_decoration(Allocator& allocator, StateReflectionWriter* writer) {
    return make_object<TerrainDecoration>(allocator, allocator, writer);
}

} // namespace korvalin

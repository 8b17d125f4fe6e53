// TerrainDecoration: the game side of a world's terrain decoration, the instanced meshes (grass,
// pebbles) grown on the material layers of the world's terrains near the observers that scripts
// place and move. This side only keeps the observers and posts messages; everything else happens
// on the render side (RenderTerrainDecoration), a custom render object of the world's render
// world. Units announce their terrains at set-up and withdraw them at teardown; a terrain without
// a render-side twin is not announced (the render side could not find it).
//
// Messages (terrain_decoration_messages.h) go into the update buffer in call order; a terrain's
// removal goes into the destroy buffer, ahead of its twin's destruction.
//
// Ownership: made by create_terrain_decoration for a World, in the world's allocator, which
// destroys it; the destructor destroys the render side. Threads: main thread only. Failure:
// nothing is reported; ids create_observer never returned are ignored, and without a render world
// the observers are kept and nothing is posted.
#pragma once

#include "foundation/containers/array.h"
#include "render_objects/render_terrain_decoration.h"
#include "renderer/twins/custom_render_object.h"

namespace korvalin {

class CommandBuffer;
class StateReflectionWriter;
class Terrain;

class TerrainDecoration {
public:
    // writer may be null (no render side).
    TerrainDecoration(Allocator& allocator, StateReflectionWriter* writer);
    ~TerrainDecoration();
    TerrainDecoration(const TerrainDecoration&) = delete;
    TerrainDecoration& operator=(const TerrainDecoration&) = delete;

    // The decoration of the live World at that address (world_render_side.h); null for none.
    static TerrainDecoration* of_world(const void* world);

    // The first inactive observer, else a new one, active at position; its id. 0xFFFFFFFF when
    // the observer array cannot grow.
    u32 create_observer(const Vector3& position);
    void destroy_observer(u32 id);
    void move_observer(u32 id, const Vector3& position);
    // Whether id names an observer that is active now.
    bool is_active(u32 id) const { return id < observers_.size() && observers_[id].active; }

    void add_terrain(Terrain* terrain);
    void remove_terrain(Terrain* terrain);
    // The per-frame step, the last of the world's scene update.
    void update();

    const PodArray<DecorationObserver>& observers() const { return observers_; }

    CustomRenderObject description;

private:
    bool has_twin() const;
    CommandBuffer& target(bool destroy_buffer) const;
    template <class Body> void post(u32 kind, const Body& body, bool destroy_buffer = false);

    StateReflectionWriter* writer_;
    PodArray<DecorationObserver> observers_;
};

TerrainDecoration* create_terrain_decoration(Allocator& allocator, StateReflectionWriter* writer);

} // namespace korvalin

// What a game-side TerrainDecoration and its render-side twin RenderTerrainDecoration share: one
// body struct per message kind, written with write_reflection_message and read back with
// reflection_body. UPDATE has no body. Sizes are asserted beside each body: the messages keep the
// bytes they have always had.
//
// Plain data: no ownership, no threads, nothing fails.
#pragma once

#include "foundation/math/vector3.h"

namespace korvalin {

enum DecorationMessage : u32 {
    decoration_create_observer = 0,
    decoration_move_observer = 1,
    decoration_destroy_observer = 2,
    decoration_add_terrain = 3,
    decoration_remove_terrain = 4,
    decoration_update = 5,
};

// CREATE_OBSERVER, MOVE_OBSERVER.
struct DecorationObserverBody {
    u32 observer;
    Vector3 position;
};
static_assert(sizeof(DecorationObserverBody) == 16);

// DESTROY_OBSERVER.
struct DecorationObserverIdBody {
    u32 observer;
};
static_assert(sizeof(DecorationObserverIdBody) == 4);

// ADD_TERRAIN, REMOVE_TERRAIN.
struct DecorationTerrainBody {
    u32 terrain_handle; // the terrain's render handle
};
static_assert(sizeof(DecorationTerrainBody) == 4);

} // namespace korvalin

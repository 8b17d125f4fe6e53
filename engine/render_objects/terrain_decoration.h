// TerrainDecoration: the decoration instances (grass, pebbles) grown on the terrains of one
// world's units; units add their terrains at setup and remove them at teardown.
//
// Made by create_terrain_decoration for a World, which destroys it through its virtual
// destructor; main thread only. Null when its memory cannot be had.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

class Terrain;

// Stands in until terrain decoration is built: terrains are registered, nothing grows.
class TerrainDecoration {
public:
    TerrainDecoration();
    virtual ~TerrainDecoration();
    TerrainDecoration(const TerrainDecoration&) = delete;
    TerrainDecoration& operator=(const TerrainDecoration&) = delete;

    virtual void add_terrain(Terrain* terrain);
    virtual void remove_terrain(Terrain* terrain);
    // The per-frame step: posts the decoration's frame message to the render side.
    virtual void update();
};

TerrainDecoration* create_terrain_decoration(Allocator& allocator);

} // namespace korvalin

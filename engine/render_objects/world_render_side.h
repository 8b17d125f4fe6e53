// The render objects a World keeps for itself (its baked lighting and terrain decoration), found
// from the World's address as its script userdata holds it. The world library sits above this
// one, so it installs the lookup (each World does as it is made); the World's own fields are the
// only record of which objects are its, and nothing here lists worlds.
//
// Main thread only. The address must be that of a live World (script_object's check decides
// that for script arguments); null reads as a world without any. Before a lookup is installed
// every world reads as having none.
#pragma once

namespace korvalin {

class BakedLighting;
class TerrainDecoration;

struct WorldRenderSide {
    BakedLighting* baked_lighting = nullptr;
    TerrainDecoration* terrain_decoration = nullptr;
};

using WorldRenderSideLookup = WorldRenderSide (*)(const void* world);

// Installing again replaces the lookup; the function must not be null.
void install_world_render_side_lookup(WorldRenderSideLookup lookup);
WorldRenderSide world_render_side(const void* world);

} // namespace korvalin

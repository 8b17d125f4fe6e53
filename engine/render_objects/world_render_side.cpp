/*
 * Forwards queries about a world to one process-wide function pointer, which starts on a function
 * returning nulls so that early calls need no check.
 */
#include "render_objects/world_render_side.h"

namespace korvalin {

namespace {

WorldRenderSide no_render_side(const void*) {
    return {};
}

WorldRenderSideLookup installed_lookup = no_render_side;

} // namespace

void install_world_render_side_lookup(WorldRenderSideLookup lookup) {
    installed_lookup = lookup;
}

WorldRenderSide world_render_side(const void* world) {
    return world ? installed_lookup(world) : WorldRenderSide{};
}

} // namespace korvalin

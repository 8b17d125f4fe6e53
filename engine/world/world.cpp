#include "world/world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

World::World(ResourceManager*, JobDispatcher&, StateReflectionWriter*, PhysicsSdk*, const char*,
             SoundSystem*, LuaEnvironment*, const WorldConfig* config) {
    seam_trace("World::World");
    if (config)
        this->config = *config;
}

World::~World() {
    seam_trace("World::~World");
}

Viewport* World::create_viewport(ViewportTemplate*) {
    seam_trace("World::create_viewport");
    return nullptr;
}

void World::destroy_viewport(Viewport*) {
    seam_trace("World::destroy_viewport");
}

f32 World::update_render_time() {
    seam_trace("World::update_render_time");
    return 0.0f;
}

} // namespace korvalin

#include "world/world.h"

#include "foundation/fatal_error.h"
#include "foundation/seam_trace.h"
#include "renderer/render_world.h"
#include "renderer/viewport.h"

#include <algorithm>

namespace korvalin {

World::World(ResourceManager*, JobDispatcher&, StateReflectionWriter* writer, PhysicsSdk*,
             const char*, SoundSystem*, LuaEnvironment*, const WorldConfig* config)
    : writer_(writer) {
    seam_trace("World::World");
    if (config)
        this->config = *config;
}

World::~World() {
    seam_trace("World::~World");
    // The writer is gone with the render world by now (unregistered first), and the render
    // world deleted the twins: only the game side is freed.
    for (Viewport* viewport : viewports)
        delete_object(default_allocator(), viewport);
}

Viewport* World::create_viewport(ViewportTemplate* viewport_template) {
    seam_trace("World::create_viewport");
    if (!viewport_template)
        return nullptr;
    Allocator& allocator = default_allocator();
    Viewport* viewport = make_object<Viewport>(allocator, *viewport_template, allocator);
    u32 count = viewports.size();
    if (viewport)
        viewports.push_back(viewport);
    if (viewports.size() == count)
        show_fatal_error("Out of memory for a viewport");
    if (writer_)
        viewport->register_with(*writer_);
    return viewport;
}

void World::destroy_viewport(Viewport* viewport) {
    seam_trace("World::destroy_viewport");
    Viewport** found = std::find(viewports.begin(), viewports.end(), viewport);
    if (found == viewports.end())
        return;
    viewports.erase(found);
    if (writer_ && viewport->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, viewport->link.handle);
    delete_object(default_allocator(), viewport);
}

f32 World::update_render_time() {
    seam_trace("World::update_render_time");
    return 0.0f;
}

} // namespace korvalin

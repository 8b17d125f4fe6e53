/*
 * Sets up a world's debug drawer: it keeps the world and line set it is given, and creates an
 * immediate 1024 by 1024 screen gui when the gui's material is loaded.
 */
#include "world/debug_drawer.h"

#include "foundation/containers/array.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "render_objects/gui_world.h"
#include "renderer/shading/material_manager.h"
#include "resource/resource_manager.h"
#include "world/world.h"

namespace korvalin {

DebugDrawer::DebugDrawer(Allocator& backing, World& owner, LineObjectSet* line_set)
    : allocator("DebugDrawer", backing), world(&owner), lines(line_set) {
    GuiSettings settings;
    settings.debug_name = IdHash32("debug_drawer").id;
    settings.screen = 1;
    settings.output_width = settings.output_height = 1024.0f;
    settings.immediate = 1;

    // has is asked before get, so the gui is made only with the real material. On the early return
    // gui keeps its null initialiser, and users of the drawer must test for it.
    u64 material_name = IdHash64(gui_material).id;
    if (!owner.services().gui_world || !owner.services().resources ||
        !owner.services().resources->has(resource_type_id<MaterialManager>(), material_name))
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    Array<void*> materials(temp);
    materials.push_back(owner.services().resources->get<MaterialManager>(material_name));
    gui = owner.services().gui_world->create_gui(settings, materials);
}

} // namespace korvalin

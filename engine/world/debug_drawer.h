// DebugDrawer: ties a world's depth-tested debug line set to a screen gui for debug text and
// shapes.
//
// Owned by its World, which makes it after its line sets and gui world and destroys it before
// them; main thread only. The gui belongs to the gui world, which frees it. Without the gui
// material loaded there is no gui (null), and nothing is reported.
#pragma once

#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class Gui;
class LineObjectSet;
class World;

class DebugDrawer {
public:
    // The gui's material resource.
    static constexpr const char* gui_material = "core/debug/gui_material";

    DebugDrawer(Allocator& backing, World& world, LineObjectSet* lines);
    DebugDrawer(const DebugDrawer&) = delete;
    DebugDrawer& operator=(const DebugDrawer&) = delete;

    ProxyAllocator allocator;
    World* world;
    LineObjectSet* lines;
    Gui* gui = nullptr;
};

} // namespace korvalin

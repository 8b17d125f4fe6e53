// ListedWorlds: a WorldScriptHost over a list the test fills, for script tests of tables that take
// worlds. Fixed steps, no back buffer, no default shading environment; releasing does nothing.
// Header-only; main thread.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "world/world_script.h"

namespace korvalin::test {

class ListedWorlds final : public WorldScriptHost {
public:
    const Array<World*>& worlds() const override { return listed; }
    f32 game_dt() const override { return 0.1f; }
    f32 frame_time() const override { return 0.1f; }
    void back_buffer_size(u32& width, u32& height) const override { width = height = 0; }
    const char* default_shading_environment() const override { return nullptr; }
    void release_world(World&) const override {}

    Array<World*> listed{default_allocator()};
};

} // namespace korvalin::test

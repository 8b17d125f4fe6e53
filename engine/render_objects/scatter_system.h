// ScatterSystem: the brush-placed scatter units of one world, pooled and revived as the camera
// moves. The World knows it as its brush system.
//
// Made by create_brush_system for a World, which destroys it through its virtual destructor;
// main thread only. Null when its memory cannot be had.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

class World;

// Stands in until scatter is built: a scatter system with no content.
class ScatterSystem {
public:
    ScatterSystem();
    virtual ~ScatterSystem();
    ScatterSystem(const ScatterSystem&) = delete;
    ScatterSystem& operator=(const ScatterSystem&) = delete;

    // The per-frame step.
    virtual void update(f32 dt);
};

ScatterSystem* create_brush_system(Allocator& allocator, World* world);

} // namespace korvalin

// VectorFieldWorld: the vector fields of one world by name id (wind, currents) that particles
// and physics sample.
//
// Made by make_vector_field_world for a World, which destroys it through its virtual destructor;
// main thread only. Null when its memory cannot be had.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

class VectorField;

class VectorFieldWorld {
public:
    VectorFieldWorld() = default;
    virtual ~VectorFieldWorld() = default;
    VectorFieldWorld(const VectorFieldWorld&) = delete;
    VectorFieldWorld& operator=(const VectorFieldWorld&) = delete;

    virtual VectorField* create(u32 id) = 0;
    virtual void remove(u32 id) = 0;
    virtual VectorField* find(u32 id) = 0;
    virtual void update(f32 dt) = 0;
};

// Stands in until vector fields are built: a world in which no field exists.
VectorFieldWorld* make_vector_field_world(Allocator& allocator);

} // namespace korvalin

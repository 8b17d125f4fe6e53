// VectorFieldWorld: the vector fields of one world by name id (IdHash32 of the name a script
// used): wind, currents, flows that scripts, the physics wind and particles sample.
//
// Made by make_vector_field_world for a World, which destroys it through its virtual destructor;
// the destructor destroys every field still in the table. Fields and their entries come from the
// world's "vector_fields" allocator over the default allocator. Main thread only.
//
// Making one also installs evaluate_vector_fields as the physics wind's evaluator (physics sits
// below particles and reaches fields only through that hook). The "VectorField" script table is
// filled through the physics registrar's hook too, but scripts are registered before any world
// exists, so that hook is installed when the program starts. Failure: null when its memory
// cannot be had; create gives null without memory for the field.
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

    // A new field under id, appended to the table; an existing field of that id is not looked for.
    virtual VectorField* create(u32 id) = 0;
    // Takes id's first field out of the table and destroys it; an unknown id changes nothing.
    virtual void remove(u32 id) = 0;
    // The first field of that id, or null.
    virtual VectorField* find(u32 id) = 0;
    // Advances every field's time by dt and lets their run-out entries go.
    virtual void update(f32 dt) = 0;
};

VectorFieldWorld* make_vector_field_world(Allocator& allocator);

} // namespace korvalin

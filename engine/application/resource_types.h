// The engine's resource types: the 37 types the application registers with its resource manager
// at start-up, each with the callbacks, user pointer and allocator of the subsystem that owns it.
// A type without a load callback is read raw; one without an allocator uses the manager's own.
//
// Main thread, once per manager, before anything is loaded. Nothing fails: the manager ends the
// process when it has no memory for a type.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class PhysicsSdk;
class RenderInterface;
class ResourceManager;
class SoundSystem;

inline constexpr u32 engine_resource_type_count = 37;

// What the types' owners are handed. render_interface is where the application keeps its render
// interface: shaders read it when they load, which is only after the renderer exists; units and
// levels read physics_sdk the same way when they are brought in. Banks tell the sound system held
// at sound_system before their data goes.
struct ResourceTypeOwners {
    RenderInterface** render_interface;
    PhysicsSdk** physics_sdk;
    Allocator* unit_resources;
    Allocator* sound_resources;
    SoundSystem** sound_system;
};

// Adds every engine type to the manager, in the engine's fixed order.
void register_resource_types(ResourceManager& manager, const ResourceTypeOwners& owners);

} // namespace korvalin

// World: one game-side scene with the units and levels spawned into it and one instance of every
// per-world service (physics scene, sound, particles, guis, viewports and more).
//
// Made by the application for a script (Application.new_world) after it has created the world's
// render side, destroyed by Application.release_world; main thread only. A member that cannot be
// made stays absent and its part of the world does nothing.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class JobDispatcher;
class LuaEnvironment;
class PhysicsSdk;
class ResourceManager;
class SoundSystem;
class StateReflectionWriter;
class Viewport;
class ViewportTemplate;

// The creation settings, copied into the world.
struct WorldConfig {
    u8 disable_physics = 0;
    u8 disable_sound = 0;
    u8 disable_rendering = 0;
    u8 enable_replay = 0;
    // The physics settings from here on are the application's, read from the "physx" block.
    u8 apex_cloth = 1;
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60;
    i32 max_substeps = 4;
    u8 async_timestep = 0;
    u8 swept_integration = 1;
    u64 surface_properties = 0; // IdHash64 of the settings' "surface_properties"; 0 for none
    u32 debug_name = 0;         // IdHash32
};

// Stands in until the world is built: a world with nothing in it.
class World {
public:
    // sound_output is the application's empty device text; sound may be null.
    World(ResourceManager* resources, JobDispatcher& jobs, StateReflectionWriter* writer,
          PhysicsSdk* physics, const char* sound_output, SoundSystem* sound,
          LuaEnvironment* environment, const WorldConfig* config);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Null without a render configuration.
    Viewport* create_viewport(ViewportTemplate* viewport_template);
    void destroy_viewport(Viewport* viewport);
};

} // namespace korvalin

// World: one game-side scene with the units and levels spawned into it and one instance of every
// per-world service (physics scene, sound, particles, guis, viewports and more).
//
// Made by the application for a script (Application.new_world) after it has created the world's
// render side, destroyed by Application.release_world; main thread only. A member that cannot be
// made stays absent and its part of the world does nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/types.h"

namespace korvalin {

class JobDispatcher;
class LuaEnvironment;
class PhysicsSdk;
class PhysicsWorld;
class ResourceManager;
class SoundSystem;
class StateReflectionWriter;
class Unit;
class Viewport;
struct ViewportTemplate;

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

// Stands in until the world is built: a world with nothing in it, and the fields that rendering
// it from a script reads and writes.
class World {
public:
    // sound_output is the application's empty device text; sound may be null.
    World(ResourceManager* resources, JobDispatcher& jobs, StateReflectionWriter* writer,
          PhysicsSdk* physics, const char* sound_output, SoundSystem* sound,
          LuaEnvironment* environment, const WorldConfig* config);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // A viewport registered with the world's render side and kept in its list; null without a
    // template. The world frees the viewports still in its list when it goes (their twins go
    // with the render world, which is unregistered first).
    Viewport* create_viewport(ViewportTemplate* viewport_template);
    // Sends the twin's destroy and frees a viewport of this world (others are ignored).
    void destroy_viewport(Viewport* viewport);

    // The render time catches up with the world's time: render_delta is the time that passed;
    // returns the render time.
    f32 update_render_time();

    // The settings the world was created with.
    WorldConfig config;
    f32 render_delta = 0.0f;
    // The application's total time at the last render; 0 for a world never rendered.
    f64 last_render_stamp = 0.0;
    // Width and height of swap chain 0's back buffer at the last render.
    f32 render_size[2] = {};
    // Null for a world without physics.
    PhysicsWorld* physics_world = nullptr;
    // Every unit of the world, in spawn order.
    Array<Unit*> units{default_allocator()};
    // Every viewport of the world, in creation order.
    PodArray<Viewport*> viewports{default_allocator()};

private:
    StateReflectionWriter* writer_ = nullptr;
};

} // namespace korvalin

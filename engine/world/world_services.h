// WorldServices: the services one World works with, one pointer each. The first five are the
// caller's and outlive the world; the rest the world makes in its constructor, in the order listed,
// and its destructor takes down in about the reverse order, leaving each null.
//
// Filled and emptied by the World only, on the main thread; the world library's own code (units,
// levels, the script tables and flow nodes) reads it through World::services(). Code above the
// world reads the services it may use through the world's outside view instead. A member is null
// when it could not be had or the world was made without it (physics, sound or rendering off,
// no surface properties); every user tests for that.
#pragma once

namespace korvalin {

class AnimationBlenderSet;
class AnimationStateMachineSet;
class BakedLighting;
class DebugDrawer;
class GuiWorld;
class JobDispatcher;
class LineObject;
class LineObjectSet;
class LuaEnvironment;
class OrvellaWorld;
class ParticleWorld;
class PhysicsSdk;
class PhysicsWorld;
class ResourceManager;
class ScatterSystem;
class SimpleAnimationPlayer;
class SoundWorld;
class StateReflectionWriter;
class Storyteller;
class TerrainDecoration;
class UnitPools;
class VectorFieldWorld;
class WorldDecals;
class WorldOwners;

struct WorldServices {
    ResourceManager* resources = nullptr;
    JobDispatcher* jobs = nullptr;
    StateReflectionWriter* writer = nullptr;
    PhysicsSdk* physics_sdk = nullptr;
    LuaEnvironment* environment = nullptr;
    // What the lower worlds ask about the owners of their records; made first, freed last.
    WorldOwners* owners = nullptr;
    // The debug lines: depth-tested, without depth test, and on the screen, with the world's own
    // line objects in them (cleared every frame, kept until a script clears them, screen).
    LineObjectSet* world_lines = nullptr;
    LineObjectSet* no_depth_test_lines = nullptr;
    LineObjectSet* screen_line_set = nullptr;
    LineObject* frame_lines = nullptr;
    LineObject* permanent_lines = nullptr;
    LineObject* screen_lines = nullptr;
    PhysicsWorld* physics_world = nullptr;
    SimpleAnimationPlayer* simple_animation_player = nullptr;
    AnimationBlenderSet* blender_set = nullptr;
    AnimationStateMachineSet* state_machine_set = nullptr;
    ParticleWorld* particle_world = nullptr;
    SoundWorld* sound_world = nullptr;
    GuiWorld* gui_world = nullptr;
    DebugDrawer* debug_drawer = nullptr;
    OrvellaWorld* orvella_world = nullptr;
    Storyteller* storyteller = nullptr;
    // Made only when the settings name surface properties.
    WorldDecals* decals = nullptr;
    BakedLighting* baked_lighting = nullptr;
    // What the scatter system makes its brushes' units with; freed after it.
    UnitPools* unit_pools = nullptr;
    ScatterSystem* brush_system = nullptr;
    VectorFieldWorld* vector_field_world = nullptr;
    TerrainDecoration* terrain_decoration = nullptr;
};

} // namespace korvalin

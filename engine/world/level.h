// Level: a level resource placed in a World at a pose. It spawns the resource's units, its
// prototype and volume units, its static boxes and its particle effects, filtered by object sets;
// it runs its own flow graph and keeps its own script data; it holds the levels nested in it; and
// it remembers by slot what it spawned, so that scripts, flow and stories can address its units
// by index. Destroying it removes everything it spawned that is still there.
//
// Ownership: made by World::load_level from the World's allocator, and destroyed and freed by
// World::destroy_level or the World's destructor. Nested levels belong to their parent. The
// resource block is the resource manager's and must outlive the level.
//
// Threads: main thread only.
//
// Failure: a unit record whose "unit" resource is not loaded, and a nested record whose "level"
// resource is not loaded, leave an empty slot (logged). A level that would nest itself, or nest
// deeper than max_nesting_depth, is not placed again (logged). Units destroyed by scripts
// meanwhile are simply absent: every accessor and the destructor skip slots that no longer
// resolve. Arrays that cannot grow leave the level with fewer things placed, never a crash.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/script_data_store.h"
#include "script/flow/flow_instance.h"
#include "script/lua_reference_table.h"
#include "script/script_handle.h"
#include "world/level_resource.h"

namespace korvalin {

class Actor;
class Unit;
class World;

// Object set names (IdHash32 ids) a level is placed with.
using ObjectSetFilter = HashSet<u32>;

// Whether an object in sets is placed: always without an included filter; an object in no set
// always; one in any included set; else only when every one of its sets is in second (a null or
// empty second admits none of these).
bool object_set_filter(ObjectSetList sets, const ObjectSetFilter* included,
                       const ObjectSetFilter* second);

// Stores the entries of the data entry list (null: none) of level into store, in order: keys
// descend through the store's nested tables, and an entry whose tables are not there is read but
// not stored. A store without bytes first gets its empty root chain. Stops at the first entry that
// does not fit, and when the store has no memory for its root.
void read_level_data(const LevelResource& level, const u8* list, ScriptDataStore& store);

// Particle effect slots: not placed by the object sets, placed but not running; else the id of
// the running effect in the World's ParticleWorld.
enum LevelEffectSlot : i32 {
    level_effect_filtered = -1,
    level_effect_stopped = -2,
};

class Level {
public:
    static constexpr u32 script_tag = 0xa0db49ba;
    // Levels nested deeper than this are refused: a chain this long is a loop or a data fault.
    static constexpr u32 max_nesting_depth = 16;

    // parent is the level this one is nested in (null for a level the World loads).
    Level(Allocator& allocator, const LevelResource* resource, World* world, const Matrix4x4& pose,
          u64 name, const Level* parent = nullptr);
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    // The nested levels' content first, then level data, the units up to the background ones,
    // the prototype and volume units, the static boxes and the particle effects.
    void spawn_units(const ObjectSetFilter* included, const ObjectSetFilter* second);
    // The last background_unit_count units; every call spawns a new set.
    void spawn_background(const ObjectSetFilter* included, const ObjectSetFilter* second);
    void spawn_unit_range(u32 start, u32 end, const ObjectSetFilter* included,
                          const ObjectSetFilter* second);

    // The level flow's "level_loaded" event; the World's queued flow events are not run.
    void trigger_level_loaded();
    // A flow event, then the World's queued flow events.
    void trigger_flow_event(u32 event);
    // The input packed as input << 16 | node, then the World's queued flow events.
    void trigger_flow_input(u32 packed);
    // An input argument for the level flow's node (a unit as a pointer to its UnitReference);
    // the World's queued flow events are not run.
    void trigger_flow_input_with_unit(u32 node, u32 input, void* value);
    FlowVariable find_flow_variable(u32 name) const;
    FlowInstance flow_context();

    // The unit of slot i while its reference resolves; else null (also past the last slot).
    Unit* unit_by_index(u32 i) const;
    // The slot unit was spawned into while that slot still holds it; else -1.
    i32 unit_index(const Unit* unit) const;
    Unit* prototype_unit() const;
    // The level's name; 0 for a null level.
    static u64 resource_name(const Level* level);
    // The handles of the level and of every level nested in it stop resolving: a level on its
    // way out is gone to scripts at once, its nested levels with it, while it still waits to be
    // freed.
    void retire_script_handles();

    // Action 0 starts a slot's effect that is not running (one the object sets left out too);
    // on a running one, 1 destroys it (the slot can be started again) and 2 stops its spawning
    // (the id stays, so 0 then does nothing). Anything else, or an index past the effects, does
    // nothing.
    void control_particle_effect(u32 index, u32 action);

    // A level flow node's input to one of the level's sound-scape sources: source a takes
    // state b. Nothing without the level's sound-scape group.
    void flow_sound_scape_event(u32 a, u32 b);

    // Plays story index of the block with the World's storyteller, over the level's units that
    // its channels name; the story's id, or -1 when there is no such story (or no storyteller).
    i32 play_story(u32 index);

    u32 num_splines() const { return resource->spline_count(); }
    LevelSpline spline(u32 name) const { return resource->spline(name); }
    LevelSpline spline_by_index(u32 i) const { return resource->spline_by_index(i); }

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    Allocator* allocator;
    const LevelResource* resource;
    World* world;
    Matrix4x4 pose;
    Matrix4x4 inverse_pose;
    ScriptDataStore data;
    Array<Actor*> box_actors;
    // The graph's own instance data followed by its sub-flows' blocks; null when it has none.
    u8* flow_instance_data = nullptr;
    LuaReferenceTable flow_state;
    // One UnitReference per unit record; UnitReference::invalid() until spawned.
    Array<u32> units;
    HashMap<u64, u32, MurmurMix64> unit_slots; // Unit address → slot
    u32 prototype;                             // UnitReference
    Array<u32> volume_units;
    Array<i32> particle_effects;
    Array<Level*> nested_levels;
    u64 name;
    u32 depth; // 0 for a level the World loads
    const Level* parent;
    // The NavigationMesh over the block's navigation data (an empty one when it has none) at the
    // level's pose; null when none could be made.
    void* navigation_mesh = nullptr;
    // Handles of the level's scatter group and sound-scape group; no_group when it has none.
    static constexpr u32 no_group = 0xFFFFFFFFu;
    u32 scatter_group = no_group;
    u32 sound_scape_group = no_group;

private:
    void make_flow_instance();
    void place_nested_levels();
    Unit* spawn_editor_unit(MeshGeometry* geometry, u64 material, const ObjectSetFilter* included);
    void spawn_static_boxes(const ObjectSetFilter* included, const ObjectSetFilter* second);
    void start_particle_effect(u32 index);
    void add_scatter();
    void add_sound_scape(const ObjectSetFilter* included, const ObjectSetFilter* second);
};

// Navigation meshes belong to a library above this one, which installs how a level makes one
// over its navigation data at its pose and frees it. Until then (or with null functions) levels
// hold none.
using LevelNavigationMake = void* (*)(Allocator& allocator, const Matrix4x4& pose, const u8* data);
using LevelNavigationFree = void (*)(Allocator& allocator, void* mesh);
void set_level_navigation(LevelNavigationMake make, LevelNavigationFree free);

} // namespace korvalin

// FlockVisualizer: draws the agents of a Flock as a crowd of animated units without animating
// each one. The script spawns one display unit per agent through the visualizer and gives it
// fifteen hidden template units (five phases of three speed classes: standing, walking,
// running), which the world animates. Every frame visualize ranks the agents by their distance
// to the camera and exchanges units so that the l-th nearest agent shows a unit of the l-th added
// unit's resource (the material stays with the agent), picks each agent's template by its speed
// with hysteresis, places its unit at the agent's pose with a small size variation and copies
// the template's skeleton pose into it. Agents that reach GOAL_HOLD are retired: their goal
// becomes GOAL_REMOVED and their units are hidden for good.
//
// Slot j shows agent first_agent + j; slots whose agent the flock does not have are skipped.
// Units and templates are kept as UnitReferences and resolved at every use: a unit destroyed
// behind the visualizer's back is skipped.
//
// Ownership: the arrays live in the "flock_visualier" allocator, a proxy over the one given. The
// flock and the world are not owned; the caller keeps them alive and current (the script table
// keeps the flock's userdata referenced and looks the world up at every call). Spawned units stay
// in the world when the visualizer goes; only clear_units destroys them. Threads: main thread
// only. Failure: add_unit gives false when the unit cannot be spawned or listed; set_templates
// refuses (false, nothing changed) fewer than fifteen live templates or one without the "speed"
// state-machine variable.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class Flock;
class LuaEnvironment;
class World;

// The FlockVisualizer table, registered by the script game after the engine's tables (the Flock
// and World tables it reads must exist) on the main thread. Visualizers are made in allocator,
// which must outlive the tables' use. Wrong arguments raise Lua errors naming the function.
void register_flock_visualizer_script_api(LuaEnvironment& environment, Allocator& allocator);

class FlockVisualizer {
public:
    static constexpr u32 template_count = 15;

    FlockVisualizer(Allocator& backing, Flock* flock, World* world, i32 first_agent);
    FlockVisualizer(const FlockVisualizer&) = delete;
    FlockVisualizer& operator=(const FlockVisualizer&) = delete;

    bool add_unit(u64 resource, u64 material);
    void clear_units();
    bool set_templates(const u32* units, u32 count);
    void set_camera(const Vector3& position, const Vector3& forward);
    // dt has no effect: the templates carry the animation.
    void visualize(f32 dt);

    // The camera key of a point: its squared distance, doubled and raised by 100 behind the
    // camera.
    f32 camera_key(const Vector3& point) const;

    ProxyAllocator allocator;
    Flock* flock;
    World* world;
    PodArray<u32> units;     // UnitReferences, in the order added
    PodArray<u32> templates; // UnitReferences, phase + 5 x speed class
    PodArray<i32> slot_template;
    Vector3 camera_position{0, 0, 0};
    Vector3 camera_forward{0, 0, 0};
    PodArray<u32> order; // slots by camera key
    PodArray<u64> unit_resource;
    PodArray<u32> unit_material;
    PodArray<u64> materials;
    PodArray<i32> slot_unit; // -1 once the slot's agent is retired
    PodArray<u8> dirty;
    i32 first_agent;

private:
    // A unit of the resource with the material, at the identity, awake for good; invalid() when
    // it cannot be spawned.
    u32 spawn(u64 resource, u64 material);
    void exchange(u32 slot_a, u32 slot_b);
    void show_slot(u32 slot, u32 agent);
};

} // namespace korvalin

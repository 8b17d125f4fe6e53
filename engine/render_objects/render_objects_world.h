// RenderObjectsWorld: what the render objects reach of the world that placed them beyond the
// NodePoses view of their unit's scene graph (through which they read and write their nodes'
// local transforms): the waking of units and the light materials units own. The world library
// sits above this one; each World installs its own on the cameras, lights and meshes of the units
// it spawns, so nothing here is global.
//
// Main thread only, between world updates. Nothing fails: a unit reference that names no live
// unit wakes nothing.
//
// The world also installs it on the line objects it makes for scripts (their placed_by), so that
// LineObject.dispatch reaches the set that owns one.
// The scatter pools keep units of their world out of its lists for reuse and put them back; they
// hold those units as opaque WorldUnit pointers and the live ones by reference. A pooled unit is
// dead to scripts (its reference no longer resolves) until add_unit revives it with a new
// reference.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"

namespace korvalin {

class LineObject;
class Light;
struct BakedUnit;
// A unit of the world, opaque to this library: the world hands out and takes back its own units.
struct WorldUnit;

class RenderObjectsWorld {
public:
    // Keeps the live unit that reference (a UnitReference) names awake for frames more frames
    // of its own world; nothing for a reference that names none.
    virtual void wake_unit(u32 reference, u32 frames) = 0;
    // Gives the light, one of the unit's own, a clone of the unit's material of that name
    // (IdHash32; 0 for none), as the unit does. Nothing when reference names no live unit or
    // the light is not one of its lights.
    virtual void set_light_material(u32 reference, Light& light, u32 material) = 0;
    // The scene graph of the live unit that reference names, and its render handle (-1 when it
    // has no twin); false, touching neither, when it names none.
    virtual bool unit_scene_graph(u32 reference, NodePoses*& graph, i32& render_handle) = 0;

    // Sends the line object's lines to the render side through the set that owns it, when world
    // (a World's address, as its script userdata holds it) is this world and it made the line
    // object for a script and has not destroyed it; false, and nothing sent, otherwise.
    virtual bool dispatch_line_object(const void* world, LineObject& line_object) = 0;

    // Baked lighting's view of the live unit of this world that reference names; false, out
    // untouched, when it names none.
    virtual bool baked_unit(u32 reference, BakedUnit& out) const = 0;
    // Appends baked lighting's view of every unit of this world, in the world's unit order.
    virtual void baked_units(PodArray<BakedUnit>& out) const = 0;
    // Scatter pools' units, all of this world. A new unit of the "unit" resource of that name (the
    // type's default stands in for one not loaded) at pose, listed and awake, after its spawned
    // event has run (which may call scripts). Its reference, which names no unit when the world
    // could make none (with a log line) or the event had it destroyed.
    virtual u32 spawn_unit_at_pose(u64 unit_name, const Matrix4x4& pose) = 0;
    // Revives a unit remove_unit_from_lists took out, at pose, with a new reference.
    virtual void add_unit(WorldUnit& unit, const Matrix4x4& pose) = 0;
    // Takes a live unit out of every list and kills it without freeing it.
    virtual void remove_unit_from_lists(WorldUnit& unit) = 0;
    // Destroys a unit that is in the lists (its despawn event may call scripts); frees one that is
    // out of them.
    virtual void destroy_unit(WorldUnit& unit) = 0;
    virtual void free_unit(WorldUnit& unit) = 0;
    // The live unit of this world that reference names; null for none.
    virtual WorldUnit* live_unit(u32 reference) const = 0;
    virtual u32 unit_reference(const WorldUnit& unit) const = 0;
    // The unit's scene graph, for the accessors above; node 0 is its root.
    virtual NodePoses& unit_nodes(WorldUnit& unit) = 0;

protected:
    ~RenderObjectsWorld() = default;
};

} // namespace korvalin

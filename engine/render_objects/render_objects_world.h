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
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"

namespace korvalin {

class LineObject;
class Light;
struct BakedUnit;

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

protected:
    ~RenderObjectsWorld() = default;
};

} // namespace korvalin

// RenderObjectsWorld: what the render objects reach of the world that placed them beyond the
// plain NodePoses view of their unit's scene graph: the nodes' local transforms, which only the
// world may write, the waking of units and the light materials units own. The world library sits
// above this one; each World installs its own on the cameras, lights and meshes of the units it
// spawns, so nothing here is global.
//
// Local transforms are kept as the world keeps them: unit axes as rows, a position and one scale
// per axis. A setter writes the node and marks it dirty (its bit and the any-node byte), so the
// world's next scene update recomputes its world matrix and reflects it; world matrices change
// only then.
//
// The graph passed must be the scene graph of a unit of that world and the node one of its nodes
// (the component's own, as the unit set it up). Main thread only, between world updates. Nothing
// fails: a unit reference that names no live unit wakes nothing.
//
// The world also installs it on the line objects it makes for scripts (their placed_by), so that
// LineObject.dispatch reaches the set that owns one.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/node_poses.h"

namespace korvalin {

class LineObject;
class Light;
struct BakedUnit;

class RenderObjectsWorld {
public:
    virtual Vector3 local_position(const NodePoses& graph, u32 node) const = 0;
    // The local rotation's rows as stored (unit axes).
    virtual Matrix3x3 local_rotation(const NodePoses& graph, u32 node) const = 0;
    // The rotation rows times their scale, the position in row 3.
    virtual Matrix4x4 local_pose(const NodePoses& graph, u32 node) const = 0;

    // Each keeps the parts of the local transform it does not name.
    virtual void set_local_position(NodePoses& graph, u32 node, const Vector3& position) = 0;
    virtual void set_local_rotation(NodePoses& graph, u32 node, const Matrix3x3& rotation) = 0;
    // Axis lengths become the scale, the normalised axes the rotation, row 3 the position.
    virtual void set_local_pose(NodePoses& graph, u32 node, const Matrix4x4& pose) = 0;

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
    // Only the scale of the local transform changes.
    virtual void set_local_scale(NodePoses& graph, u32 node, const Vector3& scale) = 0;

protected:
    ~RenderObjectsWorld() = default;
};

} // namespace korvalin

// The scene-node accessors: ten script functions that cameras, lights, meshes and LOD objects
// share to read and write the local transform of the node that places them and to read its
// world transform: node, local_position, set_local_position, local_rotation, set_local_rotation,
// local_pose, set_local_pose, world_position, world_rotation, world_pose.
//
// The setters take (component, unit, value), or (component, value) with no unit: they write the
// component's own node and then wake the unit given for five frames, the owner or any other, so
// that the next scene update moves the node's world matrix. A unit that no longer resolves wakes
// nothing and the node is written all the same. World reads give the world matrix of the last
// scene update, so a local write shows there only after the next one.
//
// Each table's registrar calls register_node_accessors before its own functions. The reader it
// passes decides what argument 1 may be; it raises a Lua error naming the function for anything
// else (the accessors read nothing before that). Values are script temporaries; a vector,
// quaternion or matrix argument that is none raises a Lua error naming the function. Main thread
// only; the kind record must outlive the environment.
#pragma once

#include "foundation/math/node_poses.h"

struct lua_State;

namespace korvalin {

class LuaEnvironment;
class RenderObjectsWorld;

// The node a component is placed by, and the world that placed it.
struct SceneNode {
    NodePoses* graph;
    u32 node;
    RenderObjectsWorld* world;
};

struct SceneNodeKind {
    const char* table;
    // The component at index as its node; raises "<table>.<function>: ..." when it is none.
    SceneNode (*read)(lua_State* L, int index, const char* table, const char* function);
};

void register_node_accessors(LuaEnvironment& environment, const SceneNodeKind& kind);

} // namespace korvalin

/*
 * Gives each script table the same set of functions for reading and writing a component's scene
 * node. Each function first builds a NodeCall, which takes the table's SceneNodeKind from the
 * closure, turns argument 1 into a node and then serves the remaining arguments. Getters push a
 * value from the node graph. Setters read their value, write the local transform and finally wake
 * the unit they were given. register_node_accessors binds the whole list to one kind record, so
 * the functions hold no state of their own.
 */
#include "render_objects/scene_node_accessors.h"

#include "render_objects/render_objects_world.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace korvalin {

namespace {

constexpr u32 wake_frames = 5;

// The call's arguments, with the component of argument 1 read first.
struct NodeCall {
    // The members are initialised in the order they are declared, not the order written here: name
    // needs kind.table, math needs name.text, and node comes last. Reordering the declarations
    // would hand math a name that is not built yet.
    NodeCall(lua_State* L, const char* function)
        : kind(*static_cast<const SceneNodeKind*>(lua_touserdata(L, lua_upvalueindex(1)))),
          name(qualified(kind.table, function)), math(L, name.text),
          node(kind.read(L, 1, kind.table, function)) {}

    struct Name {
        char text[64];
    };
    static Name qualified(const char* table, const char* function) {
        Name name;
        // snprintf cuts a longer name to 63 characters and a terminator, so a long table name
        // shortens the error text but cannot overrun the buffer.
        std::snprintf(name.text, sizeof name.text, "%s.%s", table, function);
        return name;
    }

    // Reads the stored world matrix and computes nothing, so a local write just made is not in it.
    const Matrix4x4& world() const { return node.graph->worlds[node.node]; }

    // The setters' value comes last: after the unit, or alone.
    i32 value_index() const { return math.count() >= 3 ? 3 : 2; }
    // Wakes the unit of argument 2, when the call has one that resolves.
    void wake() const {
        if (math.count() < 3 || lua_type(math.L, 2) != LUA_TLIGHTUSERDATA)
            return;
        // A unit arrives as a light userdata whose lowest bit is set and whose value fits 32 bits;
        // the rest is the unit reference. For example 0x2B passes both tests and wakes unit 0x15.
        // Other values are ignored without an error.
        auto value = reinterpret_cast<uintptr_t>(lua_touserdata(math.L, 2));
        if ((value & 1) && value <= 0xFFFFFFFFu)
            node.world->wake_unit(u32(value >> 1), wake_frames);
    }

    const SceneNodeKind& kind;
    Name name;
    MathArguments math;
    SceneNode node;
};

int node(lua_State* L) {
    NodeCall call(L, "node");
    lua_pushinteger(L, lua_Integer(call.node.node));
    return 1;
}

int local_position(lua_State* L) {
    NodeCall call(L, "local_position");
    return call.math.push(call.node.graph->local_position(call.node.node));
}

int set_local_position(lua_State* L) {
    NodeCall call(L, "set_local_position");
    // The value is read before the node is touched, so a bad argument raises its error with
    // nothing written and no unit woken. With three arguments it is read at index 3, with two at
    // index 2.
    Vector3 position = call.math.vector3(call.value_index());
    call.node.graph->set_local_position(call.node.node, position);
    call.wake();
    return 0;
}

int local_rotation(lua_State* L) {
    NodeCall call(L, "local_rotation");
    Matrix3x3 rotation = call.node.graph->local_rotation(call.node.node);
    return call.math.push(Quaternion::from_matrix3(rotation));
}

int set_local_rotation(lua_State* L) {
    NodeCall call(L, "set_local_rotation");
    // from_quaternion divides by the squared length: a quaternion of any length gives the
    // rotation of its normalised form.
    Matrix3x3 rotation = Matrix3x3::from_quaternion(call.math.quaternion(call.value_index()));
    call.node.graph->set_local_rotation(call.node.node, rotation);
    call.wake();
    return 0;
}

int local_pose(lua_State* L) {
    NodeCall call(L, "local_pose");
    return call.math.push(call.node.graph->local_pose(call.node.node));
}

int set_local_pose(lua_State* L) {
    NodeCall call(L, "set_local_pose");
    Matrix4x4 pose = call.math.matrix4x4(call.value_index());
    call.node.graph->set_local_pose(call.node.node, pose);
    call.wake();
    return 0;
}

int world_position(lua_State* L) {
    NodeCall call(L, "world_position");
    // Row 3 of the matrix holds the translation; its fourth element is dropped.
    const f32* row = call.world().m[3];
    return call.math.push(Vector3{row[0], row[1], row[2]});
}

int world_rotation(lua_State* L) {
    NodeCall call(L, "world_rotation");
    return call.math.push(Quaternion::from_matrix(call.world()));
}

int world_pose(lua_State* L) {
    NodeCall call(L, "world_pose");
    return call.math.push(call.world());
}

struct Accessor {
    const char* name;
    lua_CFunction function;
};

constexpr Accessor accessors[] = {
    {"node", node},
    {"local_position", local_position},
    {"set_local_position", set_local_position},
    {"local_rotation", local_rotation},
    {"set_local_rotation", set_local_rotation},
    {"local_pose", local_pose},
    {"set_local_pose", set_local_pose},
    {"world_position", world_position},
    {"world_rotation", world_rotation},
    {"world_pose", world_pose},
};
static_assert(std::size(accessors) == 10);

} // namespace

// The record's address, not a copy, becomes the closure's upvalue, which NodeCall reads back on
// each call. The const_cast only satisfies the untyped parameter, as the functions use the record
// as const.
void register_node_accessors(LuaEnvironment& environment, const SceneNodeKind& kind) {
    for (const Accessor& accessor : accessors)
        environment.register_function(kind.table, accessor.name, accessor.function,
                                      const_cast<SceneNodeKind*>(&kind));
}

} // namespace korvalin

// The linear sweeps of the PhysicsWorld table: a sphere, a capsule or a box moved in a straight
// line, with its hits nearest first.
#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "physics/physics_world.h"
#include "physics/query_script.h"
#include "script/script_temporaries.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Sweeps shape (its kind and size set) from argument 2 to argument 3 and pushes the result.
int sweep(const QueryCall& call, SweepShape& shape, i32 max_hits_index) {
    lua_State* L = call.L;
    Vector3 from = call.vector3(2);
    Vector3 to = call.vector3(3);
    // A missing or non-numeric limit reads as 0, which gives an empty table when the sweep hits
    // something.
    i64 max_hits = i64(lua_tointeger(L, max_hits_index));
    QueryFilter filter = default_query_filter;
    shape.flags = 0;
    // The options are a flat run of names and values after the limit. A known name also steps over
    // its value; other arguments are passed over one at a time. The test i < top keeps a last name
    // without a value from reading past the arguments.
    for (i32 i = max_hits_index + 1, top = call.count(); i <= top; ++i) {
        const char* option = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr;
        if (!option)
            continue;
        if (std::strcmp(option, "report_initial_overlap") == 0) {
            shape.flags |= sweep_initial_overlap;
            ++i; // its value is not read
        } else if (std::strcmp(option, "types") == 0 && i < top) {
            read_query_kind(lua_tostring(L, ++i), filter.kind);
        } else if (std::strcmp(option, "collision_filter") == 0 && i < top) {
            filter.filter = named_collision_filter(call.string(++i));
        }
    }
    Vector3 path = math::subtract(to, from);
    f32 distance = math::length(path);
    // Too short to move, or not a distance at all (NaN, infinite): nothing to sweep.
    if (!(distance >= 1e-5f) || !std::isfinite(distance)) {
        lua_newtable(L);
        return 1;
    }
    shape.position = from;
    // The distance is at least 1e-5 here, so the direction has unit length: a path of (0, 3, 4)
    // gives distance 5 and direction (0, 0.6, 0.8).
    shape.direction = math::scale(path, 1.0f / distance);
    shape.distance = distance;
    // With a limit of 1 or less there is no use for more than one hit, so not all of them are
    // asked for.
    shape.all_hits = max_hits > 1;
    SweepResult result(call.world.allocator());
    call.world.sweep(shape, filter, result);
    // A sweep that ran and met nothing answers nil, while a path too short to sweep answers an
    // empty table; scripts can meet both.
    if (!result.hit) {
        lua_pushnil(L);
        return 1;
    }
    // The sort comes before the cut, so that a limit of 2 on five hits keeps the two nearest.
    sort_hits(result.hits);
    u32 count = result.hits.size();
    // Compared as i64, so a negative limit stays below the count and ends as 0 instead of wrapping
    // to a huge unsigned number.
    if (max_hits < i64(count))
        count = max_hits > 0 ? u32(max_hits) : 0;
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        const RaycastHit& hit = result.hits[i];
        lua_createtable(L, 0, 4);
        lua_push_vector3(call.environment, L, hit.position);
        lua_setfield(L, -2, "position");
        lua_push_vector3(call.environment, L, hit.normal);
        lua_setfield(L, -2, "normal");
        lua_pushnumber(L, hit.distance);
        lua_setfield(L, -2, "distance");
        push_actor(L, hit.actor);
        lua_setfield(L, -2, "actor");
        // Lua lists start at 1. The call pops the hit's table, which leaves the result table on
        // top for the next round and for the return.
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

SweepShape sphere_shape(f32 radius) {
    SweepShape shape{};
    shape.kind = sweep_sphere;
    shape.radius = radius;
    return shape;
}

} // namespace

int physics_world_linear_sphere_sweep(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.linear_sphere_sweep");
    SweepShape shape = sphere_shape(call.number(4));
    return sweep(call, shape, 5);
}

int physics_world_linear_capsule_sweep(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.linear_capsule_sweep");
    // A number where the rotation belongs means the sphere's argument list was passed: argument 4
    // is the radius and the limit is argument 5, not 7.
    if (lua_type(L, 4) == LUA_TNUMBER) {
        log_info("Lua", "PhysicsWorld.linear_capsule_sweep() called without rotation and "
                        "half_height. Use PhysicsWorld.linear_sphere_sweep() for swept sphere "
                        "tests.");
        SweepShape shape = sphere_shape(call.number(4));
        return sweep(call, shape, 5);
    }
    SweepShape shape{};
    shape.kind = sweep_capsule;
    shape.rotation = math::normalize_or_identity(call.quaternion(4));
    shape.radius = call.number(5);
    shape.half_length = call.number(6);
    return sweep(call, shape, 7);
}

int physics_world_linear_obb_sweep(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.linear_obb_sweep");
    SweepShape shape{};
    shape.kind = sweep_box;
    shape.half_extents = call.vector3(4);
    // The box gives its orientation as three axes in the order right, forward, up, where the
    // capsule gives a quaternion.
    math::Axes axes = math::rotation_axes(call.quaternion(5));
    shape.axes[0] = axes.right;
    shape.axes[1] = axes.forward;
    shape.axes[2] = axes.up;
    return sweep(call, shape, 6);
}

} // namespace korvalin

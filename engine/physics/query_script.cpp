/*
 * Reads the arguments that the Lua query functions share and turns ray cast results into Lua
 * values. Constructing a QueryCall settles the world argument first; the option reader then
 * adjusts a mode and filter that the caller has set to defaults, and make_ray decides whether
 * there is anything to cast. Results go out through push_raycast_result, whose number of values
 * depends on the mode alone when the caller does cast. The registrar's state lives in one
 * function-local static that the script functions reach through its accessor.
 */
#include "physics/query_script.h"

#include "foundation/math/math_values.h"
#include "foundation/text/id_hash.h"
#include "physics/physics_properties.h"
#include "physics/physics_script_api.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

QueryScriptState& query_script_state() {
    static QueryScriptState state;
    return state;
}

namespace {

// The world is dereferenced straight after the check, so this relies on refuse raising a Lua error
// and not returning.
PhysicsWorld& checked_world(const MathArguments& call) {
    PhysicsWorld* world = lua_physics_world(call.L, 1);
    if (!world)
        call.refuse(1, "a live PhysicsWorld");
    return *world;
}

} // namespace

// The MathArguments base is built before the members, so checked_world can already use L and
// refuse. The function member is not set at that point, so checked_world must not call fail.
QueryCall::QueryCall(lua_State* state, const char* function)
    : MathArguments(state, function), world(checked_world(*this)), function(function) {}

void QueryCall::fail(const char* why) const {
    luaL_error(L, "%s: %s", function, why);
    __builtin_unreachable(); // luaL_error raises the error; it never comes back
}

const char* QueryCall::string(i32 index) const {
    // The strict type test refuses numbers, which lua_tostring would otherwise convert in place.
    if (lua_type(L, index) != LUA_TSTRING)
        refuse(index, "a string");
    return lua_tostring(L, index);
}

void read_query_kind(const char* value, u32& kind) {
    if (!value)
        return;
    if (std::strcmp(value, "statics") == 0)
        kind = query_statics;
    else if (std::strcmp(value, "dynamics") == 0)
        kind = query_dynamics;
    else if (std::strcmp(value, "both") == 0)
        kind = query_both;
}

CollisionFilter named_collision_filter(const char* name) {
    CollisionFilter filter;
    const PhysicsProperties* properties = global_physics_properties();
    if (properties && properties->collision_filter(IdHash32(name).id, filter))
        return filter;
    return default_query_filter.filter;
}

// Later options override earlier ones. With "types", "statics", "any" the first step consumes two
// arguments and sets the kind, then "any" sets the mode. A "types" or "collision_filter" in last
// place has no value to take and is skipped. A "types" value that is no string leaves the kind
// alone, whereas such a "collision_filter" value raises an error.
void read_raycast_options(const QueryCall& call, i32 first, u32& mode, QueryFilter& filter) {
    lua_State* L = call.L;
    for (i32 i = first, top = call.count(); i <= top; ++i) {
        if (lua_type(L, i) != LUA_TSTRING)
            continue;
        const char* option = lua_tostring(L, i);
        if (std::strcmp(option, "any") == 0)
            mode = raycast_variant_any;
        else if (std::strcmp(option, "closest") == 0)
            mode = raycast_variant_closest;
        else if (std::strcmp(option, "all") == 0)
            mode = raycast_variant_all;
        else if (std::strcmp(option, "types") == 0 && i < top)
            read_query_kind(lua_tostring(L, ++i), filter.kind);
        else if (std::strcmp(option, "collision_filter") == 0 && i < top)
            filter.filter = named_collision_filter(call.string(++i));
    }
}

bool make_ray(const Vector3& origin, const Vector3& direction, f32 max_distance, Ray& ray) {
    ray.origin = origin;
    ray.direction = math::normalize_or_zero(direction);
    // The argument order matters: std::min returns its first argument when the comparison fails,
    // so a NaN distance stays NaN and is rejected below. Swapped, it would become the largest
    // float and cast.
    ray.length = std::min(max_distance, math::largest_valid_float);
    // NaN fails both tests, so a NaN direction or distance casts nothing.
    return math::length(ray.direction) > 0.0f && ray.length > 0.0f;
}

void sort_hits(PodArray<RaycastHit>& hits) {
    std::sort(hits.begin(), hits.end(), [](const RaycastHit& a, const RaycastHit& b) {
        return a.distance < b.distance;
    });
}

// The reference is resolved at push time, because the actor may have been destroyed between the
// query and its delivery.
void push_actor(lua_State* L, const ActorReference& reference) {
    if (Actor* actor = resolve_actor_reference(reference))
        push_script_record(L, actor);
    else
        lua_pushnil(L);
}

int push_raycast_result(LuaEnvironment& environment, lua_State* L, u32 mode,
                        RaycastResult& result) {
    if (mode == raycast_variant_any) {
        lua_pushboolean(L, result.hit);
        return 1;
    }
    if (mode == raycast_variant_all) {
        // No hits give nil, not an empty table.
        if (!result.hit || result.hits.size() == 0) {
            lua_pushnil(L);
            return 1;
        }
        sort_hits(result.hits);
        lua_createtable(L, i32(result.hits.size()), 0);
        for (u32 i = 0; i < result.hits.size(); ++i) {
            const RaycastHit& hit = result.hits[i];
            // Each hit is an array of position, distance, normal and actor. Every lua_rawseti pops
            // the value it stores, so -2 is the hit's table for the first four and the outer table
            // for the last.
            lua_createtable(L, 4, 0);
            lua_push_vector3(environment, L, hit.position);
            lua_rawseti(L, -2, 1);
            lua_pushnumber(L, hit.distance);
            lua_rawseti(L, -2, 2);
            lua_push_vector3(environment, L, hit.normal);
            lua_rawseti(L, -2, 3);
            push_actor(L, hit.actor);
            lua_rawseti(L, -2, 4);
            lua_rawseti(L, -2, i32(i + 1));
        }
        return 1;
    }
    lua_pushboolean(L, result.hit);
    if (!result.hit) {
        // The nils keep the count at five, so a value pushed after the results has the same
        // argument position for a hit and a miss.
        for (int i = 0; i < 4; ++i)
            lua_pushnil(L);
        return 5;
    }
    lua_push_vector3(environment, L, result.closest.position);
    lua_pushnumber(L, result.closest.distance);
    lua_push_vector3(environment, L, result.closest.normal);
    push_actor(L, result.closest.actor);
    return 5;
}

} // namespace korvalin

// PhysicsWorld.overlap and PhysicsWorld.immediate_overlap, and the callback that hands a queued
// overlap's actors to its script function.
#include "foundation/math/math_values.h"
#include "foundation/memory/allocator.h"
#include "physics/physics_world.h"
#include "physics/query_script.h"
#include "script/script_handle.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// The defaults a call starts from: a sphere of size 1 at the origin, under the default filter,
// collecting hits instead of stopping at one. Keys that are not given leave their field as it is
// here.
struct OverlapOptions {
    OverlapShape shape = {overlap_sphere, Matrix4x4::identity(), {1, 1, 1}};
    QueryFilter filter = default_query_filter;
    bool any = false;
    bool use_global_table = false;
};

bool is(const char* key, const char* name) {
    return std::strcmp(key, name) == 0;
}

// Key/value pairs from first on; later keys override earlier ones.
OverlapOptions read_overlap_options(const QueryCall& call, i32 first, bool allow_global_table) {
    // The index moves by one for a flag key and by two for a key with a value. In ("any", "size",
    // 2) the flag is read at first, the key at first + 1 and its number at first + 2.
    lua_State* L = call.L;
    OverlapOptions o;
    for (i32 i = first, top = call.count(); i <= top; ++i) {
        // Null for an argument that is neither string nor number; such an argument is passed over
        // by itself, and the next one is tried as a key.
        const char* key = lua_tostring(L, i);
        if (!key)
            continue;
        if (is(key, "any")) {
            o.any = true;
            continue;
        }
        if (is(key, "use_global_table")) {
            // Where the caller does not allow the shared table the key is still accepted, but
            // leaves the option false.
            o.use_global_table = allow_global_table;
            continue;
        }
        // Tested before a value is taken, so an unknown key skips just itself and not the argument
        // after it.
        bool valued = is(key, "shape") || is(key, "position") || is(key, "rotation") ||
                      is(key, "pose") || is(key, "size") || is(key, "types") ||
                      is(key, "collision_filter");
        if (!valued)
            continue;
        // A valued key in last place has nothing to read and is dropped.
        if (i == top)
            break;
        i32 value = ++i;
        if (is(key, "shape")) {
            const char* kind = call.string(value);
            const char* kinds[] = {"sphere", "aabb", "oobb", "capsule"};
            // The index in kinds is stored as the shape kind, so the order of the names has to
            // match the values of the OverlapShape kinds. An unknown name leaves the kind as it
            // was.
            for (u32 k = 0; k < 4; ++k)
                if (is(kind, kinds[k]))
                    o.shape.kind = k;
        } else if (is(key, "position")) {
            // Row 3 of the pose is the translation. Position writes just that row and rotation
            // carries it over, so the two may come in either order; a later pose replaces both.
            math::set_row(o.shape.pose, 3, call.vector3(value));
        } else if (is(key, "rotation")) {
            o.shape.pose =
                math::rotation_matrix(call.quaternion(value), math::row(o.shape.pose, 3));
        } else if (is(key, "pose")) {
            o.shape.pose = call.matrix4x4(value);
        } else if (is(key, "size")) {
            // A single number gives a uniform size: 2 becomes {2, 2, 2}.
            if (lua_type(L, value) == LUA_TNUMBER) {
                f32 s = call.number(value);
                o.shape.size = {s, s, s};
            } else {
                o.shape.size = call.vector3(value);
            }
        } else if (is(key, "types")) {
            read_query_kind(lua_tostring(L, value), o.filter.kind);
        } else {
            o.filter.filter = named_collision_filter(call.string(value));
        }
    }
    return o;
}

void run_overlap(PhysicsWorld& world, const OverlapOptions& o, OverlapResult& result) {
    if (o.any)
        world.overlap_any(o.shape, o.filter, result);
    else
        world.overlap_all(o.shape, o.filter, result);
}

// Appends the actors that still resolve to the table on top, from 1 on.
void fill_actor_table(lua_State* L, const OverlapResult& result) {
    // Counts the actors pushed, not the references visited, so the table has no holes: with three
    // references whose second is stale, the others land at 1 and 2.
    i32 n = 0;
    for (const ActorReference& reference : result.actors) {
        if (Actor* actor = resolve_actor_reference(reference)) {
            push_script_record(L, actor);
            lua_rawseti(L, -2, ++n);
        }
    }
}

// Unlists and deletes a request. It must still be in the pending list, which overlap_callback
// checks before it gets here; the pointer is dead afterwards.
void forget_request(OverlapRequest* request) {
    QueryScriptState& state = query_script_state();
    Array<OverlapRequest*>& pending = *state.pending_overlaps;
    pending.erase(std::find(pending.begin(), pending.end(), request));
    delete_object(*state.allocator, request);
}

void overlap_callback(PhysicsWorld*, void* record) {
    auto& result = *static_cast<OverlapResult*>(record);
    auto* request = static_cast<OverlapRequest*>(result.user_data);
    // After the script shutdown the request is gone: nothing is read through it then.
    Array<OverlapRequest*>* pending = query_script_state().pending_overlaps;
    if (!pending || std::find(pending->begin(), pending->end(), request) == pending->end())
        return;
    lua_State* L = request->L;
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    if (environment) {
        // The callback runs on the main state's stack, so its height is restored afterwards,
        // whatever the call left there.
        i32 top = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, request->callback);
        i32 count = 0;
        if (result.kind == 0) {
            if (request->table == -1) {
                lua_createtable(L, i32(result.actors.size()), 0);
            } else {
                lua_rawgeti(L, LUA_REGISTRYINDEX, request->table);
                // The shared table still holds the previous result. Without this, an overlap of
                // two actors after one of five would leave the old entries 3 to 5 in place.
                for (i32 i = i32(lua_objlen(L, -1)); i > 0; --i) {
                    lua_pushnil(L);
                    lua_rawseti(L, -2, i);
                }
            }
            fill_actor_table(L, result);
            // A miss, or a hit whose actor is gone by now, leaves count at 0: the function is
            // still called, and its parameter reads as nil.
            count = 1;
        } else if (result.hit && resolve_actor_reference(result.actor)) {
            push_script_record(L, result.actor.actor);
            count = 1;
        }
        environment->pcall(L, false, count, 0);
        lua_settop(L, top);
        // Gives up the function's registry slot. The shared table's reference is kept for later
        // overlaps, so a script that wants to keep those results has to copy them out.
        luaL_unref(L, LUA_REGISTRYINDEX, request->callback);
    }
    // Last, because the lines above still read the callback and table references from the request.
    forget_request(request);
}

// The registry reference of the table every "use_global_table" overlap refills, made on first
// use.
i32 shared_result_table(lua_State* L) {
    QueryScriptState& state = query_script_state();
    // A registry reference means something only in the state that made it, so a different state
    // gets a new table. Callers pass the main state: a coroutine's own pointer would differ and
    // cause a new table to be made.
    if (state.shared_table == -1 || state.shared_table_state != L) {
        lua_newtable(L);
        state.shared_table = luaL_ref(L, LUA_REGISTRYINDEX);
        state.shared_table_state = L;
    }
    return state.shared_table;
}

} // namespace

// Queues an overlap: arguments are the world, the function and then the options. The request holds
// what the callback needs later, and its script record is the return value.
int physics_world_overlap(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.overlap");
    if (lua_type(L, 2) != LUA_TFUNCTION)
        call.refuse(2, "a function");
    OverlapOptions options = read_overlap_options(call, 3, true);
    OverlapRequest* request = &call.make_listed(query_script_state().pending_overlaps);
    // Callbacks run on the main state: a coroutine that asked may be long gone.
    request->L = call.environment.state();
    // luaL_ref pops what it stores, so a copy is pushed. A coroutine shares its registry with the
    // main state, which is why a reference made through L can be read through request->L.
    lua_pushvalue(L, 2);
    request->callback = luaL_ref(L, LUA_REGISTRYINDEX);
    request->table = options.use_global_table ? shared_result_table(request->L) : -1;
    // Pushed first: nothing reads the request after the world has it.
    push_script_record(L, request);
    OverlapResult result(call.world.allocator());
    // The way back from the world's result to this request; overlap_callback reads it before
    // anything else.
    result.user_data = request;
    result.callback = overlap_callback;
    run_overlap(call.world, options, result);
    return 1;
}

// Answers within the call: no request or callback is set up, and the result is read as soon as
// run_overlap returns. Options start at argument 2, as there is no function to pass.
int physics_world_immediate_overlap(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.immediate_overlap");
    OverlapOptions options = read_overlap_options(call, 2, false);
    OverlapResult result(call.world.allocator());
    run_overlap(call.world, options, result);
    if (!options.any) {
        lua_createtable(L, i32(result.actors.size()), 0);
        fill_actor_table(L, result);
        return 1;
    }
    push_actor(L, result.hit ? result.actor : ActorReference{nullptr, -1});
    return 1;
}

} // namespace korvalin

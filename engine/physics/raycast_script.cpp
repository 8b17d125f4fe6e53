/*
 * Gives Lua reusable ray casts with a callback, and an immediate cast that returns its result. A
 * Raycast record is owned by a userdata that holds a pointer to it; cast hands the world a query
 * that names the record, and the world later calls raycast_callback, which runs the script's
 * function. While casts are pending, a registry reference keeps the userdata from being collected,
 * so the record outlives the queries that point to it. Registration must come before use, since it
 * makes the list against which callbacks check their record. Shutdown drops that list, after which
 * late callbacks do nothing.
 */
#include "physics/raycast_script.h"

#include "foundation/math/math_values.h"
#include "foundation/memory/allocator.h"
#include "physics/physics_script_api.h"
#include "physics/physics_world.h"
#include "physics/query_script.h"

#include <algorithm>

namespace korvalin {

struct Raycast {
    explicit Raycast(Allocator& allocator) : allocator(allocator) {}

    // Kept in the record so that it can still be freed by __gc after the registrar's lists are
    // gone.
    Allocator& allocator;
    i32 world = LUA_NOREF; // the PhysicsWorld userdata, which reads null once the world is gone
    u32 mode = raycast_variant_closest;
    QueryFilter filter = default_query_filter;
    QueryCache cache; // kept across the casts: the layer starts from the shape hit last
    lua_State* L = nullptr;
    i32 callback = LUA_NOREF;
    i32 self = LUA_NOREF; // the userdata, held while casts are pending
    // Casts whose callback has not finished. Going from 0 to 1 takes the self reference, and
    // returning to 0 gives it up.
    i32 pending = 0;
    // A script called __gc itself while casts were pending: the world still holds the record, so
    // it goes once they are delivered, without calling Lua.
    bool released = false;
};

namespace {

constexpr const char* raycast_table = "Raycast";

// Compares addresses only and never reads through the pointer, so it may be asked about a record
// that has been freed. Once the list is dropped, no record counts as live.
bool is_live(Raycast* raycast) {
    Array<Raycast*>* raycasts = query_script_state().raycasts;
    return raycasts && std::find(raycasts->begin(), raycasts->end(), raycast) != raycasts->end();
}

// The list may already be gone when the environment closes after the shutdown; the record is then
// only deleted.
void free_raycast(Raycast* raycast) {
    if (Array<Raycast*>* raycasts = query_script_state().raycasts) {
        Raycast** entry = std::find(raycasts->begin(), raycasts->end(), raycast);
        if (entry != raycasts->end())
            raycasts->erase(entry);
    }
    delete_object(raycast->allocator, raycast);
}

// Forgets the registry references of a record whose environment is still open.
void unreference(Raycast& raycast) {
    if (!LuaEnvironment::is_open(raycast.L))
        return;
    // luaL_unref ignores LUA_NOREF, so references that were never taken, or were already given up,
    // need no test.
    luaL_unref(raycast.L, LUA_REGISTRYINDEX, raycast.callback);
    luaL_unref(raycast.L, LUA_REGISTRYINDEX, raycast.self);
    luaL_unref(raycast.L, LUA_REGISTRYINDEX, raycast.world);
    raycast.callback = raycast.self = raycast.world = LUA_NOREF;
}

// The userdata's slot when index holds a Raycast userdata (its metatable is the Raycast table).
Raycast** raycast_slot(lua_State* L, i32 index) {
    // lua_getmetatable pushes nothing when it fails, so this return leaves the stack balanced. The
    // size test comes first so that the slot is read only from a userdata that can hold exactly
    // one pointer.
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Raycast*) ||
        !lua_getmetatable(L, index))
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, raycast_table);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same ? static_cast<Raycast**>(lua_touserdata(L, index)) : nullptr;
}

// Any mode other than any and all casts for the closest hit, which matches how push_raycast_result
// treats it.
void cast_ray(PhysicsWorld& world, u32 mode, const Ray& ray, const QueryFilter& filter,
              QueryCache& cache, RaycastResult& result) {
    if (mode == raycast_variant_any)
        world.raycast_any(ray, filter, cache, result);
    else if (mode == raycast_variant_all)
        world.raycast_all(ray, filter, cache, result);
    else
        world.raycast(ray, filter, cache, result);
}

void raycast_callback(PhysicsWorld*, void* record) {
    auto& result = *static_cast<RaycastResult*>(record);
    auto* raycast = static_cast<Raycast*>(result.user_data);
    // After the script shutdown the record may be gone: nothing is read through it then.
    if (!is_live(raycast))
        return;
    lua_State* L = raycast->L;
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    if (environment && !raycast->released) {
        i32 top = lua_gettop(L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, raycast->callback);
        i32 count = push_raycast_result(*environment, L, raycast->mode, result);
        // The user value follows the results, hence count + 1 arguments: it is the callback's
        // second argument for any and all, and its sixth for closest.
        lua_pushinteger(L, result.user_value);
        environment->pcall(L, false, count + 1, 0);
        // Restores the main state's stack whatever the call left on it.
        lua_settop(L, top);
    }
    // Counted down only after the script's function has run. If that function casts again, pending
    // goes from 1 to 2 and back to 1 here, so the self reference stays for the new cast. If it
    // calls __gc, pending is still above 0 and the record is not freed under this function.
    if (--raycast->pending > 0)
        return;
    if (raycast->released) {
        unreference(*raycast);
        free_raycast(raycast);
    } else if (environment) {
        // Without this reference the userdata can be collected again, and its __gc then frees the
        // record.
        luaL_unref(L, LUA_REGISTRYINDEX, raycast->self);
        raycast->self = LUA_NOREF;
    }
}

int physics_world_make_raycast(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.make_raycast");
    if (lua_type(L, 2) != LUA_TFUNCTION)
        call.refuse(2, "a function");
    u32 mode = raycast_variant_closest;
    QueryFilter filter = default_query_filter;
    // Arguments are checked before the record is made, so a bad option raises its error with
    // nothing yet added to the list.
    read_raycast_options(call, 3, mode, filter);
    QueryScriptState& state = query_script_state();
    Raycast* raycast = &call.make_listed(state.raycasts, *state.allocator);
    lua_pushvalue(L, 1);
    // Refers to the userdata and not to the world itself, so each cast can find out whether the
    // world still exists.
    raycast->world = luaL_ref(L, LUA_REGISTRYINDEX);
    raycast->mode = mode;
    raycast->filter = filter;
    // Callbacks run on the main state: a coroutine that made the raycast may be long gone.
    raycast->L = call.environment.state();
    auto** slot = static_cast<Raycast**>(lua_newuserdata(L, sizeof(Raycast*)));
    *slot = raycast;
    // The slot is filled before the metatable is attached, because from then on __gc may read it.
    lua_getfield(L, LUA_REGISTRYINDEX, raycast_table);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, 2);
    raycast->callback = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

int raycast_cast(lua_State* L) {
    MathArguments call(L, "Raycast.cast");
    Raycast** slot = raycast_slot(L, 1);
    // The slot is null after a script has called __gc itself, so a released Raycast is refused
    // here.
    if (!slot || !*slot)
        call.refuse(1, "a Raycast");
    Raycast& raycast = **slot;
    Vector3 origin = call.vector3(2);
    Vector3 direction = call.vector3(3);
    f32 max_distance = call.count() >= 4 ? call.number(4) : math::largest_valid_float;
    // Without a fifth argument the callback receives -1; lua_tointeger turns a value that is not a
    // number into 0.
    i32 user_value = call.count() >= 5 ? i32(lua_tointeger(L, 5)) : -1;
    lua_rawgeti(L, LUA_REGISTRYINDEX, raycast.world);
    PhysicsWorld* world = lua_physics_world(L, -1);
    lua_pop(L, 1);
    if (!world)
        return luaL_error(L, "Raycast.cast: the raycast's PhysicsWorld no longer exists");
    Ray ray;
    // Nothing is queued for such a ray, so the callback does not run for it and pending stays as
    // it is.
    if (!make_ray(origin, direction, max_distance, ray))
        return 0;
    // A local is enough: with a callback set, the world writes into its own queued copy of the
    // result.
    RaycastResult result(raycast.allocator);
    result.user_data = &raycast;
    result.callback = raycast_callback;
    result.variant = raycast.mode;
    result.user_value = user_value;
    cast_ray(*world, raycast.mode, ray, raycast.filter, raycast.cache, result);
    // Only the first pending cast takes the reference. Three casts in a row leave pending at 3 and
    // one reference, which the last delivery gives up.
    if (raycast.pending++ == 0) {
        lua_pushvalue(L, 1);
        raycast.self = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

// Clearing the slot makes a second __gc do nothing. With casts pending the record is only marked,
// and the last raycast_callback frees it. After the shutdown it is freed at once, since callbacks
// no longer find it in the list.
int raycast_gc(lua_State* L) {
    Raycast** slot = raycast_slot(L, 1);
    if (!slot || !*slot)
        return 0;
    Raycast* raycast = *slot;
    *slot = nullptr;
    // The collector never gets here with casts pending (the registry holds the userdata); a
    // script calling __gc does, and so does the environment's close, after the shutdown.
    if (raycast->pending > 0 && !query_script_state().shut_down) {
        raycast->released = true;
        return 0;
    }
    unreference(*raycast);
    free_raycast(raycast);
    return 0;
}

int physics_world_immediate_raycast(lua_State* L) {
    QueryCall call(L, "PhysicsWorld.immediate_raycast");
    Vector3 origin = call.vector3(2);
    Vector3 direction = call.vector3(3);
    // The distance is optional, so the type of argument 4 decides where the options start: 50,
    // "any" reads them from 5, and "any" alone from 4. A numeric string counts as an option.
    bool distance_given = lua_type(L, 4) == LUA_TNUMBER;
    f32 max_distance = distance_given ? call.number(4) : math::largest_valid_float;
    u32 mode = raycast_variant_closest;
    QueryFilter filter = default_query_filter;
    read_raycast_options(call, distance_given ? 5 : 4, mode, filter);
    Ray ray;
    if (!make_ray(origin, direction, max_distance, ray))
        return 0;
    QueryCache cache;
    // With no callback set, the query fills this record before returning, so it can be pushed
    // straight away. The cache serves this one cast.
    RaycastResult result(call.world.allocator());
    result.variant = mode;
    cast_ray(call.world, mode, ray, filter, cache, result);
    return push_raycast_result(call.environment, L, mode, result);
}

// Frees the array alone, not the records it points to, and nulls the caller's pointer so that
// later lookups see no list.
template <class T> void delete_list(Allocator& allocator, Array<T*>*& list) {
    delete_object(allocator, list);
    list = nullptr;
}

} // namespace

void register_raycast_script_api(LuaEnvironment& environment, Allocator& allocator) {
    QueryScriptState& state = query_script_state();
    // Registering again with the same allocator keeps the live records. With another one the old
    // lists must be released first, while state.allocator still names the allocator they came
    // from.
    if (!state.pending_overlaps || state.allocator != &allocator) {
        release_script_raycasts();
        state.allocator = &allocator;
        state.pending_overlaps = make_object<Array<OverlapRequest*>>(allocator, allocator);
        state.raycasts = make_object<Array<Raycast*>>(allocator, allocator);
    }
    // A registry reference means nothing in another environment.
    state.shared_table_state = nullptr;
    state.shared_table = -1;
    // Must come after the release above, which sets the flag.
    state.shut_down = false;

    // This table is also the metatable of every Raycast userdata, so __gc and cast are registered
    // in it.
    environment.register_table(raycast_table);
    environment.register_function_plain("PhysicsWorld", "make_raycast", physics_world_make_raycast);
    environment.register_function_plain(raycast_table, "__gc", raycast_gc);
    environment.register_function_plain(raycast_table, "cast", raycast_cast);
    environment.register_function_plain("PhysicsWorld", "overlap", physics_world_overlap);
    environment.register_function_plain("PhysicsWorld", "linear_sphere_sweep",
                                        physics_world_linear_sphere_sweep);
    environment.register_function_plain("PhysicsWorld", "linear_capsule_sweep",
                                        physics_world_linear_capsule_sweep);
    environment.register_function_plain("PhysicsWorld", "linear_obb_sweep",
                                        physics_world_linear_obb_sweep);
    environment.register_function_plain("PhysicsWorld", "immediate_overlap",
                                        physics_world_immediate_overlap);
    environment.register_function_plain("PhysicsWorld", "immediate_raycast",
                                        physics_world_immediate_raycast);
}

void release_script_raycasts() {
    QueryScriptState& state = query_script_state();
    state.shut_down = true;
    if (!state.allocator)
        return;
    Allocator& allocator = *state.allocator;
    if (state.pending_overlaps) {
        // Deleting a request retires its script handle, so a script still holding the handle no
        // longer reaches it.
        for (OverlapRequest* request : *state.pending_overlaps)
            delete_object(allocator, request);
        delete_list(allocator, state.pending_overlaps);
    }
    if (state.raycasts) {
        // Those a script released with casts pending have no userdata left to free them.
        Array<Raycast*> released(allocator);
        // Collected in a second array first, because free_raycast erases from the list being
        // walked.
        for (Raycast* raycast : *state.raycasts)
            if (raycast->released)
                released.push_back(raycast);
        for (Raycast* raycast : released)
            free_raycast(raycast);
        // The remaining records stay allocated: their userdata still point to them, and __gc frees
        // them, at the latest when the environment closes.
        delete_list(allocator, state.raycasts);
    }
}

} // namespace korvalin

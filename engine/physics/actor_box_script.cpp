/*
 * Lets a Lua script hold on to an actor between frames. Calling the table makes a userdata and
 * fills it, store overwrites its contents, and unbox turns them back into an actor. The pool
 * pointer says whether the box holds anything, and the reference says whether that actor still
 * exists. The metatable kept in the registry marks a userdata as a box, so store and unbox compare
 * against it before they read the memory.
 */
#include "physics/actor_box_script.h"

#include "physics/actor_reference.h"
#include "physics/actor_script.h"
#include "physics/physics_world.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"

namespace korvalin {

namespace {

constexpr const char* table = "ActorBox";

// The box's 24 bytes: the pool of the actor's world (null for an empty box), and the reference.
struct ActorBoxData {
    ActorPool* pool;
    ActorReference reference;
};
static_assert(sizeof(ActorBoxData) == 24);

Actor* optional_actor(lua_State* L, int index, const char* function) {
    if (lua_isnoneornil(L, index))
        return nullptr;
    Actor* actor = lua_actor(L, index);
    if (!actor)
        luaL_error(L, "ActorBox.%s: argument %d must be an actor or nothing.", function, index);
    return actor;
}

ActorBoxData* check_box(lua_State* L, const char* function) {
    void* box = lua_type(L, 1) == LUA_TUSERDATA ? lua_touserdata(L, 1) : nullptr;
    bool is_box = false;
    if (box && lua_getmetatable(L, 1)) {
        lua_getfield(L, LUA_REGISTRYINDEX, table);
        // The registry's table is now on top with the value's metatable below it. Both are popped
        // together; a value without a metatable pushed nothing.
        is_box = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
    }
    if (!is_box)
        luaL_error(L, "ActorBox.%s: argument 1 must be an ActorBox.", function);
    return static_cast<ActorBoxData*>(box);
}

void fill(ActorBoxData& box, Actor* actor) {
    if (!actor) {
        box.pool = nullptr;
        box.reference = {nullptr, -1};
        return;
    }
    box.pool = &actor->world->actor_pool();
    box.reference = make_actor_reference(*box.pool, actor);
}

int actor_box_call(lua_State* L) {
    // Argument 1 of __call is the called table itself, so the actor is argument 2.
    Actor* actor = optional_actor(L, 2, "__call");
    auto* box = static_cast<ActorBoxData*>(lua_newuserdata(L, sizeof(ActorBoxData)));
    fill(*box, actor);
    lua_getfield(L, LUA_REGISTRYINDEX, table);
    lua_setmetatable(L, -2);
    return 1;
}

int actor_box_store(lua_State* L) {
    ActorBoxData* box = check_box(L, "store");
    // Clearing the pool is enough to empty a box, because unbox tests it before the reference; the
    // old reference stays behind unread.
    if (Actor* actor = optional_actor(L, 2, "store"))
        fill(*box, actor);
    else
        box->pool = nullptr;
    return 0;
}

int actor_box_unbox(lua_State* L) {
    ActorBoxData* box = check_box(L, "unbox");
    Actor* actor = box->pool ? resolve_actor_reference(box->reference) : nullptr;
    if (!actor)
        return 0;
    push_script_record(L, actor);
    return 1;
}

} // namespace

void register_actor_box_script_api(LuaEnvironment& environment) {
    environment.register_metatable_function(table, "__call", actor_box_call);
    environment.register_function_plain(table, "store", actor_box_store);
    environment.register_function_plain(table, "unbox", actor_box_unbox);
}

} // namespace korvalin

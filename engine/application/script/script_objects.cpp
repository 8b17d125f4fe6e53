#include "application/script/script_objects.h"

#include "application/application.h"
#include "script/lua_environment.h"
#include "world/world.h"

#include <cstring>

namespace korvalin {

namespace {

Application* registered_application = nullptr;
Allocator* registered_package_allocator = nullptr;

// Pairs objects (light userdata keys) with their userdata; weak values, so a userdata no script
// holds is collected as usual.
constexpr const char* userdata_registry_key = "korvalin.script_objects";

// The registry is read raw: a script may give it a metatable, and none of its functions may run
// inside these.
void push_registry_field(lua_State* L, const char* key) {
    lua_pushstring(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void push_userdata_table(lua_State* L) {
    push_registry_field(L, userdata_registry_key);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushstring(L, userdata_registry_key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

template <class T> bool listed(const Array<T*>* list, const void* object) {
    if (list) {
        for (const T* item : *list) {
            if (item == object)
                return true;
        }
    }
    return false;
}

// Whether object is one of the application's live objects of that kind. Everything a script can
// reach about a userdata (its metatable, the pairing table, even which block it is) can be
// changed from the script, so the pointer it holds is trusted only when the application still
// has that object: a forged or stale userdata reads as no object.
bool object_is_live(const char* kind, const void* object) {
    if (!object || !registered_application)
        return false;
    Application& application = *registered_application;
    if (std::strcmp(kind, script_object_kind::world) == 0)
        return listed(&application.worlds(), object);
    if (std::strcmp(kind, script_object_kind::window) == 0)
        return listed(&application.windows(), object);
    if (std::strcmp(kind, script_object_kind::resource_package) == 0)
        return listed(application.services().packages, object);
    if (std::strcmp(kind, script_object_kind::storyteller) == 0) {
        for (const World* world : application.worlds()) {
            if (world->storyteller == object)
                return true;
        }
    }
    return false;
}

i32 absolute_index(lua_State* L, i32 index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

} // namespace

void set_script_application(Application* application, Allocator* package_allocator) {
    registered_application = application;
    registered_package_allocator = package_allocator;
}

Application& script_application() {
    return *registered_application;
}

Allocator& script_package_allocator() {
    return *registered_package_allocator;
}

void register_script_object_kinds(lua_State* L) {
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    for (const char* kind :
         {script_object_kind::world, script_object_kind::window,
          script_object_kind::resource_package, script_object_kind::storyteller}) {
        environment->get_or_create_table(kind);
        lua_pop(L, 1);
    }
}

void push_script_object(lua_State* L, const char* kind, void* object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    push_userdata_table(L);
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    if (script_object(L, -1, kind) == object) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    void** slot = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *slot = object;
    push_registry_field(L, kind);
    if (lua_istable(L, -1))
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
    lua_pushlightuserdata(L, object);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_remove(L, -2);
}

bool is_script_object(lua_State* L, i32 index, const char* kind) {
    index = absolute_index(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return false;
    push_registry_field(L, kind);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

void* script_object(lua_State* L, i32 index, const char* kind) {
    if (!is_script_object(L, index, kind) || lua_objlen(L, index) != sizeof(void*))
        return nullptr;
    void* object = *static_cast<void**>(lua_touserdata(L, index));
    return object_is_live(kind, object) ? object : nullptr;
}

void clear_script_object(lua_State* L, const char* kind, void* object) {
    if (!object)
        return;
    push_userdata_table(L);
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    // The object may be gone from the application's lists already: the block is matched as it is.
    if (is_script_object(L, -1, kind) && lua_objlen(L, -1) == sizeof(void*) &&
        *static_cast<void**>(lua_touserdata(L, -1)) == object)
        *static_cast<void**>(lua_touserdata(L, -1)) = nullptr;
    lua_pop(L, 1);
    lua_pushlightuserdata(L, object);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

} // namespace korvalin

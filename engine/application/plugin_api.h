// The plug-in interface: the table of hooks a plug-in library returns from its export
// get_plugin_api, and the engine API tables that get_engine_api hands to those hooks. The tables
// are the binary interface between the engine and separately built plug-ins: their ids, the
// order of their entries, the argument lists and the records they fill stay fixed.
//
// The engine owns the tables; they are read-only, and a plug-in keeps its pointers only while the
// table is available. get_engine_api gives the script table (1) from plugins_script_booted until
// plugins_script_shutdown, and the resource table (5) from plugins_resources_registered on; the
// others always; every other id gives null. Main thread only: no entry takes a lock. Entries do
// not check indices or Lua values: a plug-in stays within the counts the tables report.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

// What a plug-in puts before its get_plugin_api to export it.
#define KORVALIN_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvalin {

class Actor;
class Allocator;
class LuaEnvironment;
class ResourceManager;
class Unit;
struct ResourceType;
struct Vector3;

using GetEngineApiFunction = const void* (*)(i32 api);

enum PluginEngineApi : i32 {
    plugin_script_api = 1,
    plugin_allocator_api = 4,
    plugin_resource_api = 5,
    plugin_empty_api = 6,
    plugin_unit_api = 8,
};

// A plug-in's hooks; null ones are skipped, and the engine reads no slot past the last one.
struct PluginApi {
    void (*reserved_0_to_3[4])();
    // After every resource type of the engine is registered.
    void (*resources_registered)(GetEngineApiFunction get_engine_api);
    void (*reserved_5)();
    // After the engine's script tables are registered, before the boot script is loaded.
    void (*script_booted)(GetEngineApiFunction get_engine_api);
    // After the script's shutdown function, while the Lua state is still open.
    void (*script_shutdown)();
};
static_assert(sizeof(PluginApi) == 8 * sizeof(void*));

// The export every plug-in has, called with 0; null means the library is not a plug-in.
using GetPluginApiFunction = const PluginApi* (*)(u32 version);
inline constexpr const char* get_plugin_api_name = "get_plugin_api";

// Table 1: the Lua C API of the engine's state, and the engine's own value conventions.
struct PluginScriptApi {
    // Sets Table.name to the C function (no upvalue) in the current Lua environment.
    void (*register_plugin_function)(const char* table, const char* name, lua_CFunction function);
    decltype(&::lua_gettop) lua_gettop;
    decltype(&::lua_settop) lua_settop;
    decltype(&::lua_pushvalue) lua_pushvalue;
    decltype(&::lua_remove) lua_remove;
    decltype(&::lua_insert) lua_insert;
    decltype(&::lua_replace) lua_replace;
    decltype(&::lua_checkstack) lua_checkstack;
    decltype(&::lua_xmove) lua_xmove;
    decltype(&::lua_isnumber) lua_isnumber;
    decltype(&::lua_isstring) lua_isstring;
    decltype(&::lua_iscfunction) lua_iscfunction;
    decltype(&::lua_isuserdata) lua_isuserdata;
    decltype(&::lua_type) lua_type;
    decltype(&::lua_typename) lua_typename;
    decltype(&::lua_equal) lua_equal;
    decltype(&::lua_rawequal) lua_rawequal;
    decltype(&::lua_lessthan) lua_lessthan;
    decltype(&::lua_tonumber) lua_tonumber;
    decltype(&::lua_tointeger) lua_tointeger;
    decltype(&::lua_toboolean) lua_toboolean;
    decltype(&::lua_tolstring) lua_tolstring;
    decltype(&::lua_objlen) lua_objlen;
    decltype(&::lua_tocfunction) lua_tocfunction;
    decltype(&::lua_touserdata) lua_touserdata;
    decltype(&::lua_tothread) lua_tothread;
    decltype(&::lua_topointer) lua_topointer;
    decltype(&::lua_pushnil) lua_pushnil;
    decltype(&::lua_pushnumber) lua_pushnumber;
    decltype(&::lua_pushinteger) lua_pushinteger;
    decltype(&::lua_pushlstring) lua_pushlstring;
    decltype(&::lua_pushstring) lua_pushstring;
    decltype(&::lua_pushvfstring) lua_pushvfstring;
    decltype(&::lua_pushfstring) lua_pushfstring;
    decltype(&::lua_pushcclosure) lua_pushcclosure;
    decltype(&::lua_pushboolean) lua_pushboolean;
    decltype(&::lua_pushlightuserdata) lua_pushlightuserdata;
    decltype(&::lua_pushthread) lua_pushthread;
    decltype(&::lua_gettable) lua_gettable;
    decltype(&::lua_getfield) lua_getfield;
    decltype(&::lua_rawget) lua_rawget;
    decltype(&::lua_rawgeti) lua_rawgeti;
    decltype(&::lua_createtable) lua_createtable;
    decltype(&::lua_newuserdata) lua_newuserdata;
    decltype(&::lua_getmetatable) lua_getmetatable;
    decltype(&::lua_getfenv) lua_getfenv;
    decltype(&::lua_settable) lua_settable;
    decltype(&::lua_setfield) lua_setfield;
    decltype(&::lua_rawset) lua_rawset;
    decltype(&::lua_rawseti) lua_rawseti;
    decltype(&::lua_setmetatable) lua_setmetatable;
    decltype(&::lua_setfenv) lua_setfenv;
    decltype(&::lua_call) lua_call;
    decltype(&::lua_pcall) lua_pcall;
    decltype(&::lua_cpcall) lua_cpcall;
    decltype(&::lua_load) lua_load;
    decltype(&::lua_dump) lua_dump;
    decltype(&::lua_yield) lua_yield;
    decltype(&::lua_resume) lua_resume;
    decltype(&::lua_status) lua_status;
    decltype(&::lua_gc) lua_gc;
    decltype(&::lua_error) lua_error;
    decltype(&::lua_next) lua_next;
    decltype(&::lua_concat) lua_concat;
    decltype(&::lua_getstack) lua_getstack;
    decltype(&::lua_getinfo) lua_getinfo;
    decltype(&::lua_getlocal) lua_getlocal;
    decltype(&::lua_setlocal) lua_setlocal;
    decltype(&::lua_getupvalue) lua_getupvalue;
    decltype(&::lua_setupvalue) lua_setupvalue;
    decltype(&::lua_sethook) lua_sethook;
    decltype(&::lua_gethook) lua_gethook;
    decltype(&::lua_gethookmask) lua_gethookmask;
    decltype(&::lua_gethookcount) lua_gethookcount;
    decltype(&::luaL_typerror) luaL_typerror;
    decltype(&::luaL_error) luaL_error;
    decltype(&::luaL_loadbuffer) luaL_loadbuffer;
    decltype(&::luaL_loadstring) luaL_loadstring;
    decltype(&::luaL_ref) luaL_ref;
    decltype(&::luaL_unref) luaL_unref;
    // Script temporaries: valid until the engine next calls into the script by name.
    void (*push_vector3)(lua_State* L, const f32* xyz);
    void (*push_quaternion)(lua_State* L, const f32* xyzw);
    void (*push_matrix4x4)(lua_State* L, const f32* m16);
    // The floats after the value's tag; null when the value is no userdata.
    f32* (*to_vector3)(lua_State* L, i32 index);
    f32* (*to_quaternion)(lua_State* L, i32 index);
    f32* (*to_matrix4x4)(lua_State* L, i32 index);
    // The live unit the value names, or null.
    Unit* (*to_unit)(lua_State* L, i32 index);
    bool (*is_table)(lua_State* L, i32 index);
    // A live Vector3 temporary.
    bool (*is_vector3)(lua_State* L, i32 index);
    // Removes the top value.
    void (*pop)(lua_State* L);
};
static_assert(sizeof(PluginScriptApi) == 90 * sizeof(void*));

// Table 4. Allocators are proxies over the default allocator, named by a text the plug-in keeps
// alive until it destroys the allocator.
struct AllocatorApi {
    // Null when there is no memory for it.
    Allocator* (*create_allocator)(const char* name);
    // Null does nothing.
    void (*destroy_allocator)(Allocator* allocator);
    // Null when the allocator has no memory.
    void* (*allocate)(Allocator* allocator, u64 size, u32 alignment);
    void (*deallocate)(Allocator* allocator, void* pointer);
};
static_assert(sizeof(AllocatorApi) == 4 * sizeof(void*));

// Table 5: resources by the names of their type and of themselves.
struct PluginResourceApi {
    // The new record of the type, through which the plug-in gives the type's callbacks.
    ResourceType* (*add_resource_type)(const char* type);
    // True when the resource is loaded.
    bool (*has_resource)(const char* type, const char* name);
    // The resource's data; a missing one as the resource manager reports it.
    void* (*get_resource)(const char* type, const char* name);
};
static_assert(sizeof(PluginResourceApi) == 3 * sizeof(void*));

// Table 6: three entries that do nothing.
struct PluginEmptyApi {
    void (*entries[3])();
};

// Filled by the mesh entries of table 8. transform: 16 floats, row-major, row 3 the translation.
struct PluginMeshData {
    const void* indices;
    u32 count;            // triangles, or polygons of a convex mesh
    u32 index_size;       // bytes: 1, 2 or 4
    const void* vertices; // the first position: three floats
    u32 vertex_stride;
    f32 transform[16];
};
static_assert(offsetof(PluginMeshData, count) == 8 && offsetof(PluginMeshData, index_size) == 12 &&
              offsetof(PluginMeshData, vertices) == 16 &&
              offsetof(PluginMeshData, vertex_stride) == 24 &&
              offsetof(PluginMeshData, transform) == 28);

// The shape records of table 8: the world transform, then the shape's sizes at offset 64.
struct PluginSpherePose {
    f32 transform[16];
    f32 radius;
};
struct PluginCapsulePose {
    f32 transform[16];
    f32 radius;
    f32 half_height;
};
struct PluginBoxPose {
    f32 transform[16];
    f32 half_extents[3];
};

struct PluginHeightField {
    u32 rows;
    u32 columns;
    f32 row_scale;
    f32 column_scale;
};

// Table 8: the collision and render geometry of units.
struct PluginUnitApi {
    u32 (*unit_num_meshes)(Unit* unit);
    void (*unit_mesh_data)(Unit* unit, u32 mesh, PluginMeshData* out);
    u32 (*unit_num_actors)(Unit* unit);
    Actor* (*unit_actor)(Unit* unit, u32 actor);
    bool (*actor_is_collision_enabled)(Actor* actor);
    bool (*actor_is_static)(Actor* actor);
    bool (*actor_is_kinematic)(Actor* actor);
    u32 (*actor_num_shapes)(Actor* actor);
    // 0 sphere, 1 plane, 2 capsule, 3 box, 4 convex mesh, 5 triangle mesh, 6 height field.
    i32 (*shape_type)(Actor* actor, u32 shape);
    // The shape queries answer false for a shape of another kind and leave the record alone.
    bool (*shape_sphere)(Actor* actor, u32 shape, PluginSpherePose* out);
    bool (*shape_capsule)(Actor* actor, u32 shape, PluginCapsulePose* out);
    bool (*shape_box)(Actor* actor, u32 shape, PluginBoxPose* out);
    bool (*shape_triangle_mesh)(Actor* actor, u32 shape, PluginMeshData* out);
    bool (*shape_convex_mesh)(Actor* actor, u32 shape, PluginMeshData* out);
    // 0 when the shape is no convex mesh.
    u16 (*convex_polygon_vertex_count)(Actor* actor, u32 shape, u32 polygon);
    u16 (*convex_polygon_index_base)(Actor* actor, u32 shape, u32 polygon);
    bool (*shape_height_field)(Actor* actor, u32 shape, PluginHeightField* out);
    bool (*height_field_point)(Actor* actor, u32 shape, f32 x, f32 z, Vector3* out);
};
static_assert(sizeof(PluginUnitApi) == 18 * sizeof(void*));

// The getter handed to every hook.
extern "C" const void* get_engine_api(i32 api);

// The contexts of tables 1 and 5, set by the plug-in hooks; null clears the Lua environment.
void set_plugin_lua_environment(LuaEnvironment* environment);
void set_plugin_resource_manager(ResourceManager* resources);

} // namespace korvalin

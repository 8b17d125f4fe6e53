/*
 * Fills the engine's API tables with plain functions that turn a plug-in's C-style calls into
 * calls on engine objects. A plug-in passes an id to get_engine_api and gets a pointer to one of
 * the constant tables, whose entries then run without further lookup. The script and resource
 * tables depend on two context pointers that the engine sets through the functions at the end; the
 * allocator and unit tables work only on their arguments and the default allocator. The
 * initialisers are positional, so their order must match the structs in the header.
 */
#include "application/plugin_api.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "renderer/twins/mesh_object.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"
#include "script/unit_reference.h"
#include "world/unit.h"

#include <cstring>

namespace korvalin {

namespace {

// Both contexts are borrowed pointers: nothing here creates or destroys what they point to. A null
// one makes get_engine_api withhold its table.
LuaEnvironment* script_context = nullptr;
ResourceManager* resource_context = nullptr;

// Table 1.

void register_plugin_function(const char* table, const char* name, lua_CFunction function) {
    // A plug-in that kept the table past the script's shutdown has no state to register into.
    if (script_context)
        script_context->register_function_plain(table, name, function);
}

// The caller passes bare floats, so the array must hold at least three; the quaternion and matrix
// versions read four and sixteen.
void plugin_push_vector3(lua_State* L, const f32* xyz) {
    LuaStack stack(L);
    lua_push_vector3(stack, Vector3{xyz[0], xyz[1], xyz[2]});
}

void plugin_push_quaternion(lua_State* L, const f32* xyzw) {
    LuaStack stack(L);
    lua_push_quaternion(stack, Quaternion{xyzw[0], xyzw[1], xyzw[2], xyzw[3]});
}

void plugin_push_matrix4x4(lua_State* L, const f32* m16) {
    LuaStack stack(L);
    Matrix4x4 matrix;
    // Copies all sixteen floats in the order given, with no transposing between the plug-in's
    // layout and the engine's.
    std::memcpy(matrix.m, m16, sizeof matrix.m);
    lua_push_matrix4x4(stack, matrix);
}

// Every temporary keeps its floats just after its 4-byte tag.
f32* plugin_to_floats(lua_State* L, i32 index) {
    // One function serves the vector, quaternion and matrix entries, since the offset is the same
    // for all three. The tag is not checked, so the caller must already know which kind it holds.
    // The result points into the temporary itself, so writing through it changes the script's
    // value.
    auto* record = static_cast<u8*>(lua_touserdata(L, index));
    return record ? reinterpret_cast<f32*>(record + 4) : nullptr;
}

Unit* plugin_to_unit(lua_State* L, i32 index) {
    // The unit reference travels in the pointer's bits, not as an address: the lowest bit is
    // dropped and the next 32 are kept, so 0x2B yields reference 0x15 (21). A value that is no
    // userdata reads as null and looks up reference 0.
    auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    return referenced_unit(u32(value >> 1));
}

bool plugin_is_table(lua_State* L, i32 index) {
    return lua_type(L, index) == LUA_TTABLE;
}

bool plugin_is_vector3(lua_State* L, i32 index) {
    // Checked before the tag lookup, so numbers, tables and full userdata are turned down without
    // their pointer being examined.
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return false;
    return temporary_tag(L, lua_touserdata(L, index)) == script_type_tag::vector3;
}

void plugin_pop(lua_State* L) {
    // Index -2 is the value just below the top; making it the new top drops one value. The stack
    // must not be empty.
    lua_settop(L, -2);
}

// clang-format off
const PluginScriptApi script_api = {
    register_plugin_function,
    lua_gettop, lua_settop, lua_pushvalue, lua_remove, lua_insert, lua_replace, lua_checkstack,
    lua_xmove, lua_isnumber, lua_isstring, lua_iscfunction, lua_isuserdata, lua_type,
    lua_typename, lua_equal, lua_rawequal, lua_lessthan, lua_tonumber, lua_tointeger,
    lua_toboolean, lua_tolstring, lua_objlen, lua_tocfunction, lua_touserdata, lua_tothread,
    lua_topointer, lua_pushnil, lua_pushnumber, lua_pushinteger, lua_pushlstring, lua_pushstring,
    lua_pushvfstring, lua_pushfstring, lua_pushcclosure, lua_pushboolean, lua_pushlightuserdata,
    lua_pushthread, lua_gettable, lua_getfield, lua_rawget, lua_rawgeti, lua_createtable,
    lua_newuserdata, lua_getmetatable, lua_getfenv, lua_settable, lua_setfield, lua_rawset,
    lua_rawseti, lua_setmetatable, lua_setfenv, lua_call, lua_pcall, lua_cpcall, lua_load,
    lua_dump, lua_yield, lua_resume, lua_status, lua_gc, lua_error, lua_next, lua_concat,
    lua_getstack, lua_getinfo, lua_getlocal, lua_setlocal, lua_getupvalue, lua_setupvalue,
    lua_sethook, lua_gethook, lua_gethookmask, lua_gethookcount, luaL_typerror, luaL_error,
    luaL_loadbuffer, luaL_loadstring, luaL_ref, luaL_unref,
    plugin_push_vector3, plugin_push_quaternion, plugin_push_matrix4x4,
    plugin_to_floats, plugin_to_floats, plugin_to_floats,
    plugin_to_unit, plugin_is_table, plugin_is_vector3, plugin_pop,
};
// clang-format on

// Table 4.

Allocator* create_allocator(const char* name) {
    // The proxy object itself comes from the default allocator, which is why destroy_allocator
    // hands it back there.
    return make_proxy_allocator(default_allocator(), name);
}

void destroy_allocator(Allocator* allocator) {
    delete_object(default_allocator(), allocator);
}

void* allocate(Allocator* allocator, u64 size, u32 alignment) {
    // Only the pointer of the allocation result crosses the interface; the rest of the result is
    // dropped.
    return allocator->allocate(size, alignment).pointer;
}

void deallocate(Allocator* allocator, void* pointer) {
    // The block must go back through the allocator that produced it; the proxy is not looked up
    // from the pointer.
    allocator->deallocate(pointer);
}

const AllocatorApi allocator_api = {create_allocator, destroy_allocator, allocate, deallocate};

// Table 5.

ResourceType* add_resource_type(const char* type) {
    // Names are hashed to 64-bit ids before they reach the manager, so the same type text always
    // leads to the same id. The manager is used without a null test, here and in the two functions
    // below; get_engine_api gives out this table only once one is set.
    return resource_context->add_type(IdHash64(type).id);
}

bool has_resource(const char* type, const char* name) {
    return resource_context->has(IdHash64(type).id, IdHash64(name).id);
}

void* get_resource(const char* type, const char* name) {
    return resource_context->get(IdHash64(type).id, IdHash64(name).id);
}

const PluginResourceApi resource_api = {add_resource_type, has_resource, get_resource};

// Table 6.

void do_nothing() {}

// All three slots are filled, so a plug-in may call any of them without testing for null.
const PluginEmptyApi empty_api = {{do_nothing, do_nothing, do_nothing}};

// Table 8.

void copy_matrix(f32* out, const Matrix4x4& matrix) {
    // 64 bytes are the 16 floats of a transform, the size of every transform array in the plug-in
    // records.
    std::memcpy(out, matrix.m, 64);
}

u32 unit_num_meshes(Unit* unit) {
    return u32(unit->mesh_list().size());
}

// Describes the mesh without copying its geometry: indices and vertices point at the engine's
// data, so they are good only as long as that geometry stays in place. The transform is a copy
// taken now and does not follow later movement.
void unit_mesh_data(Unit* unit, u32 mesh_index, PluginMeshData* out) {
    const MeshObject& mesh = *unit->mesh_list()[mesh_index];
    const MeshData& geometry = mesh.geometry();
    out->indices = geometry.index_data.data();
    // Three indices make one triangle: 36 indices give a count of 12. Index size is 2 or 4 bytes
    // here, never 1.
    out->count = geometry.indices.index_count / 3;
    out->index_size = geometry.indices.index_32 ? 4 : 2;
    out->vertices = mesh_position_stream(geometry);
    out->vertex_stride = geometry.vertices.stride;
    copy_matrix(out->transform, mesh.world_pose());
}

u32 unit_num_actors(Unit* unit) {
    return u32(unit->actor_list().size());
}

Actor* unit_actor(Unit* unit, u32 index) {
    // The index must be below unit_num_actors.
    return unit->actor_list()[index];
}

bool actor_is_collision_enabled(Actor* actor) {
    return actor->is_collision_enabled();
}
bool actor_is_static(Actor* actor) {
    return actor->is_static();
}
bool actor_is_kinematic(Actor* actor) {
    return actor->is_kinematic();
}
u32 actor_num_shapes(Actor* actor) {
    return actor->num_shapes();
}
i32 shape_type(Actor* actor, u32 shape) {
    return actor->shape_type(shape);
}

// This query and the ones below share a pattern: the actor writes into locals, and out is filled
// only after it reports success. A false answer therefore leaves the plug-in's record untouched.
bool shape_sphere(Actor* actor, u32 shape, PluginSpherePose* out) {
    Matrix4x4 pose;
    f32 radius;
    if (!actor->sphere_data(shape, pose, radius))
        return false;
    copy_matrix(out->transform, pose);
    out->radius = radius;
    return true;
}

bool shape_capsule(Actor* actor, u32 shape, PluginCapsulePose* out) {
    Matrix4x4 pose;
    f32 radius, half_height;
    if (!actor->capsule_data(shape, pose, radius, half_height))
        return false;
    copy_matrix(out->transform, pose);
    out->radius = radius;
    out->half_height = half_height;
    return true;
}

bool shape_box(Actor* actor, u32 shape, PluginBoxPose* out) {
    Matrix4x4 pose;
    Vector3 half_extents;
    if (!actor->box_data(shape, pose, half_extents))
        return false;
    copy_matrix(out->transform, pose);
    // Half extents are measured from the centre, so a box 2 wide has 1 here. They are stored as
    // separate floats to keep the record free of engine vector types.
    out->half_extents[0] = half_extents.x;
    out->half_extents[1] = half_extents.y;
    out->half_extents[2] = half_extents.z;
    return true;
}

// Fills the same record as unit_mesh_data, but from the collision shape, with the index size and
// stride the actor reports. The empty braces zero the transform until the pose is copied in.
bool shape_triangle_mesh(Actor* actor, u32 shape, PluginMeshData* out) {
    Matrix4x4 pose;
    const void* triangles;
    const Vector3* vertices;
    u32 count, stride, index_size;
    if (!actor->triangle_mesh_data(shape, pose, triangles, count, vertices, stride, index_size))
        return false;
    *out = {triangles, count, index_size, vertices, stride, {}};
    copy_matrix(out->transform, pose);
    return true;
}

// Here count is in polygons, which may have different numbers of vertices, so the indices cannot
// be walked in threes. The two functions below give each polygon's vertex count and index base.
bool shape_convex_mesh(Actor* actor, u32 shape, PluginMeshData* out) {
    Matrix4x4 pose;
    const u8* indices;
    const Vector3* vertices;
    u32 count, stride, index_size;
    if (!actor->convex_mesh_data(shape, pose, indices, count, vertices, stride, index_size))
        return false;
    *out = {indices, count, index_size, vertices, stride, {}};
    copy_matrix(out->transform, pose);
    return true;
}

u16 convex_polygon_vertex_count(Actor* actor, u32 shape, u32 polygon) {
    // The table entry is 16 bits wide, so the actor's answer is narrowed to fit.
    return u16(actor->convex_polygon_vertex_count(shape, polygon));
}

u16 convex_polygon_index_base(Actor* actor, u32 shape, u32 polygon) {
    return u16(actor->convex_polygon_index_base(shape, polygon));
}

bool shape_height_field(Actor* actor, u32 shape, PluginHeightField* out) {
    // A temporary record, because the actor takes the fields by reference; out changes only on
    // success.
    PluginHeightField field;
    if (!actor->height_field_info(shape, field.rows, field.columns, field.row_scale,
                                  field.column_scale))
        return false;
    *out = field;
    return true;
}

bool height_field_point(Actor* actor, u32 shape, f32 x, f32 z, Vector3* out) {
    Vector3 point;
    if (!actor->height_field_point(shape, x, z, point))
        return false;
    *out = point;
    return true;
}

const PluginUnitApi unit_api = {
    unit_num_meshes,
    unit_mesh_data,
    unit_num_actors,
    unit_actor,
    actor_is_collision_enabled,
    actor_is_static,
    actor_is_kinematic,
    actor_num_shapes,
    shape_type,
    shape_sphere,
    shape_capsule,
    shape_box,
    shape_triangle_mesh,
    shape_convex_mesh,
    convex_polygon_vertex_count,
    convex_polygon_index_base,
    shape_height_field,
    height_field_point,
};

} // namespace

// The switch sends ids with no table, such as 2, 3 and 7, to null. The two context tests run on
// each call, so the answer for the same id can change as the engine starts up and shuts down.
extern "C" const void* get_engine_api(i32 api) {
    switch (api) {
    case plugin_script_api:
        return script_context ? &script_api : nullptr;
    case plugin_allocator_api:
        return &allocator_api;
    case plugin_resource_api:
        return resource_context ? &resource_api : nullptr;
    case plugin_empty_api:
        return &empty_api;
    case plugin_unit_api:
        return &unit_api;
    default:
        return nullptr;
    }
}

// Passing null does two things at once: the script table is no longer given out, and registrations
// through a table a plug-in has kept are ignored.
void set_plugin_lua_environment(LuaEnvironment* environment) {
    script_context = environment;
}

// Must be set before a plug-in asks for the resource table, since the getter tests this pointer at
// the time of the call.
void set_plugin_resource_manager(ResourceManager* resources) {
    resource_context = resources;
}

} // namespace korvalin

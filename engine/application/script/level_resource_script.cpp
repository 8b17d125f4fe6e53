/*
 * Looks up a loaded level by the hash of its name and answers questions straight from the
 * resource, so no world or placed level is needed. Index queries filter the unit records, and the
 * indices they return are what the pose and unit data functions take. Level and unit data are
 * first read into a store: a temporary one for a single lookup, or one owned by a DynamicData
 * userdata that the script keeps. Navigation meshes and kept stores come from the allocator set at
 * registration and must go back to that same one, so registration precedes every call.
 */
#include "application/script/level_resource_script.h"

#include "ai/navigation_mesh.h"
#include "application/application.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"
#include "world/level.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr const char* table = "LevelResource";
constexpr const char* dynamic_data_table = "DynamicData";

// Both are set by registration and read by the functions below. The allocator has to outlive the
// Lua state, since the collector can still free DynamicData stores through it when the state
// closes.
Application* level_application = nullptr;
Allocator* dynamic_data_allocator = nullptr;

// luaL_error leaves the calling function for good; marking this as not returning lets callers use
// a checked value without a branch for the failure.
[[noreturn]] void refuse(lua_State* L, const char* function, i32 index, const char* expected) {
    luaL_error(L, "LevelResource.%s: argument %d must be %s.", function, index, expected);
    __builtin_unreachable();
}

const char* string_argument(lua_State* L, i32 index, const char* function, size_t& length) {
    // The type test comes first because lua_tolstring would accept a number and turn it into a
    // string in place.
    const char* text =
        lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    if (!text)
        refuse(L, function, index, "a name");
    return text;
}

// The loaded "level" resource named by argument 1: never the type's fallback, which is not the
// level the script asked about.
const LevelResource& level_argument(lua_State* L, const char* function) {
    size_t length = 0;
    const char* name = string_argument(L, 1, function, length);
    // An application without a resource manager is treated like one where the level is not loaded:
    // the script gets the same error.
    ResourceManager* resources = level_application->services().resource_manager;
    void* found = resources ? resources->find(LevelResource::type_id,
                                              IdHash64::from_data(i32(length), name).id)
                            : nullptr;
    if (!resource_present(found))
        luaL_error(L, "LevelResource.%s: level %s is not loaded.", function, name);
    return *static_cast<const LevelResource*>(found);
}

// A 0-based index of the level's unit records.
u32 unit_index_argument(lua_State* L, i32 index, const LevelResource& level, const char* function) {
    // A value that is not a number becomes -1 and fails the range test with the rest. The test is
    // negated so that NaN, for which every comparison is false, is refused too. For a level of 3
    // units 0, 1 and 2 pass; 3 and 1.5 do not.
    lua_Number value = lua_type(L, index) == LUA_TNUMBER ? lua_tonumber(L, index) : -1;
    if (!(value >= 0 && value < level.unit_count()) || value != std::floor(value))
        luaL_error(L,
                   "LevelResource.%s: argument %d must be a unit index of the level, from 0 to %d.",
                   function, index, i32(level.unit_count()) - 1);
    return u32(value);
}

// Pushes the indices as a new array.
template <class Matches>
int push_unit_indices(lua_State* L, const LevelResource& level, Matches f) {
    // The array counts from 1 but holds 0-based indices: if records 0 and 4 match, entry 1 is 0
    // and entry 2 is 4. No match gives an empty table, not nil.
    lua_newtable(L);
    i32 n = 0;
    for (u32 i = 0; i < level.unit_count(); ++i) {
        if (f(i)) {
            lua_pushinteger(L, i);
            lua_rawseti(L, -2, ++n);
        }
    }
    return 1;
}

// The store of record i's unit data: its unit resource's script data, then the record's entries.
void fill_unit_data(const LevelResource& level, u32 i, ScriptDataStore& store) {
    ResourceManager* resources = level_application->services().resource_manager;
    const MeshGeometry* found =
        resources ? resources->find<MeshGeometry>(level.unit(i).unit) : nullptr;
    if (resource_present(found)) {
        const ScriptDataStore& own = found->script_data;
        // The copy has to come before the record's entries are read, so that those are stored over
        // the unit's own values and not the other way round.
        if (own.size() != 0)
            store.assign(own.data(), own.size());
    }
    read_level_data(level, level.unit_data(i), store);
}

int level_resource_object_set_names(lua_State* L) {
    const LevelResource& level = level_argument(L, "object_set_names");
    lua_createtable(L, i32(level.object_set_count()), 0);
    for (u32 i = 0; i < level.object_set_count(); ++i) {
        lua_pushstring(L, level.object_set_name(i));
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int level_resource_unit_indices_in_object_set(lua_State* L) {
    const char* function = "unit_indices_in_object_set";
    const LevelResource& level = level_argument(L, function);
    size_t length = 0;
    const char* name = string_argument(L, 2, function, length);
    // The set is compared by the 32-bit hash of its name, so a name the level does not have is no
    // error and simply matches no unit.
    u32 set = IdHash32::from_data(i32(length), name).id;
    return push_unit_indices(L, level, [&](u32 i) { return level.unit_in_object_set(i, set); });
}

int level_resource_unit_indices(lua_State* L) {
    const LevelResource& level = level_argument(L, "unit_indices");
    size_t length = 0;
    const char* name = string_argument(L, 2, "unit_indices", length);
    // A record names its unit resource by a 64-bit hash, so this finds the records made from that
    // resource, whether or not it is loaded.
    u64 unit = IdHash64::from_data(i32(length), name).id;
    return push_unit_indices(L, level, [&](u32 i) { return level.unit(i).unit == unit; });
}

int level_resource_unit_position(lua_State* L) {
    const LevelResource& level = level_argument(L, "unit_position");
    u32 i = unit_index_argument(L, 2, level, "unit_position");
    lua_push_vector3(*LuaEnvironment::from_state(L), L, level.unit(i).position);
    return 1;
}

int level_resource_unit_rotation(lua_State* L) {
    const LevelResource& level = level_argument(L, "unit_rotation");
    u32 i = unit_index_argument(L, 2, level, "unit_rotation");
    lua_push_quaternion(*LuaEnvironment::from_state(L), L, level.unit(i).rotation);
    return 1;
}

// A new DynamicData holding an empty store: the userdata comes first, so that a Lua error while
// making it leaves nothing of ours behind.
ScriptDataStore& push_dynamic_data(lua_State* L, const char* function) {
    auto** slot = static_cast<ScriptDataStore**>(lua_newuserdata(L, sizeof(ScriptDataStore*)));
    *slot = nullptr;
    // The metatable is attached while the slot is still null. If making the store fails, the
    // collector later finds an empty slot, which dynamic_data_gc passes over.
    lua_getfield(L, LUA_REGISTRYINDEX, dynamic_data_table);
    lua_setmetatable(L, -2);
    *slot = make_object<ScriptDataStore>(*dynamic_data_allocator, *dynamic_data_allocator);
    if (!*slot)
        luaL_error(L, "LevelResource.%s: out of memory.", function);
    return **slot;
}

int level_resource_data(lua_State* L) {
    const LevelResource& level = level_argument(L, "data");
    // The level is checked before the userdata is made, so a wrong name costs no allocation. The
    // userdata stays on top of the stack as the result while its store is filled.
    ScriptDataStore& store = push_dynamic_data(L, "data");
    read_level_data(level, level.level_data(), store);
    return 1;
}

int level_resource_unit_data(lua_State* L) {
    const LevelResource& level = level_argument(L, "unit_data");
    u32 i = unit_index_argument(L, 2, level, "unit_data");
    // The store may be filled through a plain reference because its userdata is on the Lua stack,
    // where the collector cannot take it.
    fill_unit_data(level, i, push_dynamic_data(L, "unit_data"));
    return 1;
}

int level_resource_get_data(lua_State* L) {
    const LevelResource& level = level_argument(L, "get_data");
    ScopedTempAllocator temp(thread_temp_pool());
    // Declared after the temporary allocator, so that the store is destroyed before the memory it
    // lives in is given back.
    ScriptDataStore store(temp);
    read_level_data(level, level.level_data(), store);
    // The keys start after the level name, at argument 2; script_data_push_to_lua follows them
    // into the store and pushes what the script receives.
    LuaStack keys(L, 1);
    return script_data_push_to_lua(store, keys);
}

int level_resource_get_unit_data(lua_State* L) {
    const LevelResource& level = level_argument(L, "get_unit_data");
    u32 i = unit_index_argument(L, 2, level, "get_unit_data");
    ScopedTempAllocator temp(thread_temp_pool());
    ScriptDataStore store(temp);
    fill_unit_data(level, i, store);
    // Two arguments are passed over here, the level name and the unit index, so the keys start at
    // argument 3.
    LuaStack keys(L, 2);
    return script_data_push_to_lua(store, keys);
}

// A free-standing mesh over the level's navigation data with the identity pose, from the script
// allocator; a level without navigation data gives an empty mesh.
int level_resource_create_navigation_mesh(lua_State* L) {
    const LevelResource& level = level_argument(L, "create_navigation_mesh");
    LevelBytes navigation = level.navigation_data();
    // Data and size are replaced under the same condition, so the empty block is never paired with
    // another block's size.
    const u8* data = navigation.data ? navigation.data : empty_navigation_mesh_data();
    u64 size = navigation.data ? navigation.size : sizeof(NavigationMeshData);
    NavigationMesh* mesh = make_navigation_mesh(*dynamic_data_allocator, Matrix4x4::identity(),
                                                data, size, "a level resource");
    if (!mesh)
        luaL_error(L, "LevelResource.create_navigation_mesh: out of memory.");
    push_script_record(L, mesh);
    return 1;
}

// Searches the level and, depth first, the levels nested in it, since a nested level has a mesh of
// its own. Only addresses are compared; the mesh is not read.
bool is_level_mesh(const Level& level, const void* mesh) {
    if (level.navigation_mesh == mesh)
        return true;
    for (const Level* nested : level.nested_levels) {
        if (is_level_mesh(*nested, mesh))
            return true;
    }
    return false;
}

// Only meshes of create_navigation_mesh: a level's own mesh belongs to its level, and a merged one
// to its world, which free them.
int level_resource_destroy_navigation_mesh(lua_State* L) {
    // Nil is accepted, so a script can pass a mesh it may never have made. The mesh is argument 2;
    // argument 1 is not looked at.
    if (lua_isnoneornil(L, 2))
        return 0;
    auto* mesh =
        static_cast<NavigationMesh*>(script_handle_record(L, 2, NavigationMesh::script_tag));
    // Ownership is found by exclusion: the handle must resolve to a mesh that no level and no
    // merged list of the application's worlds holds. A handle that resolves to nothing starts as
    // not owned and ends in the error below, unlike nil.
    bool owned = mesh != nullptr;
    for (const World* world : level_application->worlds()) {
        for (const Level* level : world->level_list())
            owned = owned && !is_level_mesh(*level, mesh);
        // A merged mesh is freed only through its world's list, which would free it again.
        for (const void* merged : world->navigation_mesh_list())
            owned = owned && merged != mesh;
    }
    if (!owned)
        refuse(L, "destroy_navigation_mesh", 2,
               "a navigation mesh made by LevelResource.create_navigation_mesh");
    delete_object(*dynamic_data_allocator, mesh);
    return 0;
}

// The slot of a DynamicData argument: a userdata whose metatable is the registered table.
ScriptDataStore** dynamic_data_slot(lua_State* L) {
    void* block = lua_touserdata(L, 1);
    // lua_touserdata also answers for light userdata, which has no slot to read, so the type is
    // tested as well. lua_getmetatable pushes nothing when it fails, so this early return leaves
    // the stack as it was.
    if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1))
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, dynamic_data_table);
    // Compares the two tables by identity, without running metamethods. Both are then popped, so
    // the script's keys keep their places for dynamic_data_get.
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ours ? static_cast<ScriptDataStore**>(block) : nullptr;
}

int dynamic_data_get(lua_State* L) {
    ScriptDataStore** slot = dynamic_data_slot(L);
    // An empty slot is one whose store a script has already freed by calling __gc; reading it
    // raises the same error as a wrong argument.
    if (!slot || !*slot)
        luaL_error(L, "DynamicData.get: argument 1 must be a DynamicData.");
    LuaStack keys(L, 1);
    return script_data_push_to_lua(**slot, keys);
}

// A script may call it itself: the slot is cleared, so the collector's call frees nothing twice.
int dynamic_data_gc(lua_State* L) {
    ScriptDataStore** slot = dynamic_data_slot(L);
    if (slot && *slot) {
        delete_object(*dynamic_data_allocator, *slot);
        *slot = nullptr;
    }
    return 0;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

// In the LevelResource table's registration order.
constexpr Binding bindings[] = {
    {"object_set_names", level_resource_object_set_names},
    {"unit_indices_in_object_set", level_resource_unit_indices_in_object_set},
    {"unit_indices", level_resource_unit_indices},
    {"unit_position", level_resource_unit_position},
    {"unit_rotation", level_resource_unit_rotation},
    {"create_navigation_mesh", level_resource_create_navigation_mesh},
    {"destroy_navigation_mesh", level_resource_destroy_navigation_mesh},
    {"data", level_resource_data},
    {"unit_data", level_resource_unit_data},
    {"get_data", level_resource_get_data},
    {"get_unit_data", level_resource_get_unit_data},
};

} // namespace

void register_level_resource_script_api(LuaEnvironment& environment, Application& application,
                                        Allocator& script_allocator) {
    // Stored before the functions are registered, so none of them can run while these are null.
    level_application = &application;
    dynamic_data_allocator = &script_allocator;
    for (const Binding& binding : bindings)
        environment.register_function_plain(table, binding.name, binding.function);
    // Both go into the table that dynamic_data_slot compares metatables with, so __gc reaches the
    // collector through it.
    environment.register_function_plain(dynamic_data_table, "get", dynamic_data_get);
    environment.register_function_plain(dynamic_data_table, "__gc", dynamic_data_gc);
}

} // namespace korvalin

// BakedLighting: scripts list the units of a world that take baked lighting and map a
// "baked_lighting" resource onto them (baked_lighting.h). Resources come from the environment's
// resource manager. A world argument must be a live world, a unit a live unit of that world: a
// stale unit would have no level id or meshes to read, so it raises a Lua error naming the
// function, as anything else in those places does.
#include "foundation/text/id_hash.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"

namespace korvalin {

namespace {

// The world's script object kind (the world library's name for it).
constexpr const char* world_kind = "World";

u64 baked_lighting_type() {
    static const u64 type = IdHash64("baked_lighting").id;
    return type;
}

BakedLighting& lighting_argument(lua_State* L, const char* function) {
    BakedLighting* lighting = BakedLighting::of_world(script_object(L, 1, world_kind));
    if (!lighting)
        luaL_error(L, "BakedLighting.%s: argument 1 must be a world.", function);
    return *lighting;
}

BakedUnit unit_argument(lua_State* L, BakedLighting& lighting, const char* function) {
    BakedUnit unit;
    bool found = false;
    if (lua_type(L, 2) == LUA_TLIGHTUSERDATA) {
        uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, 2));
        if ((value & 1) && value <= 0xFFFFFFFFu && lighting.world_units())
            found = lighting.world_units()->baked_unit(u32(value >> 1), unit);
    }
    if (!found)
        luaL_error(L, "BakedLighting.%s: argument 2 must be a live unit of the world.", function);
    return unit;
}

u64 name_argument(lua_State* L, i32 index) {
    return IdHash64(lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : "").id;
}

ResourceManager* resources_of(lua_State* L) {
    return LuaEnvironment::from_state(L)->resources();
}

int is_loaded(lua_State* L) {
    ResourceManager* resources = resources_of(L);
    lua_pushboolean(L, resources && resources->has_type(baked_lighting_type()) &&
                           resources->has(baked_lighting_type(), name_argument(L, 1)));
    return 1;
}

int add_unit(lua_State* L) {
    BakedLighting& lighting = lighting_argument(L, "add_unit");
    lighting.add_unit(unit_argument(L, lighting, "add_unit"));
    return 0;
}

int remove_unit(lua_State* L) {
    BakedLighting& lighting = lighting_argument(L, "remove_unit");
    lighting.remove_unit(unit_argument(L, lighting, "remove_unit"));
    return 0;
}

int reset_units(lua_State* L) {
    lighting_argument(L, "reset_units").reset_units();
    return 0;
}

int map(lua_State* L) {
    BakedLighting& lighting = lighting_argument(L, "map");
    u64 name = name_argument(L, 2);
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    PodArray<BakedUnit> units(environment.allocator());
    if (lighting.world_units())
        lighting.world_units()->baked_units(units);
    for (const BakedUnit& unit : units)
        lighting.add_unit(unit);
    if (ResourceManager* resources = environment.resources())
        lighting.map(*resources, name);
    return 0;
}

int unmap(lua_State* L) {
    BakedLighting& lighting = lighting_argument(L, "unmap");
    if (ResourceManager* resources = resources_of(L))
        lighting.unmap(*resources);
    return 0;
}

} // namespace

void register_baked_lighting_script_api(LuaEnvironment& environment) {
    environment.register_table("BakedLighting");
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"is_loaded", is_loaded},     {"add_unit", add_unit}, {"remove_unit", remove_unit},
        {"reset_units", reset_units}, {"map", map},           {"unmap", unmap}};
    for (const auto& each : functions)
        environment.register_function_plain("BakedLighting", each.name, each.function);
}

} // namespace korvalin

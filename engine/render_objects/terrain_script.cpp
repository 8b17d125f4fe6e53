// The Terrain table (and its deprecated name Landscape) and the TerrainDecoration table (and
// LandscapeDecoration). A terrain is held by its handle: a terrain that is gone, or any other
// value, raises a Lua error naming the function; so does a material index outside the terrain's
// table, whose answer would otherwise be read from outside it. The decoration functions take a
// live world and an observer id that names an active observer; anything else raises likewise.
// The height functions (Terrain only) reach the samples the terrain keeps of its height map: a
// row or column outside the map raises, as does a terrain that keeps no heights.
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/terrain.h"
#include "render_objects/terrain_decoration.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/shading/material.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_objects.h"

#include <cmath>

namespace korvalin {

namespace {

struct TerrainCall {
    TerrainCall(lua_State* L, const char* function) : math(L, function) {
        terrain = static_cast<Terrain*>(script_handle_record(L, 1, Terrain::script_tag));
        if (!terrain)
            math.refuse(1, "a live terrain");
    }

    u32 name(i32 index) const {
        if (lua_type(math.L, index) != LUA_TSTRING)
            math.refuse(index, "a string");
        return IdHash32(lua_tostring(math.L, index)).id;
    }

    MathArguments math;
    Terrain* terrain;
};

int set_shader_pass_flag(lua_State* L) {
    TerrainCall call(L, "Terrain.set_shader_pass_flag");
    u32 flag = call.name(2);
    bool enabled = lua_toboolean(L, 3) != 0;
    Terrain& terrain = *call.terrain;
    terrain.set_shader_pass_flags(set_shader_pass_flag_bit(terrain.shader_pass_flags, flag, enabled));
    return 0;
}

int num_materials(lua_State* L) {
    TerrainCall call(L, "Terrain.num_materials");
    lua_pushinteger(L, lua_Integer(call.terrain->materials().size()));
    return 1;
}

int material(lua_State* L) {
    TerrainCall call(L, "Terrain.material");
    const PodArray<Terrain::MaterialEntry>& table = call.terrain->materials();
    if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_Number index = lua_tonumber(L, 2);
        if (!(index >= 0) || index >= lua_Number(table.size()))
            call.math.refuse(2, "a material index of the terrain");
        push_script_record(L, table[u32(index)].material);
        return 1;
    }
    push_script_record(L, call.terrain->find_material(call.name(2)));
    return 1;
}

// The terrain's sample counts: columns (along x), rows (along y); 0, 0 when it keeps no heights.
int height_map_size(lua_State* L) {
    TerrainCall call(L, "Terrain.height_map_size");
    lua_pushinteger(L, lua_Integer(call.terrain->height_columns()));
    lua_pushinteger(L, lua_Integer(call.terrain->height_rows()));
    return 2;
}

// Arguments 2 and 3: a row and a column of the terrain's samples, counted from 0.
void height_sample(const TerrainCall& call, u32& row, u32& column) {
    lua_State* L = call.math.L;
    const u32 counts[2] = {call.terrain->height_rows(), call.terrain->height_columns()};
    u32* out[2] = {&row, &column};
    for (i32 i = 0; i < 2; ++i) {
        lua_Number value = lua_type(L, 2 + i) == LUA_TNUMBER ? lua_tonumber(L, 2 + i) : -1.0;
        if (!(value >= 0) || value >= lua_Number(counts[i]) || value != std::floor(value))
            call.math.refuse(2 + i, i == 0 ? "a height sample row of the terrain"
                                           : "a height sample column of the terrain");
        *out[i] = u32(value);
    }
}

int height(lua_State* L) {
    TerrainCall call(L, "Terrain.height");
    u32 row, column;
    height_sample(call, row, column);
    lua_pushnumber(L, call.terrain->height(row, column));
    return 1;
}

// The unit's height fields take the change at Unit.terrain_update_height_field.
int set_height(lua_State* L) {
    TerrainCall call(L, "Terrain.set_height");
    u32 row, column;
    height_sample(call, row, column);
    if (lua_type(L, 4) != LUA_TNUMBER)
        call.math.refuse(4, "a height");
    call.terrain->set_height(row, column, call.math.number(4));
    return 0;
}

struct DecorationCall {
    DecorationCall(lua_State* L, const char* function) : math(L, function) {
        decoration = TerrainDecoration::of_world(script_object(L, 1, "World"));
        if (!decoration)
            math.refuse(1, "a live world");
    }

    // An id the decoration handed out and has not destroyed since.
    u32 observer(i32 index) const {
        lua_State* L = math.L;
        if (lua_type(L, index) == LUA_TNUMBER) {
            lua_Number value = lua_tonumber(L, index);
            if (value >= 0 && value < 4294967295.0 && value == std::floor(value) &&
                decoration->is_active(u32(value)))
                return u32(value);
        }
        math.refuse(index, "an active observer id of the world");
    }

    MathArguments math;
    TerrainDecoration* decoration;
};

int create_observer(lua_State* L) {
    DecorationCall call(L, "TerrainDecoration.create_observer");
    u32 id = call.decoration->create_observer(call.math.vector3(2));
    if (id == 0xFFFFFFFFu)
        luaL_error(L, "TerrainDecoration.create_observer: out of memory for an observer");
    lua_pushnumber(L, lua_Number(id));
    return 1;
}

int move_observer(lua_State* L) {
    DecorationCall call(L, "TerrainDecoration.move_observer");
    u32 id = call.observer(2);
    call.decoration->move_observer(id, call.math.vector3(3));
    return 0;
}

int destroy_observer(lua_State* L) {
    DecorationCall call(L, "TerrainDecoration.destroy_observer");
    call.decoration->destroy_observer(call.observer(2));
    return 0;
}

struct TerrainFunction {
    const char* name;
    lua_CFunction function;
    const char* deprecation;
};

constexpr TerrainFunction decoration_functions[] = {
    {"create_observer", create_observer,
     "Landscape has changed name to Terrain. Please use TerrainDecoration.create_observer "
     "instead."},
    {"move_observer", move_observer,
     "Landscape has changed name to Terrain. Please use TerrainDecoration.move_observer "
     "instead."},
    {"destroy_observer", destroy_observer,
     "Landscape has changed name to Terrain. Please use TerrainDecoration.destroy_observer "
     "instead."},
};

constexpr TerrainFunction terrain_functions[] = {
    {"set_shader_pass_flag", set_shader_pass_flag,
     "Landscape has changed name to Terrain. Please use Terrain.set_shader_pass_flag instead."},
    {"num_materials", num_materials,
     "Landscape has changed name to Terrain. Please use Terrain.num_materials instead."},
    {"material", material,
     "Landscape has changed name to Terrain. Please use Terrain.material instead."},
};

// Only under the current name: the old one never had them.
constexpr TerrainFunction height_functions[] = {
    {"height_map_size", height_map_size, nullptr},
    {"height", height, nullptr},
    {"set_height", set_height, nullptr},
};

void register_family(LuaEnvironment& environment, const char* table, const char* old_table,
                     const TerrainFunction (&functions)[3]) {
    environment.register_table(table);
    environment.register_table(old_table);
    for (const TerrainFunction& entry : functions)
        environment.register_function_plain(table, entry.name, entry.function);
    for (const TerrainFunction& entry : functions)
        environment.register_deprecated_function(old_table, entry.name, entry.function,
                                                 entry.deprecation);
}

} // namespace

void register_terrain_script_api(LuaEnvironment& environment) {
    register_family(environment, "TerrainDecoration", "LandscapeDecoration",
                    decoration_functions);
    register_family(environment, "Terrain", "Landscape", terrain_functions);
    for (const TerrainFunction& entry : height_functions)
        environment.register_function_plain("Terrain", entry.name, entry.function);
}

} // namespace korvalin

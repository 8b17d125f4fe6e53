// The UnitSynchronizer table (network_script_api.h says what is accepted).
#include "foundation/text/id_hash.h"
#include "network/network.h"
#include "network/network_script_arguments.h"
#include "network/unit_synchronizer.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "world/unit.h"
#include "world/world_script.h"
#include "world/world_script_arguments.h"

#include <iterator>

namespace korvalin {
namespace {

constexpr const char* table = "UnitSynchronizer";

// The synchronizer at argument 1: the current session's, else the call is refused.
UnitSynchronizer& synchronizer_argument(lua_State* L, const char* function) {
    // The script's pointer is only compared with the live synchronizer, never followed, so a value
    // kept from an ended session is not dereferenced. luaL_error does not return; past the check
    // live is set, which also means that network is not null.
    Network* network = script_network(L);
    GameSession* session = network ? network->game_session() : nullptr;
    UnitSynchronizer* live = session ? session->unit_synchronizer() : nullptr;
    if (!live || lua_type(L, 1) != LUA_TLIGHTUSERDATA || lua_touserdata(L, 1) != live)
        luaL_error(L, "UnitSynchronizer.%s: argument 1 must be the current session's "
                      "synchronizer.", function);
    forget_released_world(L, *network);
    return *live;
}

// The live unit of a unit value at index; null for anything else.
Unit* unit_value(lua_State* L, i32 index) {
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    // A unit value is a number in pointer form: the lowest bit is set and the reference sits above
    // it. 21 is odd and gives reference 10; an aligned pointer is even and gives null. Values
    // beyond 32 bits are refused before the cast could cut them down to some other reference.
    uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    return (value & 1) && value <= 0xFFFFFFFFu ? referenced_unit(u32(value >> 1)) : nullptr;
}

int synchronizer_set_world(lua_State* L) {
    UnitSynchronizer& synchronizer = synchronizer_argument(L, "set_world");
    auto* world = static_cast<World*>(script_object(L, 2, script_object_kind::world));
    // A script can replace the world but not clear it: nil raises an error here, although the C++
    // setter accepts null.
    if (!world)
        return luaL_error(L, "UnitSynchronizer.set_world: argument 2 must be a world.");
    synchronizer.set_world(world);
    return 0;
}

// Tests the type and the world ahead of the C++ spawn_unit, which only logs one shared message, so
// that the script gets an error naming the cause. What can still fail after that, making the unit
// or the object, reaches push_unit as null.
int synchronizer_spawn_unit(lua_State* L) {
    UnitSynchronizer& synchronizer = synchronizer_argument(L, "spawn_unit");
    const char* function = "UnitSynchronizer.spawn_unit";
    const char* type_name = text_argument(L, 2, function);
    const char* unit_name = text_argument(L, 3, function);
    const NetworkConfig& config = *synchronizer.config();
    const GameObjectType* type = config.find_object_type(IdHash32(type_name).id);
    if (!type)
        return luaL_error(L, "%s: the network configuration has no object type '%s'.", function,
                          type_name);
    if (!UnitSynchronizer::handles_type(config, *type))
        return luaL_error(L,
                          "%s: the object type '%s' lacks position, rotation, unit_name or "
                          "synchronizer_id.",
                          function, type_name);
    if (!synchronizer.world())
        return luaL_error(L, "%s: the synchronizer has no world.", function);
    // Without a position the unit spawns at the origin, unrotated. The rotation is read only
    // inside the position's branch, so a rotation passed after a nil position has no effect.
    Matrix4x4 pose = Matrix4x4::identity();
    if (!lua_isnoneornil(L, 4)) {
        const f32* position = temporary_argument(L, 4, TempKind::vector3);
        if (!position)
            return luaL_error(L, "%s: argument 4 must be a Vector3.", function);
        pose.m[3][0] = position[0], pose.m[3][1] = position[1], pose.m[3][2] = position[2];
        if (!lua_isnoneornil(L, 5)) {
            const f32* rotation = temporary_argument(L, 5, TempKind::quaternion);
            if (!rotation)
                return luaL_error(L, "%s: argument 5 must be a Quaternion.", function);
            set_rotation(pose, rotation);
        }
    }
    // The type points into the configuration's array, so the distance from its start is the index:
    // the third type gives 2.
    u32 index = u32(type - config.object_types.data());
    push_unit(L, synchronizer.spawn_unit(IdHash64(unit_name).id, pose, index));
    return 1;
}

int synchronizer_destroy_unit(lua_State* L) {
    UnitSynchronizer& synchronizer = synchronizer_argument(L, "destroy_unit");
    // A value that is no unit, or a unit already gone, is passed over without an error, so scripts
    // may destroy twice.
    if (Unit* unit = unit_value(L, 2))
        synchronizer.destroy_unit(unit);
    return 0;
}

int synchronizer_game_object_id_to_unit(lua_State* L) {
    UnitSynchronizer& synchronizer = synchronizer_argument(L, "game_object_id_to_unit");
    if (lua_type(L, 2) != LUA_TNUMBER)
        return luaL_error(L, "UnitSynchronizer.game_object_id_to_unit: argument 2 must be an "
                             "object id.");
    lua_Number id = lua_tonumber(L, 2);
    // The range test runs on the Lua number before the cast, as converting a negative or too large
    // value to u32 is undefined. NaN fails both comparisons and gives null; 3.7 is cut to 3.
    push_unit(L, id >= 0 && id < 65536 ? synchronizer.game_object_id_to_unit(u32(id)) : nullptr);
    return 1;
}

int synchronizer_unit_to_game_object_id(lua_State* L) {
    UnitSynchronizer& synchronizer = synchronizer_argument(L, "unit_to_game_object_id");
    Unit* unit = unit_value(L, 2);
    // 0 stands for no object, both for a value that is no live unit and for a unit the
    // synchronizer does not hold.
    lua_pushinteger(L, unit ? synchronizer.unit_to_game_object_id(unit) : 0);
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding synchronizer_functions[] = {
    {"set_world", synchronizer_set_world},
    {"spawn_unit", synchronizer_spawn_unit},
    {"destroy_unit", synchronizer_destroy_unit},
    {"game_object_id_to_unit", synchronizer_game_object_id_to_unit},
    {"unit_to_game_object_id", synchronizer_unit_to_game_object_id},
};
// Adding or removing a table entry stops the build until this count is changed too.
static_assert(std::size(synchronizer_functions) == 5);

} // namespace

// Without a host the table still exists but stays empty, so a script can find it but has no
// function to call. With one, each function is registered together with the host.
void register_unit_synchronizer_table(LuaEnvironment& environment, NetworkScriptHost* host) {
    environment.register_table(table);
    if (!host)
        return;
    for (const Binding& binding : synchronizer_functions)
        environment.register_function(table, binding.name, binding.function, host);
}

} // namespace korvalin

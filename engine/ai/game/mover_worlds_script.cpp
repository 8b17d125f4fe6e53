// The SimpleMoverWorld and FlockingWorld script tables. A world's userdata holds the world's
// pointer, null once collected. Units arrive as UnitReferences: removing or placing one reads no
// unit, so a destroyed unit may still be removed; adding one or asking for its translation reads
// its root node, so those refuse a unit that is gone.
#include "ai/ai_script_arguments.h"
#include "ai/game/flocking_world.h"
#include "ai/game/game_script_api.h"
#include "ai/game/simple_mover_world.h"
#include "foundation/memory/allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"
#include "script/unit_reference.h"

#include <iterator>

namespace korvalin {

namespace {

// Registration, creation, argument checks and collection find a world's table by these names, so
// one world type must use the same name throughout.
constexpr const char* mover_table = "SimpleMoverWorld";
constexpr const char* flocking_table = "FlockingWorld";

// Gives a reference because a wrong argument raises a Lua error instead of returning; function is
// the name that error shows.
SimpleMoverWorld& mover_argument(lua_State* L, const char* function) {
    return owned_argument<SimpleMoverWorld>(L, mover_table, function, "a simple mover world");
}

FlockingWorld& flocking_argument(lua_State* L, const char* function) {
    return owned_argument<FlockingWorld>(L, flocking_table, function, "a flocking world");
}

// The negated comparison refuses NaN as well as zero and negative radii. The type is tested
// because lua_tonumber would convert a numeric string, so "2" is refused while 2 is accepted.
int create_mover_world(lua_State* L) {
    // Argument 1 is the table itself; the script wrote the radius as argument 1. The broadphase
    // needs cells of some size.
    if (lua_type(L, 2) != LUA_TNUMBER || !(lua_tonumber(L, 2) > 0))
        refuse_argument(L, mover_table, 1, "a radius above 0");
    Allocator& allocator = *constructor_context<Allocator*>(L);
    push_owned<SimpleMoverWorld>(L, mover_table, mover_table, allocator, allocator,
                                 f32(lua_tonumber(L, 2)));
    return 1;
}

int gc_mover_world(lua_State* L) {
    return collect_owned<SimpleMoverWorld>(L, mover_table);
}

int mover_add_unit(lua_State* L) {
    const char* function = "SimpleMoverWorld.add_unit";
    SimpleMoverWorld& world = mover_argument(L, function);
    // The unit is checked for being live before the world sees it, so a dead unit raises an
    // argument error and not the memory error below.
    if (!world.add_unit(live_unit_argument(L, 2, function)))
        luaL_error(L, "%s: out of memory.", function);
    return 0;
}

int mover_remove_unit(lua_State* L) {
    const char* function = "SimpleMoverWorld.remove_unit";
    SimpleMoverWorld& world = mover_argument(L, function);
    world.remove_unit(unit_reference_argument(L, 2, function));
    return 0;
}

int mover_set_position(lua_State* L) {
    const char* function = "SimpleMoverWorld.set_position";
    SimpleMoverWorld& world = mover_argument(L, function);
    // Read into a local so that argument 2 is checked before argument 3: C++ leaves the evaluation
    // order of call arguments open.
    u32 unit = unit_reference_argument(L, 2, function);
    world.set_position(unit, position_argument(L, 3, function));
    return 0;
}

int mover_constrain_translation(lua_State* L) {
    const char* function = "SimpleMoverWorld.constrain_translation";
    SimpleMoverWorld& world = mover_argument(L, function);
    u32 unit = live_unit_argument(L, 2, function);
    Vector3 translation = position_argument(L, 3, function);
    // The result goes back to the script as a value; this function itself applies nothing to the
    // unit.
    lua_push_vector3(*LuaEnvironment::from_state(L), L,
                     world.constrain_translation(unit, translation));
    return 1;
}

int create_flocking_world(lua_State* L) {
    Allocator& allocator = *constructor_context<Allocator*>(L);
    // The last allocator is the argument of FlockingWorld's constructor, which hands it to the map
    // and the broadphase.
    push_owned<FlockingWorld>(L, flocking_table, flocking_table, allocator, allocator);
    return 1;
}

int gc_flocking_world(lua_State* L) {
    return collect_owned<FlockingWorld>(L, flocking_table);
}

int flocking_add_unit(lua_State* L) {
    const char* function = "FlockingWorld.add_unit";
    FlockingWorld& world = flocking_argument(L, function);
    // FlockingWorld::add_unit also gives false for a dead unit, but live_unit_argument has ruled
    // that out, so a false here means that the entry or the record could not be stored.
    if (!world.add_unit(live_unit_argument(L, 2, function)))
        luaL_error(L, "%s: out of memory.", function);
    return 0;
}

int flocking_remove_unit(lua_State* L) {
    const char* function = "FlockingWorld.remove_unit";
    FlockingWorld& world = flocking_argument(L, function);
    // Removing a unit without a record does nothing, so a script may remove one that an update has
    // already dropped.
    world.remove_unit(unit_reference_argument(L, 2, function));
    return 0;
}

int flocking_update(lua_State* L) {
    const char* function = "FlockingWorld.update";
    FlockingWorld& world = flocking_argument(L, function);
    // The time step is read and checked although update ignores it. Calling this twice in a frame
    // therefore computes the pushes twice, the second time with the strengths the first one set.
    world.update(real_argument(L, 2, function));
    return 0;
}

// Computes nothing: it returns what the last FlockingWorld.update stored, so the script has to run
// the update first. A unit added since then reads as a zero vector, as does one without a record.
int flocking_influence(lua_State* L) {
    const char* function = "FlockingWorld.flocking_influence";
    FlockingWorld& world = flocking_argument(L, function);
    lua_push_vector3(*LuaEnvironment::from_state(L), L,
                     world.flocking_influence(unit_reference_argument(L, 2, function)));
    return 1;
}

// The strings are the names scripts call, so renaming one breaks its callers. Lua itself runs __gc
// when it collects a world's userdata.
constexpr MathFunction mover_functions[] = {
    {"__gc", gc_mover_world},
    {"add_unit", mover_add_unit},
    {"remove_unit", mover_remove_unit},
    {"set_position", mover_set_position},
    {"constrain_translation", mover_constrain_translation},
};
// __gc is counted too, so a new entry stops the build until the number is raised.
static_assert(std::size(mover_functions) == 5, "every SimpleMoverWorld function once");

constexpr MathFunction flocking_functions[] = {
    {"__gc", gc_flocking_world},
    {"add_unit", flocking_add_unit},
    {"remove_unit", flocking_remove_unit},
    {"update", flocking_update},
    {"flocking_influence", flocking_influence},
};
static_assert(std::size(flocking_functions) == 5, "every FlockingWorld function once");

} // namespace

void register_simple_mover_world_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // The context is the pointer, not the allocator. create_mover_world reads it back as an
    // Allocator*, so a change of type here has to be made there too.
    Allocator* context = &allocator;
    register_constructor(environment, mover_table, create_mover_world, &context, sizeof context);
    register_math_functions(environment, mover_table, mover_functions);
}

// Independent of the mover table's registration: it passes its own context, which
// create_flocking_world reads back in the same way.
void register_flocking_world_script_api(LuaEnvironment& environment, Allocator& allocator) {
    Allocator* context = &allocator;
    register_constructor(environment, flocking_table, create_flocking_world, &context,
                         sizeof context);
    register_math_functions(environment, flocking_table, flocking_functions);
}

} // namespace korvalin

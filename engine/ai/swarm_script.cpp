// The Swarm script table. A swarm's userdata holds the Swarm record itself (block and count) and
// the allocator of its block; __gc gives the block back and leaves count 0, so a collected swarm
// refuses every index.
#include "ai/ai_script_api.h"
#include "ai/ai_script_arguments.h"
#include "ai/swarm.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"

#include <cmath>
#include <iterator>

namespace korvalin {

namespace {

constexpr const char* table = "Swarm";

// Swarm has no destructor, so copying the record copies just the block pointer: of the copies, one
// alone may destroy the block.
struct SwarmSlot {
    Swarm swarm;
    Allocator* allocator;
};

// The slot is used right after the check, which relies on refuse_argument not returning.
Swarm& swarm_argument(lua_State* L, const char* function) {
    auto* slot = static_cast<SwarmSlot*>(table_userdata(L, 1, table));
    if (!slot)
        refuse_argument(L, function, 1, "a swarm");
    return slot->swarm;
}

// The bound is the swarm's own count, because the accessors of Swarm index the block without a
// check.
u32 boid_argument(lua_State* L, const Swarm& swarm, const char* function) {
    return index_argument(L, 2, swarm.count, function, "a boid index of the swarm");
}

int create(lua_State* L) {
    // Argument 1 is the table itself; the script wrote the count as argument 1.
    lua_Number value = lua_type(L, 2) == LUA_TNUMBER ? std::trunc(lua_tonumber(L, 2)) : -1;
    // Anything but a number became -1 and is refused here, as is NaN, which fails both
    // comparisons. 3.7 was cut to 3. 2^32 is the first value that a u32 cannot hold, and
    // converting it would be undefined.
    if (!(value >= 0 && value < 4294967296.0))
        refuse_argument(L, "Swarm", 1, "a boid count of 0 or more");
    u32 count = u32(value);
    Allocator& allocator = *constructor_context<Allocator*>(L);
    Swarm swarm(allocator, count);
    // There is no block to give back here, so the error can leave at once.
    if (!swarm.valid())
        luaL_error(L, "Swarm: out of memory.");
    auto* slot = static_cast<SwarmSlot*>(push_table_userdata(L, table, sizeof(SwarmSlot)));
    if (!slot) {
        // luaL_error does not return, so the block has to go back first; no userdata owns it yet.
        swarm.destroy(allocator);
        luaL_error(L, "Swarm: the Swarm table is gone from the registry.");
    }
    *slot = {swarm, &allocator};
    // The local swarm and the slot share one block, so filling it through the slot is enough. It
    // happens before the script gets the value, since the constructor left the block uncleared.
    slot->swarm.initialize(swarm_random_boid, nullptr);
    return 1;
}

int gc(lua_State* L) {
    // A second call finds a null block and frees nothing.
    if (auto* slot = static_cast<SwarmSlot*>(table_userdata(L, 1, table)))
        slot->swarm.destroy(*slot->allocator);
    return 0;
}

int boid_position(lua_State* L) {
    const char* function = "Swarm.boid_position";
    Swarm& swarm = swarm_argument(L, function);
    lua_push_vector3(*LuaEnvironment::from_state(L), L,
                     swarm.boid_position(boid_argument(L, swarm, function)));
    return 1;
}

int boid_velocity(lua_State* L) {
    const char* function = "Swarm.boid_velocity";
    Swarm& swarm = swarm_argument(L, function);
    lua_push_vector3(*LuaEnvironment::from_state(L), L,
                     swarm.boid_velocity(boid_argument(L, swarm, function)));
    return 1;
}

int num_boids(lua_State* L) {
    lua_pushinteger(L, swarm_argument(L, "Swarm.num_boids").count);
    return 1;
}

int is_boid_resting(lua_State* L) {
    const char* function = "Swarm.is_boid_resting";
    Swarm& swarm = swarm_argument(L, function);
    lua_pushboolean(L, swarm.is_boid_resting(boid_argument(L, swarm, function)));
    return 1;
}

int simulate(lua_State* L) {
    const char* function = "Swarm.simulate";
    Swarm& swarm = swarm_argument(L, function);
    // The script chooses only the step and the target; weights, radii and top speed keep the
    // defaults of SwarmParameters.
    SwarmParameters parameters;
    f32 dt = real_argument(L, 2, function);
    parameters.target = position_argument(L, 3, function);
    swarm.simulate(dt, parameters);
    return 0;
}

constexpr MathFunction functions[] = {
    {"__gc", gc},
    {"boid_position", boid_position},
    {"boid_velocity", boid_velocity},
    {"num_boids", num_boids},
    {"is_boid_resting", is_boid_resting},
    {"simulate", simulate},
};
static_assert(std::size(functions) == 6, "every Swarm function is registered once");

} // namespace

void register_swarm_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // What is registered is the pointer itself, which create reads back as an Allocator*. Each
    // slot keeps that pointer for __gc, so the allocator must outlive the swarms.
    Allocator* context = &allocator;
    register_constructor(environment, table, create, &context, sizeof context);
    register_math_functions(environment, table, functions);
}

} // namespace korvalin

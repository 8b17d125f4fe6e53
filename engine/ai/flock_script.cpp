/*
 * Exposes flocks to Lua as userdata whose payload is a FlockSlot, a small record of raw pointers.
 * Registration hands a FlockContext to the constructor, which fills a slot and builds the Flock; a
 * later call goes through slot_argument or flock_argument, checks its other arguments, acts on the
 * Flock and pushes the result. The slot, not the Flock, remembers the mesh by handle, so
 * flock_argument has to run before the Flock uses its mesh pointer. Errors leave by Lua's error
 * jump, so arguments are read before an agent or path is changed.
 */
#include "ai/flock_script.h"

#include "ai/ai_script_arguments.h"
#include "ai/flock.h"
#include "ai/navigation_mesh.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_temporaries.h"

#include <iterator>

namespace korvalin {

namespace {

constexpr const char* table = "Flock";

// What the registrar was given; the constructor's closure keeps a copy.
struct FlockContext {
    Allocator* allocator;
    JobDispatcher* jobs;
};

// Lives in memory that Lua frees without running a destructor, so gc has to release the Flock. A
// null flock marks a slot that is not yet filled or already collected.
struct FlockSlot {
    Flock* flock;
    // The mesh's handle as scripts hold it; null for none.
    void* mesh;
    // The flock's own, for __gc.
    Allocator* allocator;
};

FlockSlot& slot_argument(lua_State* L, const char* function) {
    // A value that is not this table's userdata gives no slot, while a collected flock gives a
    // slot with a null flock, so both are tested. refuse_argument must not return, since the slot
    // is dereferenced next.
    auto* slot = static_cast<FlockSlot*>(table_userdata(L, 1, table));
    if (!slot || !slot->flock)
        refuse_argument(L, function, 1, "a flock");
    return *slot;
}

// The flock, its mesh looked up anew: one destroyed since it was set is none.
Flock& flock_argument(lua_State* L, const char* function) {
    FlockSlot& slot = slot_argument(L, function);
    // The Flock keeps a bare pointer that would dangle once the mesh is destroyed, so it is
    // overwritten from the handle on each call, even for a plain read.
    slot.flock->set_navigation_mesh(slot.mesh ? static_cast<NavigationMesh*>(script_handle_record(
                                                    slot.mesh, NavigationMesh::script_tag))
                                              : nullptr);
    return *slot.flock;
}

u32 agent_argument(lua_State* L, i32 index, const Flock& flock, const char* function) {
    return index_argument(L, index, flock.agent_count(), function, "an agent of the flock");
}

u32 path_argument(lua_State* L, i32 index, const Flock& flock, const char* function) {
    return index_argument(L, index, flock.paths.size(), function, "a path of the flock");
}

int push_vector(lua_State* L, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(L), L, value);
    return 1;
}

int create(lua_State* L) {
    const FlockContext& context = constructor_context<FlockContext>(L);
    if (!context.jobs)
        luaL_error(L, "Flock: there is no job dispatcher to run flocks on.");
    auto* slot = static_cast<FlockSlot*>(push_table_userdata(L, table, sizeof(FlockSlot)));
    if (!slot)
        luaL_error(L, "Flock: the Flock table is gone from the registry.");
    *slot = {nullptr, nullptr, context.allocator};
    // The slot already holds nulls here: if construction fails and the error below is raised, the
    // userdata is left to the collector, and gc finds a null flock instead of uninitialised
    // memory.
    slot->flock = make_object<Flock>(*context.allocator, *context.allocator, *context.jobs);
    if (!slot->flock)
        luaL_error(L, "Flock: out of memory.");
    return 1;
}

int gc(lua_State* L) {
    if (auto* slot = static_cast<FlockSlot*>(table_userdata(L, 1, table))) {
        delete_object(*slot->allocator, slot->flock);
        // Keeps a second __gc from destroying the flock twice, and makes slot_argument refuse a
        // flock that a script still holds after __gc ran.
        slot->flock = nullptr;
        slot->mesh = nullptr;
    }
    return 0;
}

int add_agent(lua_State* L) {
    const char* function = "Flock.add_agent";
    Flock& flock = flock_argument(L, function);
    Vector3 position = position_argument(L, 2, function);
    f32 radius = real_argument(L, 3, function);
    f32 max_speed = real_argument(L, 4, function);
    u32 count = flock.agent_count();
    u32 agent = flock.add_agent(position, radius, max_speed);
    // The returned index cannot show a failure: with 4 agents it is 4 whether the fifth was added
    // or not, and only the count moving to 5 tells the two apart.
    if (flock.agent_count() == count)
        luaL_error(L, "%s: out of memory.", function);
    lua_pushinteger(L, agent);
    return 1;
}

// remove_agent and hold: (flock, agent).
template <void (Flock::*Goal)(u32)> int agent_goal(lua_State* L) {
    const char* function = Goal == &Flock::hold ? "Flock.hold" : "Flock.remove_agent";
    Flock& flock = flock_argument(L, function);
    (flock.*Goal)(agent_argument(L, 2, flock, function));
    return 0;
}

int go_to(lua_State* L) {
    const char* function = "Flock.go_to";
    Flock& flock = flock_argument(L, function);
    u32 agent = agent_argument(L, 2, flock, function);
    // A bad position raises while the argument is evaluated, before go_to runs, so the agent keeps
    // its former goal.
    flock.go_to(agent, position_argument(L, 3, function));
    return 0;
}

int follow(lua_State* L) {
    const char* function = "Flock.follow";
    Flock& flock = flock_argument(L, function);
    u32 agent = agent_argument(L, 2, flock, function);
    flock.follow(agent, agent_argument(L, 3, flock, function));
    return 0;
}

int num_agents(lua_State* L) {
    lua_pushinteger(L, flock_argument(L, "Flock.num_agents").agent_count());
    return 1;
}

int agent_position(lua_State* L) {
    const char* function = "Flock.agent_position";
    Flock& flock = flock_argument(L, function);
    return push_vector(L, flock.agent(agent_argument(L, 2, flock, function)).position);
}

// The unit looks along its facing (the forward axis is y) and stays upright.
int agent_rotation(lua_State* L) {
    const char* function = "Flock.agent_rotation";
    Flock& flock = flock_argument(L, function);
    const Vector3& facing = flock.agent(agent_argument(L, 2, flock, function)).facing;
    Matrix4x4 m = Matrix4x4::identity();
    // The rows are the unit's x, y and z axes. Facing +y gives the identity; facing +x, (1, 0, 0),
    // gives the x axis (0, -1, 0) and the y axis (1, 0, 0), a quarter turn to the right.
    const f32 axes[3][3] = {{facing.y, -facing.x, 0}, {facing.x, facing.y, facing.z}, {0, 0, 1}};
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 3; ++column)
            m.m[row][column] = axes[row][column];
    }
    lua_push_quaternion(*LuaEnvironment::from_state(L), L, Quaternion::from_matrix(m));
    return 1;
}

int agent_speed(lua_State* L) {
    const char* function = "Flock.agent_speed";
    Flock& flock = flock_argument(L, function);
    lua_pushnumber(L, math::length(flock.agent(agent_argument(L, 2, flock, function)).velocity));
    return 1;
}

int agent_radius(lua_State* L) {
    const char* function = "Flock.agent_radius";
    Flock& flock = flock_argument(L, function);
    lua_pushnumber(L, flock.agent(agent_argument(L, 2, flock, function)).radius);
    return 1;
}

int nearby(lua_State* L) {
    const char* function = "Flock.nearby";
    Flock& flock = flock_argument(L, function);
    const FlockAgent& agent = flock.agent(agent_argument(L, 2, flock, function));
    // The slots are copies from the last neighbour pass, so the position can lag behind the
    // neighbour's present one; after an update slot 5 is the nearest.
    u32 slot = index_argument(L, 3, 6, function, "a neighbour slot from 0 to 5");
    return push_vector(L, agent.neighbours[slot].position);
}

int update(lua_State* L) {
    const char* function = "Flock.update";
    Flock& flock = flock_argument(L, function);
    flock.update(real_argument(L, 2, function));
    return 0;
}

int set_navigation_mesh(lua_State* L) {
    const char* function = "Flock.set_navigation_mesh";
    FlockSlot& slot = slot_argument(L, function);
    void* handle = nullptr;
    if (!lua_isnoneornil(L, 2)) {
        // Called for its check alone. The slot is written only afterwards, so a refused argument
        // leaves the earlier mesh in place.
        mesh_argument(L, 2, function);
        handle = lua_touserdata(L, 2);
    }
    slot.mesh = handle;
    // Called for its effect: it passes the new handle's mesh on to the Flock at once.
    flock_argument(L, function);
    return 0;
}

int add_path(lua_State* L) {
    const char* function = "Flock.add_path";
    Flock& flock = flock_argument(L, function);
    u32 count = flock.paths.size();
    u32 path = flock.add_path();
    if (flock.paths.size() == count)
        luaL_error(L, "%s: out of memory.", function);
    lua_pushinteger(L, path);
    return 1;
}

int add_path_point(lua_State* L) {
    const char* function = "Flock.add_path_point";
    Flock& flock = flock_argument(L, function);
    u32 path = path_argument(L, 2, flock, function);
    Vector3 position = position_argument(L, 3, function);
    flock.add_path_point(path, position, real_argument(L, 4, function));
    return 0;
}

int follow_path(lua_State* L) {
    const char* function = "Flock.follow_path";
    Flock& flock = flock_argument(L, function);
    u32 agent = agent_argument(L, 2, flock, function);
    flock.follow_path(agent, path_argument(L, 3, flock, function));
    return 0;
}

constexpr MathFunction functions[] = {
    {"__gc", gc},
    {"add_agent", add_agent},
    {"remove_agent", agent_goal<&Flock::remove_agent>},
    {"hold", agent_goal<&Flock::hold>},
    {"go_to", go_to},
    {"follow", follow},
    {"num_agents", num_agents},
    {"agent_position", agent_position},
    {"agent_rotation", agent_rotation},
    {"agent_speed", agent_speed},
    {"agent_radius", agent_radius},
    {"nearby", nearby},
    {"update", update},
    {"set_navigation_mesh", set_navigation_mesh},
    {"add_path", add_path},
    {"add_path_point", add_path_point},
    {"follow_path", follow_path},
};
// A function added to the list or dropped from it has to be matched by this number, or the build
// stops.
static_assert(std::size(functions) == 17, "every Flock function is registered once");

} // namespace

// For C++ callers that test a value rather than raise: it makes the same two checks as
// slot_argument and refreshes the mesh as flock_argument does. The pointer is good only until the
// userdata is collected, so the value must stay reachable from Lua meanwhile.
Flock* flock_argument_or_null(lua_State* L, int index) {
    auto* slot = static_cast<FlockSlot*>(table_userdata(L, index, table));
    if (!slot || !slot->flock)
        return nullptr;
    slot->flock->set_navigation_mesh(slot->mesh ? static_cast<NavigationMesh*>(script_handle_record(
                                                      slot->mesh, NavigationMesh::script_tag))
                                                : nullptr);
    return slot->flock;
}

void register_flock_script_api(LuaEnvironment& environment, JobDispatcher* jobs,
                               Allocator& allocator) {
    FlockContext context{&allocator, jobs};
    register_constructor(environment, table, create, &context, sizeof context);
    register_math_functions(environment, table, functions);
}

} // namespace korvalin

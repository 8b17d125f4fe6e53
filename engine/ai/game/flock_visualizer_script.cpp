// The FlockVisualizer script table. A visualizer's userdata holds the visualizer and registry
// references to the flock's and the world's userdata: the flock stays alive while a visualizer
// shows it, and the world is looked up through its userdata at every call, so a world released
// under a visualizer reads as none (its units went with it).
#include "ai/ai_script_arguments.h"
#include "ai/flock_script.h"
#include "ai/game/flock_visualizer.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_objects.h"
#include "world/world_script.h"

#include <cmath>
#include <iterator>

namespace korvalin {

namespace {

constexpr const char* table = "FlockVisualizer";

// What the userdata stores: flock and world are registry reference numbers, not pointers.
// visualizer is null until create has built it and again after gc, and allocator is kept so that
// gc can destroy the object through it.
struct VisualizerSlot {
    FlockVisualizer* visualizer;
    int flock;
    int world;
    Allocator* allocator;
};

// The visualizer at argument 1 with its world looked up anew.
FlockVisualizer& visualizer_argument(lua_State* L, const char* function) {
    // A userdata whose visualizer is null, because it was collected or its construction failed, is
    // refused like a value of another kind.
    auto* slot = static_cast<VisualizerSlot*>(table_userdata(L, 1, table));
    if (!slot || !slot->visualizer)
        refuse_argument(L, function, 1, "a flock visualizer");
    // The pointer kept from the last call may be stale, so it is replaced before use. Callers that
    // need a world must test it for null.
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot->world);
    slot->visualizer->world = static_cast<World*>(script_object(L, -1, script_object_kind::world));
    lua_pop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot->flock);
    flock_argument_or_null(L, -1);
    lua_pop(L, 1);
    return *slot->visualizer;
}

// Testing the type first matters because lua_tostring also accepts a number and turns it into a
// string in place.
u64 name_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TSTRING)
        refuse_argument(L, function, index, "a name");
    return IdHash64(lua_tostring(L, index)).id;
}

// Errors count arguments as the script wrote them, one below the stack index: the agent index at
// stack index 4 is reported as argument 3.
int create(lua_State* L) {
    // Argument 1 is the table itself; the script's arguments follow.
    const char* function = "FlockVisualizer";
    Flock* flock = flock_argument_or_null(L, 2);
    if (!flock)
        refuse_argument(L, function, 1, "a flock");
    World* world = static_cast<World*>(script_object(L, 3, script_object_kind::world));
    if (!world)
        refuse_argument(L, function, 2, "a live world");
    // Fractions are dropped toward zero, so 2.9 gives 2. A value that is not a number becomes NaN,
    // which fails both comparisons below, so the one negated test refuses it along with infinities
    // and values whose cast to i32 would be undefined.
    lua_Number first = lua_type(L, 4) == LUA_TNUMBER ? std::trunc(lua_tonumber(L, 4)) : NAN;
    if (!(first >= -2147483648.0 && first < 2147483648.0))
        refuse_argument(L, function, 3, "an agent index");

    auto* slot =
        static_cast<VisualizerSlot*>(push_table_userdata(L, table, sizeof(VisualizerSlot)));
    if (!slot)
        luaL_error(L, "FlockVisualizer: the FlockVisualizer table is gone from the registry.");
    Allocator& allocator = *constructor_context<Allocator*>(L);
    *slot = {nullptr, LUA_NOREF, LUA_NOREF, &allocator};
    // luaL_ref can raise a memory error, so the slot is filled with LUA_NOREF before this point:
    // gc then never reads uninitialised references. Each luaL_ref pops the copy pushed before it.
    lua_pushvalue(L, 2);
    slot->flock = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, 3);
    slot->world = luaL_ref(L, LUA_REGISTRYINDEX);
    slot->visualizer = make_object<FlockVisualizer>(allocator, allocator, flock, world, i32(first));
    if (!slot->visualizer)
        luaL_error(L, "FlockVisualizer: out of memory.");
    return 1;
}

// The slot is reset at the end, so visualizer_argument refuses this userdata afterwards and a
// second run passes LUA_NOREF, which luaL_unref ignores.
int gc(lua_State* L) {
    if (auto* slot = static_cast<VisualizerSlot*>(table_userdata(L, 1, table))) {
        delete_object(*slot->allocator, slot->visualizer);
        luaL_unref(L, LUA_REGISTRYINDEX, slot->flock);
        luaL_unref(L, LUA_REGISTRYINDEX, slot->world);
        *slot = {nullptr, LUA_NOREF, LUA_NOREF, slot->allocator};
    }
    return 0;
}

int add_unit(lua_State* L) {
    const char* function = "FlockVisualizer.add_unit";
    FlockVisualizer& visualizer = visualizer_argument(L, function);
    u64 resource = name_argument(L, 2, function);
    u64 material = name_argument(L, 3, function);
    // Tested after the names, so a wrong argument is reported ahead of a lost world.
    if (!visualizer.world)
        luaL_error(L, "%s: the visualizer's world is gone.", function);
    if (!visualizer.add_unit(resource, material))
        luaL_error(L, "%s: the unit could not be spawned.", function);
    return 0;
}

int clear_units(lua_State* L) {
    visualizer_argument(L, "FlockVisualizer.clear_units").clear_units();
    return 0;
}

int set_templates(lua_State* L) {
    const char* function = "FlockVisualizer.set_templates";
    FlockVisualizer& visualizer = visualizer_argument(L, function);
    if (lua_type(L, 2) != LUA_TTABLE)
        refuse_argument(L, function, 2, "a table of template units");
    // The list is a fixed buffer on the stack, so the length must be checked before the copy loop
    // writes to it.
    u32 list[64];
    const u32 count = u32(lua_objlen(L, 2));
    if (count > std::size(list))
        refuse_argument(L, function, 2, "a table of at most 64 template units");
    for (u32 j = 0; j < count; ++j) {
        lua_rawgeti(L, 2, i32(j + 1));
        bool unit = unit_reference(L, -1, list[j]);
        lua_pop(L, 1);
        if (!unit)
            refuse_argument(L, function, 2, "a table of template units");
    }
    // The list keeps the script's order, and templates are laid out as phase + 5 x speed class:
    // the script's entry 8 is j = 7, phase 2 of the walking class.
    if (!visualizer.set_templates(list, count))
        luaL_error(L,
                   "%s: fifteen live templates with a \"speed\" state-machine variable are "
                   "needed.",
                   function);
    return 0;
}

int visualize(lua_State* L) {
    const char* function = "FlockVisualizer.visualize";
    FlockVisualizer& visualizer = visualizer_argument(L, function);
    visualizer.visualize(real_argument(L, 2, function));
    return 0;
}

int set_camera(lua_State* L) {
    const char* function = "FlockVisualizer.set_camera";
    FlockVisualizer& visualizer = visualizer_argument(L, function);
    // C++ does not fix the order in which call arguments are evaluated, so a local makes sure
    // argument 2 is checked before argument 3. A refused forward vector leaves the camera
    // unchanged.
    Vector3 position = position_argument(L, 2, function);
    visualizer.set_camera(position, position_argument(L, 3, function));
    return 0;
}

constexpr MathFunction functions[] = {
    {"__gc", gc},
    {"add_unit", add_unit},
    {"clear_units", clear_units},
    {"set_templates", set_templates},
    {"visualize", visualize},
    {"set_camera", set_camera},
};
// The count includes __gc and must be raised with every entry added.
static_assert(std::size(functions) == 6, "every FlockVisualizer function is registered once");

} // namespace

void register_flock_visualizer_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // The context is the pointer itself, and create reads it back as an Allocator*; the two types
    // must change together.
    Allocator* context = &allocator;
    register_constructor(environment, table, create, &context, sizeof context);
    register_math_functions(environment, table, functions);
}

} // namespace korvalin

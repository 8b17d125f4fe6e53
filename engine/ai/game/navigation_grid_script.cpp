// The NavigationGrid script table. A grid's userdata holds the grid's pointer, null once
// collected.
#include "ai/ai_script_arguments.h"
#include "ai/game/game_script_api.h"
#include "ai/game/navigation_grid.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace korvalin {

namespace {

// Gives Lua scripts a grid to create, read, write and query. A binding takes the grid first, then
// checks its own arguments from index 2 on, and calls the grid only once they have passed. The
// argument helpers therefore rely on refuse_argument not returning: the conversions after a
// refusal would be undefined for the values just refused. Queries with an optional outcome tell it
// by their results, as an extra normal, two nils or a result name, while bad arguments and lack of
// memory raise Lua errors.
constexpr const char* table = "NavigationGrid";

NavigationGrid& grid_argument(lua_State* L, const char* function) {
    return owned_argument<NavigationGrid>(L, table, function, "a navigation grid");
}

i32 coordinate_argument(lua_State* L, i32 index, const char* function) {
    lua_Number value = lua_type(L, index) == LUA_TNUMBER ? std::trunc(lua_tonumber(L, index)) : NAN;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The upper bound is exclusive because 2^31 itself does not fit an i32.
    if (!(value >= -2147483648.0 && value < 2147483648.0))
        refuse_argument(L, function, index, "a cell coordinate");
    return i32(value);
}

// A position whose coordinates are all finite: a NaN or infinite one names no cell, and walks
// toward it would have no end to reach.
Vector3 finite_position_argument(lua_State* L, i32 index, const char* function) {
    Vector3 position = position_argument(L, index, function);
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
        refuse_argument(L, function, index, "a position with finite coordinates");
    return position;
}

// A circle's radius from 0 to the grid's largest; read as a double, so no value is rounded into
// the range.
f32 radius_argument(lua_State* L, i32 index, const char* function) {
    // As an f32, 16777216.5 would round to 16777216 and pass the test below; as a double it is
    // refused.
    lua_Number value = lua_type(L, index) == LUA_TNUMBER ? lua_tonumber(L, index) : NAN;
    if (!(value >= 0 && value <= NavigationGrid::max_radius))
        refuse_argument(L, function, index, "a radius from 0 to 16777216");
    return f32(value);
}

static_assert(NavigationGrid::max_radius == 16777216.0f, "the refusal names the largest radius");

void push_vector(lua_State* L, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(L), L, value);
}

int create(lua_State* L) {
    // Argument 1 is the table itself; the script wrote the step height as argument 1.
    if (lua_type(L, 2) != LUA_TNUMBER)
        refuse_argument(L, "NavigationGrid", 1, "a step height");
    f32 step_height = f32(lua_tonumber(L, 2));
    Allocator& allocator = *constructor_context<Allocator*>(L);
    // The first allocator is for push_owned itself; the second, with the step height, goes to the
    // grid's constructor.
    push_owned<NavigationGrid>(L, table, "NavigationGrid", allocator, allocator, step_height);
    return 1;
}

int gc(lua_State* L) {
    return collect_owned<NavigationGrid>(L, table);
}

int get_height_at(lua_State* L) {
    const char* function = "NavigationGrid.get_height_at";
    NavigationGrid& grid = grid_argument(L, function);
    i32 x = coordinate_argument(L, 2, function);
    // A cell never written reads as +infinity, and reading it makes no block.
    lua_pushnumber(L, grid.height_at(x, coordinate_argument(L, 3, function)));
    return 1;
}

int set_height_at(lua_State* L) {
    const char* function = "NavigationGrid.set_height_at";
    NavigationGrid& grid = grid_argument(L, function);
    i32 x = coordinate_argument(L, 2, function);
    i32 y = coordinate_argument(L, 3, function);
    // Read before height_cell, so a refused height leaves no new block behind.
    f32 height = real_argument(L, 4, function);
    f32* cell = grid.height_cell(x, y);
    // The null case ends here: luaL_error does not return, so the store below has a valid cell.
    if (!cell)
        luaL_error(L, "%s: out of memory.", function);
    *cell = height;
    return 0;
}

int can_stand_here(lua_State* L) {
    const char* function = "NavigationGrid.can_stand_here";
    NavigationGrid& grid = grid_argument(L, function);
    Vector3 position = finite_position_argument(L, 2, function);
    lua_pushboolean(L, grid.can_stand_here(position, radius_argument(L, 3, function)));
    return 1;
}

int find_closest_cell(lua_State* L) {
    const char* function = "NavigationGrid.find_closest_cell";
    NavigationGrid& grid = grid_argument(L, function);
    Vector3 position = finite_position_argument(L, 2, function);
    f32 radius = radius_argument(L, 3, function);
    f32 min_height = real_argument(L, 4, function);
    f32 max_height = real_argument(L, 5, function);
    GridCell cell;
    // On failure the cell is left unset, so it must not be read; two nils keep the result count
    // the same as for a found cell.
    if (!grid.find_closest_cell(position, radius, min_height, max_height, cell)) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    lua_pushinteger(L, cell.x);
    lua_pushinteger(L, cell.y);
    return 2;
}

// One result when the way is clear (the end itself), two when it is not.
int trace_ray(lua_State* L) {
    const char* function = "NavigationGrid.trace_ray";
    NavigationGrid& grid = grid_argument(L, function);
    Vector3 from = finite_position_argument(L, 2, function);
    Vector3 to = finite_position_argument(L, 3, function);
    Vector3 hit, normal;
    bool clear = grid.trace_ray(from, to, hit, normal);
    push_vector(L, hit);
    if (clear)
        return 1;
    push_vector(L, normal);
    return 2;
}

int sweep_circle(lua_State* L) {
    const char* function = "NavigationGrid.sweep_circle";
    NavigationGrid& grid = grid_argument(L, function);
    Vector3 from = finite_position_argument(L, 2, function);
    Vector3 to = finite_position_argument(L, 3, function);
    f32 radius = radius_argument(L, 4, function);
    Vector3 stop, normal;
    bool clear = grid.sweep_circle(from, to, radius, stop, normal);
    push_vector(L, stop);
    // A clear sweep gives only the end point, as trace_ray does, so a script tells a blocked way
    // by the second result being there.
    if (clear)
        return 1;
    push_vector(L, normal);
    return 2;
}

// Options follow as name and value pairs; an unknown name is logged and skipped alone, so its
// value is read as the next name. Names of any type are compared as text.
GridSearchOptions options_argument(lua_State* L, const char* function) {
    GridSearchOptions options;
    const i32 top = lua_gettop(L);
    // Arguments 1 to 3 are the grid and the two positions. With "foo", 5, "max_search_nodes", 200
    // from index 4, "foo" and then 5 are each logged as unknown, index 6 matches and takes 200
    // from index 7, and the loop ends at 8. A repeated option keeps its last value.
    for (i32 i = 4; i <= top;) {
        enum { max_search_nodes, closest_on_partial, unknown } option = unknown;
        // A copy is turned into text, so a number argument stays a number; the text lives while
        // the copy is on the stack.
        const bool textual = lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER;
        // For a value that is neither string nor number, such as a table, this type name is only
        // logged and is not compared with the option names.
        const char* name = luaL_typename(L, i);
        if (textual) {
            lua_pushvalue(L, i);
            name = lua_tostring(L, -1);
            if (std::strcmp(name, "max_search_nodes") == 0)
                option = max_search_nodes;
            else if (std::strcmp(name, "closest_on_partial") == 0)
                option = closest_on_partial;
        }
        if (option == unknown)
            log_info("NavigationGrid", "Unknown option: %s", name);
        // The copy must be gone before a value is read: when the name is the last argument, i + 1
        // would otherwise find the copy instead of nothing.
        if (textual)
            lua_pop(L, 1);
        if (option == max_search_nodes) {
            // A missing or non-number value becomes -1 and is refused, and NaN fails the test as
            // well. Truncation comes first, so 2.9 gives 2 and -0.5 counts as 0.
            lua_Number value =
                lua_type(L, i + 1) == LUA_TNUMBER ? std::trunc(lua_tonumber(L, i + 1)) : -1;
            if (!(value >= 0))
                refuse_argument(L, function, i + 1, "a node count of 0 or more");
            // Larger counts, infinity included, are held at the u32 maximum, since converting them
            // directly would be undefined.
            options.max_search_nodes = value < 4294967295.0 ? u32(value) : 0xFFFFFFFFu;
            i += 2;
        } else if (option == closest_on_partial) {
            // Lua truth applies: only false, nil or a missing value turn this off, so 0 turns it
            // on.
            options.closest_on_partial = lua_toboolean(L, i + 1);
            i += 2;
        } else {
            i += 1;
        }
    }
    return options;
}

// Indexed by GridSearchResult, so the order must follow the enumerators' values 0 to 3.
constexpr const char* result_names[] = {"OUT_OF_BOUNDS", "FULL", "PARTIAL", "FAIL"};

// Both searches share this body and differ in the function name used in errors and the grid method
// called. Scripts get a table of waypoints and the result's name, whatever the outcome; for
// OUT_OF_BOUNDS the table is empty.
template <bool Flight> int find_waypoints(lua_State* L) {
    const char* function =
        Flight ? "NavigationGrid.find_flight_waypoints" : "NavigationGrid.find_waypoints";
    NavigationGrid& grid = grid_argument(L, function);
    Vector3 from = finite_position_argument(L, 2, function);
    Vector3 to = finite_position_argument(L, 3, function);
    GridSearchOptions options = options_argument(L, function);
    // Cells come from flooring, so x = -0.5 lies in cell -1. A finite coordinate outside the i32
    // range, such as 3e9, passes the argument check and becomes cell -2^31.
    GridCell start{NavigationGrid::cell_of(from.x), NavigationGrid::cell_of(from.y)};
    GridCell target{NavigationGrid::cell_of(to.x), NavigationGrid::cell_of(to.y)};

    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    GridSearchResult result;
    {
        // The cell list lives in temporary memory for this block only, so it is turned into Lua
        // values before the block ends; result is declared outside because its name is pushed
        // afterwards.
        ScopedTempAllocator temp(thread_temp_pool());
        PodArray<GridCell> cells(temp);
        result = Flight ? grid.find_flight_path(start, target, options, cells)
                        : grid.find_path(start, target, options, cells);
        lua_createtable(L, i32(cells.size()), 0);
        for (u32 i = 0; i < cells.size(); ++i) {
            const GridCell& cell = cells[i];
            // A waypoint is the middle of its cell at the cell's ground height: cell (3, -2) gives
            // x 3.5 and y -1.5. Lua arrays start at 1, hence i + 1 below.
            lua_push_vector3(
                environment, L,
                {f32(cell.x) + 0.5f, f32(cell.y) + 0.5f, grid.height_at(cell.x, cell.y)});
            lua_rawseti(L, -2, i32(i + 1));
        }
    }
    lua_pushstring(L, result_names[result]);
    return 2;
}

constexpr MathFunction functions[] = {
    {"__gc", gc},
    {"get_height_at", get_height_at},
    {"set_height_at", set_height_at},
    {"can_stand_here", can_stand_here},
    {"find_closest_cell", find_closest_cell},
    {"trace_ray", trace_ray},
    {"sweep_circle", sweep_circle},
    {"find_waypoints", find_waypoints<false>},
    {"find_flight_waypoints", find_waypoints<true>},
};
static_assert(std::size(functions) == 9, "every NavigationGrid function is registered once");

} // namespace

void register_navigation_grid_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // The registered context is this pointer, given by address and size, so create must ask
    // constructor_context for the same type. The allocator has to outlive the grids made from it,
    // as each keeps a proxy over it.
    Allocator* context = &allocator;
    register_constructor(environment, table, create, &context, sizeof context);
    register_math_functions(environment, table, functions);
}

} // namespace korvalin

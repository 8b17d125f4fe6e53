/*
 * Binds navigation meshes to Lua as plain functions of one table. A bound function turns its stack
 * arguments into a mesh or world, positions and indices through checking helpers, calls the
 * engine, pushes the results and returns how many it pushed. Arguments that can be refused are
 * checked before scoped temporary memory is taken, since a Lua error may leave a function without
 * running its destructors. Polygon and vertex indices stay zero-based in scripts, while the tables
 * that carry them are ordinary Lua arrays starting at 1.
 */
#include "ai/navigation_mesh_script.h"

#include "ai/ai_script_arguments.h"
#include "ai/navigation_mesh.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/script_temporaries.h"
#include "world/world.h"
#include "world/world_script.h"

#include <iterator>

namespace korvalin {

namespace {

constexpr const char* table = "NavigationMesh";
constexpr f32 default_tolerance = 0.1f;

// "NavigationMesh.<name>", for the messages of one bound function.
#define FUNCTION(name) "NavigationMesh." name

// The environment is looked up from the state because a bound function is handed nothing but the
// state.
void push_position(lua_State* L, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(L), L, value);
}

// A polygon index as results give it, or nothing for none.
int push_polygon(lua_State* L, i32 polygon) {
    // Zero results read as nil in an assignment, so a script can tell a miss from polygon 0, which
    // is a valid index.
    if (polygon < 0)
        return 0;
    lua_pushinteger(L, polygon);
    return 1;
}

// Leaves one new table on the stack. The value just pushed is on top, so the table is at -2, and
// lua_rawseti pops the value again. A corridor of 4, 0 becomes t[1] = 4, t[2] = 0.
int push_corridor(lua_State* L, const Array<i32>& corridor) {
    lua_createtable(L, i32(corridor.size()), 0);
    for (u32 i = 0; i < corridor.size(); ++i) {
        lua_pushinteger(L, corridor[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// The spare factor, iteration limit and cost limit from first on, each where the script passed
// one. A negative iteration limit wraps to no practical limit, as the count is unsigned.
SearchParameters search_parameters(lua_State* L, i32 first) {
    // Arguments past the top of the stack keep the defaults of SearchParameters, such as 100
    // iterations. A nil with another argument after it still counts as passed and reads as 0, so
    // nil for the iteration limit followed by a cost limit gives a limit of 0, with which a search
    // finds nothing.
    SearchParameters parameters;
    i32 top = lua_gettop(L);
    if (top >= first)
        parameters.spare_factor = f32(lua_tonumber(L, first));
    if (top >= first + 1)
        parameters.iteration_limit = u32(lua_tointeger(L, first + 1));
    if (top >= first + 2)
        parameters.cost_limit = f32(lua_tonumber(L, first + 2));
    return parameters;
}

int find_polygon(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("find_polygon"));
    return push_polygon(L, mesh.find_polygon(position_argument(L, 2, FUNCTION("find_polygon"))));
}

int find_nearest_polygon(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("find_nearest_polygon"));
    Vector3 position = position_argument(L, 2, FUNCTION("find_nearest_polygon"));
    return push_polygon(L, mesh.find_nearest_polygon(position));
}

// The mesh works on a local copy of the position, so the result goes back as a new vector followed
// by the moved flag, and the script's own vector is left as it was.
int constrain_to_polygon(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("constrain_to_polygon"));
    Vector3 position = position_argument(L, 2, FUNCTION("constrain_to_polygon"));
    u32 polygon = polygon_argument(L, 3, mesh, FUNCTION("constrain_to_polygon"));
    bool moved = mesh.constrain_to_polygon(position, i32(polygon));
    push_position(L, position);
    lua_pushboolean(L, moved);
    return 2;
}

int project_to_polygon(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("project_to_polygon"));
    Vector3 position = position_argument(L, 2, FUNCTION("project_to_polygon"));
    u32 polygon = polygon_argument(L, 3, mesh, FUNCTION("project_to_polygon"));
    push_position(L, mesh.project_to_polygon(position, i32(polygon)));
    return 1;
}

// Position, normal and polygon are pushed only after the call, so the script gets the values the
// mesh left in them. The order is position, normal, polygon, moved flag; the polygon may differ
// from the one passed in.
int update_polygon(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("update_polygon"));
    Vector3 position = position_argument(L, 2, FUNCTION("update_polygon"));
    i32 polygon = i32(polygon_argument(L, 3, mesh, FUNCTION("update_polygon")));
    Vector3 normal;
    bool moved = mesh.update_polygon(position, polygon, normal);
    push_position(L, position);
    push_position(L, normal);
    lua_pushinteger(L, polygon);
    lua_pushboolean(L, moved);
    return 4;
}

// Gives the vertex indices as separate results, not as a table. There are at most nav_max_slots of
// them, 6, which fits in the 20 free stack slots Lua guarantees a C function.
int polygon_vertices(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("polygon_vertices"));
    const NavPolygon& polygon =
        mesh.block().polygons()[polygon_argument(L, 2, mesh, FUNCTION("polygon_vertices"))];
    u32 used = nav_slot_count(polygon);
    for (u32 i = 0; i < used; ++i)
        lua_pushinteger(L, polygon.vertices[i]);
    return i32(used);
}

int vertex(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("vertex"));
    u32 index =
        index_argument(L, 2, mesh.vertex_count(), FUNCTION("vertex"), "a vertex index of the mesh");
    push_position(L, mesh.vertex(index));
    return 1;
}

// Result i belongs to the edge from vertex i to the next vertex, so the results line up with those
// of polygon_vertices. An edge with nothing across it pushes nil to keep its place: neighbours 7,
// none, 2 come back as 7, nil, 2.
int polygon_neighbors(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("polygon_neighbors"));
    const NavPolygon& polygon =
        mesh.block().polygons()[polygon_argument(L, 2, mesh, FUNCTION("polygon_neighbors"))];
    u32 used = nav_slot_count(polygon);
    for (u32 i = 0; i < used; ++i) {
        if (polygon.neighbours[i] == nav_none)
            lua_pushnil(L);
        else
            lua_pushinteger(L, polygon.neighbours[i]);
    }
    return i32(used);
}

int is_obstructed(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("is_obstructed"));
    u32 polygon = polygon_argument(L, 2, mesh, FUNCTION("is_obstructed"));
    lua_pushboolean(L, mesh.is_obstructed(i32(polygon)));
    return 1;
}

// Follows Lua's truth rules: a missing third argument or nil passes false, while the number 0
// passes true.
int set_obstructed(lua_State* L) {
    NavigationMesh& mesh = mesh_argument(L, 1, FUNCTION("set_obstructed"));
    u32 polygon = polygon_argument(L, 2, mesh, FUNCTION("set_obstructed"));
    mesh.set_obstructed(i32(polygon), lua_toboolean(L, 3));
    return 0;
}

// (start polygon, goal polygon), (start polygon, start position, goal polygon, goal position) or
// (start position, goal position), told apart by the kinds of arguments 2 and 3.
int search(lua_State* L) {
    const char* function = FUNCTION("search");
    NavigationMesh& mesh = mesh_argument(L, 1, function);
    i32 start = -1, goal = -1;
    Vector3 start_point, goal_point;
    bool by_centres = false;
    // Stack index of the first search parameter. It follows the mesh and two arguments in the
    // short forms, and the mesh and four arguments in the form that gives both polygons and
    // positions.
    i32 optional = 4;
    // lua_type tells a real number from a string that looks like one, so "3" is not taken for a
    // polygon index and falls through to the position checks.
    if (lua_type(L, 2) == LUA_TNUMBER && lua_type(L, 3) == LUA_TNUMBER) {
        start = i32(polygon_argument(L, 2, mesh, function));
        goal = i32(polygon_argument(L, 3, mesh, function));
        by_centres = true;
    } else if (lua_type(L, 2) == LUA_TNUMBER && is_position(L, 3)) {
        start = i32(polygon_argument(L, 2, mesh, function));
        start_point = position_argument(L, 3, function);
        goal = i32(polygon_argument(L, 4, mesh, function));
        goal_point = position_argument(L, 5, function);
        optional = 6;
    } else {
        start_point = position_argument(L, 2, function);
        goal_point = position_argument(L, 3, function);
        start = mesh.find_polygon(start_point);
        goal = mesh.find_polygon(goal_point);
    }
    // Read only once the form is known, because the same stack index holds the goal polygon in one
    // form and the spare factor in the others.
    SearchParameters parameters = search_parameters(L, optional);
    ScopedTempAllocator temp(thread_temp_pool());
    Array<i32> corridor(temp);
    // A point that lies on no polygon leaves its index negative; the search is then skipped and
    // the script gets an empty table.
    if (start >= 0 && goal >= 0) {
        // A search that misses the goal still fills the corridor with a way to the nearest polygon
        // it expanded. That part is thrown away here, so a non-empty table means the goal was
        // reached; partial_search keeps it.
        bool reached =
            by_centres ? mesh.search_polygons(start, goal, parameters, corridor)
                       : mesh.search(start, start_point, goal, goal_point, parameters, corridor);
        if (!reached)
            corridor.clear();
    }
    return push_corridor(L, corridor);
}

// Like search, but the corridor is kept even when the goal is not reached. The goal is given as a
// position and may lie off the mesh: its index is then negative, no polygon matches it, and the
// corridor leads to the expanded polygon whose entry point is nearest to it. A start off the mesh
// gives an empty table.
int partial_search(lua_State* L) {
    const char* function = FUNCTION("partial_search");
    NavigationMesh& mesh = mesh_argument(L, 1, function);
    i32 start;
    Vector3 start_point;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        start = i32(polygon_argument(L, 2, mesh, function));
        // A start given as an index has no point of its own, so its centre stands in for cost
        // measurements.
        start_point = mesh.polygon_center(start);
    } else {
        start_point = position_argument(L, 2, function);
        start = mesh.find_polygon(start_point);
    }
    Vector3 goal_point = position_argument(L, 3, function);
    i32 goal = mesh.find_polygon(goal_point);
    SearchParameters parameters = search_parameters(L, 4);
    ScopedTempAllocator temp(thread_temp_pool());
    Array<i32> corridor(temp);
    if (start >= 0)
        mesh.search(start, start_point, goal, goal_point, parameters, corridor);
    return push_corridor(L, corridor);
}

// The unsigned counterpart of push_corridor. Each call leaves its table on the stack, so two calls
// in a row make up the two results of funnel.
int push_vertex_list(lua_State* L, const Array<u32>& list) {
    lua_createtable(L, i32(list.size()), 0);
    for (u32 i = 0; i < list.size(); ++i) {
        lua_pushinteger(L, list[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// Each shared edge of consecutive corridor polygons: the end vertices first, the start vertices
// second; nothing when two consecutive polygons are no neighbours.
int funnel(lua_State* L) {
    const char* function = FUNCTION("funnel");
    NavigationMesh& mesh = mesh_argument(L, 1, function);
    if (lua_type(L, 2) != LUA_TTABLE)
        refuse_argument(L, function, 2, "a table of polygon indices");
    u32 n = u32(lua_objlen(L, 2));
    // Every entry is read before the temporary memory is taken.
    for (u32 i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, i32(i));
        // Anything but a number, a hole in the table included, becomes -1 and fails the range
        // test. The test is written as a negation so that NaN, for which both comparisons are
        // false, is refused as well.
        lua_Number value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : -1;
        lua_pop(L, 1);
        if (!(value >= 0 && value < lua_Number(mesh.polygon_count())))
            refuse_argument(L, function, 2, "a table of polygon indices of the mesh");
    }
    ScopedTempAllocator temp(thread_temp_pool());
    Array<i32> corridor(temp);
    Array<u32> first(temp), second(temp);
    if (!corridor.resize(n))
        return 0;
    // Raw reads run no metamethods, so this pass sees the entries the first pass checked. A
    // fraction is cut off: 2.7 becomes polygon 2.
    for (u32 i = 0; i < n; ++i) {
        lua_rawgeti(L, 2, i32(i + 1));
        corridor[i] = i32(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    // Only a negative count means failure. A corridor of one polygon crosses no edge and gives 0,
    // which still pushes two empty tables.
    if (mesh.funnel(corridor.data(), n, first, second) < 0)
        return 0;
    push_vertex_list(L, first);
    push_vertex_list(L, second);
    return 2;
}

int num_polygons(lua_State* L) {
    lua_pushinteger(L, mesh_argument(L, 1, FUNCTION("num_polygons")).polygon_count());
    return 1;
}

int num_vertices(lua_State* L) {
    lua_pushinteger(L, mesh_argument(L, 1, FUNCTION("num_vertices")).vertex_count());
    return 1;
}

// refuse_argument raises a Lua error and does not return, so the dereference is reached only with
// a world.
World& world_argument(lua_State* L, const char* function) {
    auto* world = static_cast<World*>(script_object(L, 1, script_object_kind::world));
    if (!world)
        refuse_argument(L, function, 1, "a world");
    return *world;
}

// A new mesh over the meshes of the table, placed by their poses, welded within the tolerance
// (0.1 when none is given); nil when the merge is refused.
int merge(lua_State* L) {
    const char* function = FUNCTION("merge");
    World& world = world_argument(L, function);
    if (lua_type(L, 2) != LUA_TTABLE)
        refuse_argument(L, function, 2, "a table of navigation meshes");
    // An explicit nil counts the same as a missing tolerance.
    f32 tolerance = lua_isnoneornil(L, 3) ? default_tolerance : real_argument(L, 3, function);
    u32 n = u32(lua_objlen(L, 2));
    // This pass only checks. Handles are resolved again below, once no entry can be refused any
    // more.
    for (u32 i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, i32(i));
        bool mesh = script_handle_record(L, -1, NavigationMesh::script_tag) != nullptr;
        lua_pop(L, 1);
        if (!mesh)
            refuse_argument(L, function, 2, "a table of navigation meshes");
    }
    // Stays null when the arrays get no memory or the world refuses the merge; both give the
    // script nil. The inner scope returns the temporary memory before the result is pushed.
    void* merged = nullptr;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        PodArray<const u8*> blocks(temp);
        PodArray<Matrix4x4> poses(temp);
        if (blocks.resize(n) && poses.resize(n)) {
            for (u32 i = 0; i < n; ++i) {
                lua_rawgeti(L, 2, i32(i + 1));
                auto* mesh = static_cast<NavigationMesh*>(
                    script_handle_record(L, -1, NavigationMesh::script_tag));
                lua_pop(L, 1);
                // Only the pointer to the source block is stored, so the source meshes must stay
                // alive until the merge call returns.
                blocks[i] = mesh->data;
                poses[i] = mesh->pose;
            }
            merged = world.create_merged_navigation_mesh(n, blocks.data(), poses.data(), tolerance);
        }
    }
    push_script_record(L, static_cast<NavigationMesh*>(merged));
    return 1;
}

// Only meshes the world merged go; any other live mesh is left alone.
int destroy(lua_State* L) {
    World& world = world_argument(L, FUNCTION("destroy"));
    world.destroy_navigation_mesh(&mesh_argument(L, 2, FUNCTION("destroy")));
    return 0;
}

#undef FUNCTION

// A new binding needs a row here and a higher number in the assertion below, which checks how many
// rows there are but not their names.
constexpr MathFunction functions[] = {
    {"find_polygon", find_polygon},
    {"find_nearest_polygon", find_nearest_polygon},
    {"constrain_to_polygon", constrain_to_polygon},
    {"project_to_polygon", project_to_polygon},
    {"update_polygon", update_polygon},
    {"polygon_vertices", polygon_vertices},
    {"vertex", vertex},
    {"polygon_neighbors", polygon_neighbors},
    {"is_obstructed", is_obstructed},
    {"set_obstructed", set_obstructed},
    {"search", search},
    {"partial_search", partial_search},
    {"funnel", funnel},
    {"num_polygons", num_polygons},
    {"num_vertices", num_vertices},
    {"merge", merge},
    {"destroy", destroy},
};
static_assert(std::size(functions) == 17, "every NavigationMesh function is registered once");

} // namespace

void register_navigation_mesh_script_api(LuaEnvironment& environment) {
    register_math_functions(environment, table, functions);
}

} // namespace korvalin

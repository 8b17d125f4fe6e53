/*
 * Gives scripts the LODObject table: bounding volume, orientation node and fixed step, plus the
 * shared node accessors. Each function resolves argument 1 to a live object through LodCall,
 * checks its other arguments, and calls the LODObject setter that messages the render twin.
 * Arguments of the wrong kind raise an error, while a unit that is gone is passed over silently.
 */
#include "render_objects/lod_object.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "render_objects/scene_node_accessors.h"
#include "renderer/twins/mesh_object.h"
#include "script/math/math_arguments.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace korvalin {

namespace {

LODObject* live_lod(lua_State* L, int index) {
    return static_cast<LODObject*>(script_handle_record(L, index, LODObject::script_tag));
}

SceneNode lod_node(lua_State* L, int index, const char* table, const char* function) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    LODObject* lod = live_lod(L, index);
    // The graph and world are null until link_to has run, and the node must be below node_count
    // because the accessors use it as an index into the graph.
    if (!lod || !lod->scene_graph || !lod->world || lod->node >= lod->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live LOD object of a unit");
    return {lod->scene_graph, lod->node, lod->world};
}

const SceneNodeKind lod_nodes{"LODObject", lod_node};

struct LodCall {
    // math is built before lod, following the order of the fields, so the refusal can already name
    // the function.
    LodCall(lua_State* L, const char* function) : math(L, function), lod(live_lod(L, 1)) {
        if (!lod)
            math.refuse(1, "a live LOD object");
    }

    MathArguments math;
    LODObject* lod;
};

// A bounding volume crosses to scripts as the handle of the object that owns it, so that no
// script value is ever read as an address: LOD objects (their own volume, as made) and meshes
// (their geometry's).
int bounding_volume(lua_State* L) {
    LodCall call(L, "LODObject.bounding_volume");
    push_script_record(L, call.lod);
    return 1;
}

int set_bounding_volume(lua_State* L) {
    LodCall call(L, "LODObject.set_bounding_volume");
    // Points into the owning object and is used only during this call. Since an LOD object's own
    // volume stays as made, passing an object as its own argument 2 sends its twin the original
    // bounds again.
    const BoundingVolume* bounds = nullptr;
    if (const LODObject* owner = live_lod(L, 2))
        bounds = &owner->bounding_volume;
    else if (const auto* mesh =
                 static_cast<const MeshObject*>(script_handle_record(L, 2, MeshObject::type_tag)))
        bounds = &mesh->geometry().bounds;
    if (!bounds)
        call.math.refuse(2, "a bounding volume of a live LOD object or mesh");
    call.lod->set_bounding_volume(*bounds);
    return 0;
}

int set_orientation_node(lua_State* L) {
    LodCall call(L, "LODObject.set_orientation_node");
    void* value = lua_type(L, 2) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 2) : nullptr;
    auto bits = reinterpret_cast<uintptr_t>(value);
    // A unit is a light userdata with its low bit set and its handle in the bits above, so 43
    // names handle 21. A value of another type became null, whose low bit is clear, and is refused
    // here too.
    if (!(bits & 1) || bits > 0xFFFFFFFFu)
        call.math.refuse(2, "a unit");
    if (!lua_isnumber(L, 3))
        call.math.refuse(3, "a node index");
    NodePoses* graph = nullptr;
    i32 render_handle = -1;
    // A unit that is gone leaves no scene graph to take a handle from: nothing changes.
    if (!call.lod->world ||
        !call.lod->world->unit_scene_graph(u32(bits >> 1), graph, render_handle))
        return 0;
    lua_Number node = lua_tonumber(L, 3);
    // Written as a negated comparison so that NaN is refused as well. With 5 nodes, 4.7 passes and
    // is cut to node 4 below, while 5 is refused.
    if (!(node >= 0) || node >= lua_Number(graph->node_count))
        call.math.refuse(3, "a node of the unit");
    // A negative render handle means the graph cannot be named to the render side, so nothing is
    // sent.
    if (render_handle >= 0)
        call.lod->set_orientation_node(u32(render_handle), u32(node));
    return 0;
}

int set_static_select(lua_State* L) {
    LodCall call(L, "LODObject.set_static_select");
    if (!lua_isnumber(L, 2))
        call.math.refuse(2, "a step index");
    // The range test comes before the cast because converting an out-of-range number to i32 is
    // undefined. 2.9 becomes step 2; -3, NaN and 2147483647 all become -1, the automatic choice.
    lua_Number step = lua_tonumber(L, 2);
    // The render side selects automatically for any step it does not have.
    call.lod->set_static_select(step >= 0 && step < 2147483647.0 ? i32(step) : -1);
    return 0;
}

constexpr MathFunction lod_functions[] = {
    {"bounding_volume", bounding_volume},
    {"set_bounding_volume", set_bounding_volume},
    {"set_orientation_node", set_orientation_node},
    {"set_static_select", set_static_select},
};

} // namespace

void register_lod_object_script_api(LuaEnvironment& environment) {
    register_node_accessors(environment, lod_nodes);
    register_math_functions(environment, "LODObject", lod_functions);
}

} // namespace korvalin

#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "render_objects/scene_node_accessors.h"
#include "renderer/mesh_object.h"
#include "script/math/math_arguments.h"

#include <cstdio>

namespace korvalin {

namespace {

SceneNode mesh_node(lua_State* L, int index, const char* table, const char* function) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    auto* mesh = static_cast<MeshObject*>(script_handle_record(L, index, MeshObject::type_tag));
    if (!mesh || !mesh->scene_graph || !mesh->placed_by ||
        mesh->node() >= mesh->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live mesh of a unit");
    return {mesh->scene_graph, mesh->node(), static_cast<RenderObjectsWorld*>(mesh->placed_by)};
}

const SceneNodeKind mesh_nodes{"Mesh", mesh_node};

} // namespace

void register_mesh_script_api(LuaEnvironment& environment) {
    register_node_accessors(environment, mesh_nodes);
}

} // namespace korvalin

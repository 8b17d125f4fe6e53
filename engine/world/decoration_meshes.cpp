/*
 * Looks up a decoration mesh by name in a unit resource and fills in its geometry, node transform
 * and default material.
 */
#include "world/decoration_meshes.h"

#include "renderer/shading/material_manager.h"
#include "resource/resource_manager.h"
#include "world/unit_resource.h"

namespace korvalin {

namespace {

class UnitDecorationMeshes final : public DecorationMeshSource {
public:
    bool find_mesh(ResourceManager* resources, u64 unit_resource, u32 mesh,
                   DecorationMesh& out) override {
        const MeshGeometry* data =
            resources ? resources->get<MeshGeometry>(unit_resource) : nullptr;
        if (!resource_present(data))
            return false;
        const MeshGeometry& unit = *data;
        out = DecorationMesh{};
        if (unit.default_material) {
            const auto* materials = resources->get<MaterialManager>(unit.default_material);
            if (resource_present(materials))
                out.materials = materials;
        }
        // The first template with this name and a geometry wins. A node index outside the scene
        // graph leaves the transform at its reset value.
        for (const MeshTemplate* mesh_template : unit.mesh_templates) {
            if (!mesh_template || mesh_template->name != mesh || !mesh_template->geometry)
                continue;
            out.geometry = mesh_template->geometry;
            if (mesh_template->node < unit.scene_graph.node_count)
                out.node_transform = unit.scene_graph.worlds[mesh_template->node];
            break;
        }
        // Also reached when no template matched: out then holds its reset value plus any default
        // material.
        return true;
    }
};

} // namespace

DecorationMeshSource& unit_decoration_meshes() {
    static UnitDecorationMeshes source;
    return source;
}

} // namespace korvalin

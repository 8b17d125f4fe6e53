#include "world/decoration_meshes.h"

#include "foundation/text/id_hash.h"
#include "renderer/shading/material_manager.h"
#include "resource/resource_manager.h"
#include "world/unit_resource.h"

namespace korvalin {

namespace {

class UnitDecorationMeshes final : public DecorationMeshSource {
public:
    bool find_mesh(ResourceManager* resources, u64 unit_resource, u32 mesh,
                   DecorationMesh& out) override {
        static const u64 unit_type = IdHash64("unit").id;
        static const u64 material_type = IdHash64("material").id;
        void* data = resources ? resources->get(unit_type, unit_resource) : nullptr;
        if (!resource_present(data))
            return false;
        const auto& unit = *static_cast<const MeshGeometry*>(data);
        out = DecorationMesh{};
        if (unit.default_material) {
            void* materials = resources->get(material_type, unit.default_material);
            if (resource_present(materials))
                out.materials = static_cast<const MaterialManager*>(materials);
        }
        for (const MeshTemplate* mesh_template : unit.mesh_templates) {
            if (!mesh_template || mesh_template->name != mesh || !mesh_template->geometry)
                continue;
            out.geometry = mesh_template->geometry;
            if (mesh_template->node < unit.scene_graph.node_count)
                out.node_transform = unit.scene_graph.worlds[mesh_template->node];
            break;
        }
        return true;
    }
};

} // namespace

DecorationMeshSource& unit_decoration_meshes() {
    static UnitDecorationMeshes source;
    return source;
}

} // namespace korvalin

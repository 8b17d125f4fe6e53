// Feeds arbitrary bytes to the "unit" resource reader, in both byte orders (byte 0 chooses).
// Every answer is a geometry whose tables stay inside themselves, or null; anything else is a
// fault. The render and physics steps around the reader are not linked: they only run on what
// the reader accepted.
#include "fuzz/fuzz_archive.h"
#include "fuzz/mesh_geometry_stubs.h"
#include "world/unit_resource.h"

using namespace korvalin;

namespace {

volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* geometry = fuzz_load_resource<MeshGeometry>(data, size, load_unit_resource);
    if (!geometry)
        return 0;
    // Touch what units and plug-ins follow: mesh references, positions, nodes, extra blocks.
    u64 checksum = 0;
    geometry->attach_mesh_extra_data();
    for (MeshTemplate* t : geometry->mesh_templates)
        checksum += t->geometry->vertices.vertex_count + t->node;
    for (MeshData* mesh : geometry->meshes) {
        // Plug-ins and exports read every vertex's position: the last one's bytes must be there.
        const u8* position = static_cast<const u8*>(mesh_position_stream(*mesh));
        u32 offset, position_size;
        if (position && mesh_position_channel(mesh->layout, offset, position_size)) {
            const u8* last =
                position + u64(mesh->vertices.vertex_count - 1) * mesh->vertices.stride;
            for (u32 b = 0; b < position_size; ++b)
                checksum += last[b];
        }
        checksum += mesh->extra ? mesh->extra[0] : 0;
    }
    const SceneGraph& graph = geometry->scene_graph;
    for (u32 i = 0; i < graph.node_count; ++i) {
        if (graph.links[i].kind == node_child)
            checksum += graph.names[graph.links[i].parent];
    }
    online_unit_resource(nullptr, geometry, nullptr);
    sink = checksum;
    unload_unit_resource(nullptr, geometry, fuzz_allocator(), nullptr);
    return 0;
}

#include "renderer/resources/mesh_data.h"

#include "renderer/resources/render_resource_context.h"

namespace korvalin {

void create_mesh_render_resources(MeshData& mesh, RenderResourceContext* context) {
    // Source kind 0: the array object, whose second word is its data, so the back end reads the
    // bytes where the resource keeps them, without a copy.
    mesh.vertices.source_kind = stream_source_object;
    mesh.vertices.source = &mesh.vertex_data;
    mesh.indices.source_kind = stream_source_object;
    mesh.indices.source = &mesh.index_data;
    if (!context) {
        mesh.vertices.handle = 0;
        mesh.layout.handle = 0;
        mesh.indices.handle = 0;
        return;
    }
    context->allocate(&mesh.vertices);
    context->allocate(&mesh.layout);
    context->allocate(&mesh.indices);
}

void release_mesh_render_resources(MeshData& mesh, RenderResourceContext* context) {
    if (!context)
        return;
    context->release(&mesh.vertices);
    context->release(&mesh.layout);
    context->release(&mesh.indices);
}

} // namespace korvalin

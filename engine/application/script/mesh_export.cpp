/*
 * Turns the meshes of a list of units into OBJ text and writes it below the user's data folder.
 * One walk over the units fills two builders, one for vertex lines and one for face lines, so that
 * the file can hold the vertices ahead of the faces. A running base carries the vertex numbering
 * from mesh to mesh. The path test is separate: export_mesh_geometry joins the path as given, so
 * run the test first.
 */
#include "application/script/mesh_export.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file_output.h"
#include "renderer/twins/mesh_object.h"
#include "world/unit.h"

#include <cstring>

namespace korvalin {

namespace {

bool separator(char c) {
    return c == '/' || c == '\\';
}

void append_mesh(const MeshObject& mesh, u32& base, StringBuilder& vertices, StringBuilder& faces) {
    const MeshData& geometry = mesh.geometry();
    if (!geometry.vertex_data.data())
        return;
    const u8* position = static_cast<const u8*>(mesh_position_stream(geometry));
    if (!position)
        return;
    // Three floats are read at every position, whatever the channel's own type: a narrower one
    // that ends the last vertex would have them read past the data.
    u64 read_end = u64(position - geometry.vertex_data.data()) +
                   u64(geometry.vertices.vertex_count - 1) * geometry.vertices.stride + 12;
    // With 4 vertices of stride 32 and positions at offset 0, the end is 3 * 32 + 12 = 108, inside
    // 128 bytes; at offset 24 it is 132 and the mesh is left out.
    if (read_end > geometry.vertex_data.size())
        return;
    // The row-vector product in 32-bit floats, summed in this order.
    const f32(*m)[4] = mesh.world_pose().m;
    for (u32 v = 0; v < geometry.vertices.vertex_count; ++v) {
        f32 p[3];
        std::memcpy(p, position + u64(v) * geometry.vertices.stride, sizeof p);
        f32 x = ((m[1][0] * p[1] + m[0][0] * p[0]) + m[2][0] * p[2]) + m[3][0];
        f32 y = ((m[1][1] * p[1] + m[0][1] * p[0]) + m[2][1] * p[2]) + m[3][1];
        f32 z = ((m[1][2] * p[1] + m[0][2] * p[0]) + m[2][2] * p[2]) + m[3][2];
        // Nine significant digits are enough to read back the same 32-bit float.
        vertices.printf("v %.9g %.9g %.9g\n", double(x), double(y), double(z));
    }
    // Indices short of a whole triangle are dropped: 7 give 2 faces. Without index data the mesh
    // still adds its vertices.
    u32 triangles = geometry.index_data.data() ? geometry.indices.index_count / 3 : 0;
    for (u32 t = 0; t < triangles; ++t) {
        u32 corner[3];
        for (u32 k = 0; k < 3; ++k) {
            u32 i = 3 * t + k;
            if (geometry.indices.index_32) {
                std::memcpy(&corner[k], geometry.index_data.data() + 4 * i, 4);
            } else {
                u16 narrow;
                std::memcpy(&narrow, geometry.index_data.data() + 2 * i, 2);
                corner[k] = narrow;
            }
        }
        faces.printf("f %u %u %u\n", base + corner[0], base + corner[1], base + corner[2]);
    }
    // After a first mesh of 4 vertices base goes from 1 to 5, so corner 0 of the next mesh is
    // written as 5. The early returns leave base alone because they wrote no vertex lines.
    base += geometry.vertices.vertex_count;
}

} // namespace

bool mesh_export_path_allowed(const char* path) {
    if (!path || !path[0] || separator(path[0]))
        return false;
    const char* component = path;
    for (const char* c = path;; ++c) {
        if (*c && !separator(*c))
            continue;
        // Only a component of exactly two dots is refused: "a/../b" fails, "a..b" and "..." pass.
        // Testing before the end check catches a trailing ".." too.
        if (c - component == 2 && component[0] == '.' && component[1] == '.')
            return false;
        if (!*c)
            return true;
        component = c + 1;
    }
}

void append_obj_text(const Unit* const* units, u32 count, StringBuilder& vertices,
                     StringBuilder& faces) {
    u32 base = 1;
    for (u32 u = 0; u < count; ++u) {
        if (!units[u])
            continue;
        for (const MeshObject* mesh : units[u]->mesh_list())
            append_mesh(*mesh, base, vertices, faces);
    }
}

bool export_mesh_geometry(const char* data_folder, const char* path, const Unit* const* units,
                          u32 count) {
    ScopedTempAllocator2048 temp(thread_temp_pool());
    StringBuilder vertices(temp);
    StringBuilder faces(temp);
    append_obj_text(units, count, vertices, faces);
    String below = path_join(mesh_export_subfolder, path, temp);
    const os::FilePiece pieces[] = {{vertices.data(), vertices.size()},
                                    {faces.data(), faces.size()}};
    return os::write_file_below(data_folder, below.c_str(), pieces, 2);
}

} // namespace korvalin

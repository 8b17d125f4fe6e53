/*
 * Projects box-shaped decals onto the meshes of a unit and keeps track of the pieces. One
 * projection can yield several decals, one for each mesh and decal type it touches, and they share
 * a row whose index is the caller's handle. Triangles are picked from the mesh's tree, clipped in
 * the decal's own volume, returned to the mesh node's space and given to the DecalSystem, which
 * holds the decals themselves. Later calls find the decals again through the row or the unit.
 * Without a DecalSystem, projecting yields no row and updating does nothing.
 */
#include "render_objects/world_decals.h"

#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "render_objects/decal_projection.h"
#include "render_objects/decal_system.h"
#include "render_objects/mesh_triangles.h"
#include "render_objects/surface_properties_resource.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_mesh_object.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace korvalin {

namespace {

const u64 surface_properties_type = IdHash64("surface_properties").id;
// Bits 27-31 of a tree entry: a mesh takes part with at most 32 materials.
constexpr u32 max_decal_materials = 32;
// The low 27 bits of an entry are the triangle and the top 5 the material: 0x10000003 is triangle
// 3 with material 2.
constexpr u32 triangle_mask = 0x07FFFFFFu;

// Multiplies a row vector by the matrix, so translation sits in row 3 and a product of matrices
// applies the left one first.
void transform(const f32 p[4], const Matrix4x4& m, f32 out[4]) {
    for (u32 c = 0; c < 4; ++c)
        out[c] = p[0] * m.m[0][c] + p[1] * m.m[1][c] + p[2] * m.m[2][c] + p[3] * m.m[3][c];
}

// Leaves out row 3, so a direction is turned and scaled but not moved.
Vector3 direction_times(const Vector3& v, const Matrix4x4& m) {
    return {v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
            v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
            v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]};
}

// NaN fails the first comparison and infinity the second. project_decal divides by the extents, so
// zero has to be refused as well.
bool positive_finite(f32 v) {
    return v > 0.0f && v <= FLT_MAX;
}

} // namespace

// An id of 0 means a world without surface properties. That case and a missing resource both leave
// before a DecalSystem is made; only the missing resource is logged.
WorldDecals::WorldDecals(Allocator& allocator, StateReflectionWriter* writer,
                         u64 surface_properties, ResourceManager* resources)
    : allocator_(&allocator), rows_(allocator), free_rows_(allocator) {
    if (surface_properties == 0)
        return;
    const void* found = resources ? resources->get(surface_properties_type, surface_properties)
                                  : nullptr;
    if (!resource_present(found)) {
        log_info("decals", "The world's surface properties %s are not loaded: it makes no decals",
                 IdHash64::to_string(IdHash64(surface_properties)));
        return;
    }
    surface_properties_ = static_cast<const SurfacePropertiesResource*>(found);
    decal_system_ = make_object<DecalSystem>(allocator, allocator, *surface_properties_, writer,
                                             DecalSystem::find_materials(*surface_properties_,
                                                                         resources));
}

// Takes surface properties that are already at hand and keeps a pointer to them, not a copy.
WorldDecals::WorldDecals(Allocator& allocator, StateReflectionWriter* writer,
                         const SurfacePropertiesResource& surface_properties,
                         const MaterialManager* materials)
    : allocator_(&allocator), surface_properties_(&surface_properties), rows_(allocator),
      free_rows_(allocator) {
    decal_system_ =
        make_object<DecalSystem>(allocator, allocator, surface_properties, writer, materials);
}

WorldDecals::~WorldDecals() {
    delete_object(*allocator_, decal_system_);
}

// Reuses the row freed last, or appends one, and marks it live for the unit. Gives 0xFFFFFFFF when
// the array could not grow.
u32 WorldDecals::take_row(u64 unit) {
    u32 row;
    if (!free_rows_.empty()) {
        row = free_rows_.back();
        free_rows_.pop_back();
    } else {
        row = rows_.size();
        rows_.push_back(DecalRow(*allocator_));
        // An unchanged size is how a failed append shows.
        if (rows_.size() == row)
            return 0xFFFFFFFFu;
    }
    rows_[row].unit = unit;
    rows_[row].live = true;
    return row;
}

// Removes the row's decals from the system and makes the index available again. The live test
// keeps an index from entering free_rows_ twice, which would hand one row to two projections. Rows
// are not erased, so the indices of other rows stay valid.
void WorldDecals::free_row(u32 row) {
    DecalRow& r = rows_[row];
    if (!r.live)
        return;
    for (const DecalRowEntry& entry : r.decals)
        decal_system_->remove(entry.decal_id);
    r.decals.clear();
    r.unit = 0;
    r.live = false;
    free_rows_.push_back(row);
}

bool WorldDecals::live(i32 row) const {
    // The sign is tested before the cast, so the -1 of a failed projection is simply not live.
    return row >= 0 && u32(row) < rows_.size() && rows_[u32(row)].live;
}

// Gives the row that holds the new decals, or -1 if nothing was hit or the input was refused. With
// has_map the decal type comes from the map for each material; without it, key is the type for
// them all.
i32 WorldDecals::project_decal(u64 unit, const MeshObject* const* meshes, u32 mesh_count,
                               const Matrix4x4& pose, const Vector3& extents, u32 key,
                               const DecalTypePair* map, u32 map_count, bool has_map) {
    if (!decal_system_ || !positive_finite(extents.x) || !positive_finite(extents.y) ||
        !positive_finite(extents.z))
        return -1;
    u32 row = take_row(unit);
    if (row == 0xFFFFFFFFu)
        return -1;

    // The pose is rigid: its inverse is the transposed axes and the origin taken back.
    Matrix4x4 inverse_pose = Matrix4x4::identity();
    const f32* t = pose.m[3];
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            inverse_pose.m[r][c] = pose.m[c][r];
        // The origin is measured along the pose's axes and negated. With unturned axes and an
        // origin of (5, 0, 2), row 3 becomes (-5, 0, -2).
        inverse_pose.m[3][r] =
            -(t[0] * pose.m[r][0] + t[1] * pose.m[r][1] + t[2] * pose.m[r][2]);
    }
    // Maps the decal's box to clip space: x and z run from -1 to 1, and y, the depth from 0 to
    // extents.y, runs from 0 to 1. The decal's z becomes the second coordinate and its y the
    // third. With extents (2, 4, 1), the point (0.5, 1, -0.25) becomes (0.5, -0.5, 0.25).
    Matrix4x4 projection{};
    projection.m[0][0] = 2.0f / extents.x;
    projection.m[2][1] = 2.0f / extents.z;
    projection.m[1][2] = 1.0f / extents.y;
    projection.m[3][3] = 1.0f;

    for (u32 i = 0; i < mesh_count; ++i) {
        const MeshObject* mesh = meshes[i];
        // Null meshes are passed over, and so are those with bit 0 of the visibility flags clear.
        if (mesh && (mesh->visibility_flags & 1))
            project_on_mesh(row, *mesh, pose, inverse_pose, projection, extents, key, map,
                            map_count, has_map);
    }
    // The row was taken before anything was known to be hit, so an empty one goes back to the free
    // list.
    if (rows_[row].decals.empty()) {
        free_row(row);
        return -1;
    }
    return i32(row);
}

// Collects the clipped triangles of one mesh in a vertex buffer per slot, then adds a decal for
// each buffer that is not empty. A failure here adds less to the row and is not reported;
// project_decal judges by whether the row ended up empty.
void WorldDecals::project_on_mesh(u32 row, const MeshObject& mesh, const Matrix4x4& pose,
                                  const Matrix4x4& inverse_pose, const Matrix4x4& projection,
                                  const Vector3& extents, u32 key, const DecalTypePair* map,
                                  u32 map_count, bool has_map) {
    MeshTriangles triangles;
    if (!triangles.init(mesh.geometry()))
        return;
    // A slot is one decal type: one per map entry, or a single slot for key when there is no map.
    // A map without entries matches nothing.
    u32 slot_count = has_map ? map_count : 1;
    if (slot_count == 0)
        return;
    i32 slots[max_decal_materials];
    u32 material_count = std::min<u32>(mesh.geometry().materials.size(), max_decal_materials);
    // Fills slots with a slot index for each material; a negative value marks a material that
    // takes no decal, and its triangles are skipped below.
    map_materials_to_decal_slots(mesh, key, map, map_count, !has_map, slots, material_count);

    const Matrix4x4& world = mesh.world_pose();
    // Read from the left: node to world, world to decal, decal to clip space. back undoes the
    // whole chain, and to_node takes decal space to node space.
    Matrix4x4 m = multiply_matrices(multiply_matrices(world, inverse_pose), projection);
    Matrix4x4 back = Matrix4x4::inverse(m);
    Matrix4x4 inverse_world = Matrix4x4::inverse(world);
    Matrix4x4 to_node = multiply_matrices(pose, inverse_world);

    // Starts inside out, with minimum above maximum, so that the first corner sets both.
    f32 search[6] = {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    // The bits of corner choose the x, y and z side. Corner 5 has bits 1 and 4 set and is (+x/2,
    // 0, +z/2). The box of the turned corners is larger than the decal, so it only preselects
    // triangles; clipping settles the rest.
    for (u32 corner = 0; corner < 8; ++corner) {
        const f32 p[4] = {corner & 1 ? extents.x * 0.5f : -extents.x * 0.5f,
                          corner & 2 ? extents.y : 0.0f,
                          corner & 4 ? extents.z * 0.5f : -extents.z * 0.5f, 1.0f};
        f32 q[4];
        transform(p, to_node, q);
        for (u32 a = 0; a < 3; ++a) {
            search[a] = std::min(search[a], q[a]);
            search[a + 3] = std::max(search[a + 3], q[a]);
        }
    }
    Vector3 y_axis{pose.m[1][0], pose.m[1][1], pose.m[1][2]};
    // The facing test compares normals in node space, so the decal's y axis is brought there too.
    Vector3 direction = direction_times(y_axis, inverse_world);

    Array<PodArray<DecalVertex>> buffers(*allocator_);
    buffers.resize(slot_count);
    // Without a buffer for each slot, the indexing by slot below would run past the end.
    if (buffers.size() != slot_count)
        return;
    PodArray<u32> entries(*allocator_);
    PodArray<DecalClipTriangle> clipped(*allocator_), scratch(*allocator_);
    query_triangle_tree(triangles.tree, triangles.tree_size, search, entries);

    for (u32 entry : entries) {
        u32 material = entry >> 27;
        u32 corners[3];
        if (material >= material_count || slots[material] < 0 ||
            !triangles.triangle(entry & triangle_mask, corners))
            continue;
        f32 p[3][4];
        bool read = true;
        // Stops at the first corner that cannot be read, and the triangle is then dropped whole. w
        // is 1 so that the matrices' translation applies.
        for (u32 k = 0; k < 3 && read; ++k) {
            read = triangles.position(corners[k], p[k]);
            p[k][3] = 1.0f;
        }
        if (!read)
            continue;
        f32 box[6];
        for (u32 a = 0; a < 3; ++a) {
            box[a] = std::min({p[0][a], p[1][a], p[2][a]});
            box[a + 3] = std::max({p[0][a], p[1][a], p[2][a]});
        }
        if (!boxes_overlap(box, search))
            continue;
        f32 e1[3], e2[3];
        for (u32 a = 0; a < 3; ++a) {
            e1[a] = p[1][a] - p[0][a];
            e2[a] = p[2][a] - p[0][a];
        }
        // The cross product of two edges, whose sign depends on the winding. With the decal's axis
        // at (0, 1, 0), the corners (0,0,0), (0,0,1), (1,0,0) give the normal (0, 1, 0); the dot
        // product is 1 and the triangle is skipped. In the opposite winding it is kept.
        f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                    e1[0] * e2[1] - e1[1] * e2[0]};
        // Facing away from the decal's origin; a triangle along the direction takes part.
        if (n[0] * direction.x + n[1] * direction.y + n[2] * direction.z > 0.0f)
            continue;
        DecalClipTriangle clip;
        for (u32 k = 0; k < 3; ++k)
            transform(p[k], m, clip.p[k]);
        clip_triangle_to_decal_volume(clip, clipped, scratch);
        PodArray<DecalVertex>& buffer = buffers[u32(slots[material])];
        for (const DecalClipTriangle& out : clipped) {
            for (u32 k = 0; k < 3; ++k) {
                f32 node_point[4];
                // Clipping took place in clip space, but the decal is attached to the mesh's node,
                // so the positions go back to node space.
                transform(out.p[k], back, node_point);
                DecalVertex v{};
                std::memcpy(v.position, node_point, 12);
                // Brings -1 to 1 into 0 to 1 and turns v over, so the second coordinate's 1
                // becomes v = 0. The point (0.5, -0.5) gets u = 0.75 and v = 0.75.
                v.uv[0] = out.p[k][0] * 0.5f + 0.5f;
                v.uv[1] = 1.0f - (out.p[k][1] * 0.5f + 0.5f);
                buffer.push_back(v);
            }
        }
    }

    for (u32 slot = 0; slot < slot_count; ++slot) {
        PodArray<DecalVertex>& buffer = buffers[slot];
        // A vertex that could not be appended would leave a partial triangle.
        buffer.resize(buffer.size() / 3 * 3);
        if (buffer.empty())
            continue;
        compute_decal_tangent_frames(buffer.data(), buffer.size());
        u32 type = has_map ? map[slot].decal_type : key;
        u32 id = decal_system_->add(mesh.scene_graph_handle, mesh.node(), pose, type,
                                    buffer.data(), buffer.size());
        if (id == DecalSystem::no_decal)
            continue;
        u32 before = rows_[row].decals.size();
        rows_[row].decals.push_back({&mesh, id});
        // The row could not record the decal, so it is taken out of the system again; otherwise no
        // later call could find and remove it.
        if (rows_[row].decals.size() == before)
            decal_system_->remove(id);
    }
}

// Accepts -1 and rows already removed, and does nothing for them. Freed indices are reused, so a
// caller should drop its handle after this call.
void WorldDecals::remove_decal(i32 row) {
    if (live(row))
        free_row(u32(row));
}

void WorldDecals::set_custom_params(i32 row, const f32* values, u32 count) {
    // Three values are needed; further ones are ignored.
    if (!live(row) || count < 3)
        return;
    Vector3 params{values[0], values[1], values[2]};
    for (const DecalRowEntry& entry : rows_[u32(row)].decals)
        decal_system_->set_custom_params(entry.decal_id, params);
}

// Searches every row, because a unit can have one for each projection. The mesh pointer is only
// compared here, not followed.
void WorldDecals::set_mesh_visibility(u64 unit, const MeshObject* mesh, bool visible) {
    for (const DecalRow& row : rows_) {
        if (!row.live || row.unit != unit)
            continue;
        for (const DecalRowEntry& entry : row.decals) {
            if (entry.mesh == mesh)
                decal_system_->set_visible(entry.decal_id, visible);
        }
    }
}

void WorldDecals::remove_unit(u64 unit) {
    // free_row clears a row in place and leaves rows_ at its size, so freeing while counting
    // through it skips nothing.
    for (u32 i = 0; i < rows_.size(); ++i) {
        if (rows_[i].live && rows_[i].unit == unit)
            free_row(i);
    }
}

void WorldDecals::update(f32 dt) {
    if (decal_system_)
        decal_system_->update(dt);
}

} // namespace korvalin

// The ray queries of WorldDecals: the nearest triangle of a unit's meshes along a segment, and
// what its material or its vertex colours say there.

#include "render_objects/mesh_triangles.h"
#include "render_objects/world_decals.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_mesh_object.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 semantic_color = 5;
constexpr u32 format_float4 = 3, format_half4 = 17;
// A tree entry packs two numbers: the low 27 bits are the triangle index and the top 5 the
// material index, so 0x10000003 is triangle 3 with material 2.
constexpr u32 triangle_mask = 0x07FFFFFFu;

struct V3 {
    f32 x, y, z;
};
V3 sub(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
f32 dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Points are row vectors: p times m with the translation in row 3. There is no divide by w, so m
// must be affine.
V3 point_times(V3 p, const Matrix4x4& m) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]};
}
V3 direction_times(V3 v, const Matrix4x4& m) {
    return {v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
            v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
            v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]};
}

// IEEE binary16 widened, subnormals, infinities and NaNs included.
f32 half_to_float(u16 h) {
    u32 sign = u32(h >> 15) << 31;
    u32 exponent = (h >> 10) & 0x1F;
    u32 mantissa = h & 0x3FF;
    u32 bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // Moves the exponent bias from 15 to 127, hence 112, and widens the mantissa from 10 to 23
        // bits: 0x3C00 has exponent 15, which becomes 127 and reads as 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // A subnormal half is mantissa times 2^-24, which a normal f32 holds exactly; the sign
        // goes in afterwards because ldexp gets a positive number.
        f32 value = std::ldexp(f32(mantissa), -24);
        std::memcpy(&bits, &value, 4);
        bits |= sign;
    }
    f32 out;
    std::memcpy(&out, &bits, 4);
    return out;
}

// Where a mesh keeps its first colour channel.
bool color_channel(const MeshData& mesh, u32& offset, u32& format) {
    // Sums the sizes of the channels before the colour one. When there is none, format stays
    // untouched and offset holds the sum of the sizes passed, so use both only on true.
    offset = 0;
    const RenderVertexDeclaration& layout = mesh.layout;
    for (u32 i = 0; i < layout.channel_count && i < RenderVertexDeclaration::max_channels; ++i) {
        if (layout.channels[i].semantic == semantic_color) {
            format = layout.channels[i].type;
            return true;
        }
        offset += vertex_channel_size(layout.channels[i].type);
    }
    return false;
}

// The nearest hit so far: best is a world distance along the cast's direction, while p stays in
// the space of mesh, so the corners need its pose before they mean anything in the world.
struct Hit {
    f32 best = FLT_MAX;
    const MeshObject* mesh = nullptr;
    V3 p[3];
    u32 material = 0;
    f32 colors[3][4];
};

// Moeller-Trumbore without a back-face test, so a ray from inside a closed mesh meets its far
// side. The distance, or a negative value for no hit.
f32 intersect(V3 o, V3 d, V3 p0, V3 p1, V3 p2) {
    V3 e1 = sub(p1, p0), e2 = sub(p2, p0);
    V3 p = cross(d, e2);
    f32 det = dot(e1, p);
    // A determinant near zero means the ray runs along the triangle's plane, the triangle has
    // almost no area or d is zero; dividing by it would give no usable distance.
    if (double(det) > -1e-6 && double(det) < 1e-6)
        return -1.0f;
    V3 s = sub(o, p0);
    f32 u = dot(s, p) / det;
    // Written as a negated range test so that a NaN, which fails the comparisons, counts as a
    // miss.
    if (!(u >= 0.0f && u <= 1.0f))
        return -1.0f;
    V3 q = cross(s, e1);
    f32 v = dot(d, q) / det;
    if (!(v >= 0.0f && u + v <= 1.0f))
        return -1.0f;
    return dot(e2, q) / det;
}

// Casts the segment against every mesh with a triangle tree (and, with colours, a readable colour
// channel), keeping the nearest hit; equal distances keep the earlier mesh.
bool cast(Allocator& allocator, const MeshObject* const* meshes, u32 mesh_count,
          const Vector3& from_v, const Vector3& to_v, bool colors, Hit& hit, V3& dir) {
    V3 from{from_v.x, from_v.y, from_v.z}, to{to_v.x, to_v.y, to_v.z};
    V3 segment = sub(to, from);
    double length = std::sqrt(double(segment.x) * segment.x + double(segment.y) * segment.y +
                              double(segment.z) * segment.z);
    // A segment shorter than 1e-4 gets a zero direction, which avoids a division by zero and makes
    // the determinant in intersect zero, so such a cast misses.
    dir = length < 1e-4 ? V3{0, 0, 0}
                        : V3{f32(segment.x / length), f32(segment.y / length),
                             f32(segment.z / length)};
    PodArray<u32> entries(allocator);
    for (u32 i = 0; i < mesh_count; ++i) {
        const MeshObject* mesh = meshes[i];
        MeshTriangles triangles;
        if (!mesh || !triangles.init(mesh->geometry()))
            continue;
        u32 color_offset = 0, color_format = 0;
        if (colors) {
            // A colour channel in another format is passed over like a missing one.
            if (!color_channel(mesh->geometry(), color_offset, color_format) ||
                (color_format != format_float4 && color_format != format_half4))
                continue;
        }
        const Matrix4x4& world = mesh->world_pose();
        Matrix4x4 inverse = Matrix4x4::inverse(world);
        V3 o = point_times(from, inverse);
        // Not normalised again, so t stays a world distance and compares across meshes: in a mesh
        // scaled by 2, a hit 10 units away lies 5 mesh units off along a d of length 0.5, and t is
        // 10.
        V3 d = direction_times(dir, inverse);
        V3 end = point_times(to, inverse);
        f32 search[6] = {std::min(o.x, end.x), std::min(o.y, end.y), std::min(o.z, end.z),
                         std::max(o.x, end.x), std::max(o.y, end.y), std::max(o.z, end.z)};
        entries.clear();
        query_triangle_tree(triangles.tree, triangles.tree_size, search, entries);
        for (u32 entry : entries) {
            u32 corners[3];
            if (!triangles.triangle(entry & triangle_mask, corners))
                continue;
            f32 p[3][3];
            if (!triangles.position(corners[0], p[0]) || !triangles.position(corners[1], p[1]) ||
                !triangles.position(corners[2], p[2]))
                continue;
            f32 box[6];
            for (u32 a = 0; a < 3; ++a) {
                box[a] = std::min({p[0][a], p[1][a], p[2][a]});
                box[a + 3] = std::max({p[0][a], p[1][a], p[2][a]});
            }
            // Boxes are apart when their centres on some axis are further apart than their half
            // sizes together: 0 to 2 and 3 to 5 have centres 3 apart against 1 + 1. Touching boxes
            // pass, which keeps flat triangles and axis-aligned segments, whose boxes have no
            // thickness.
            bool overlaps = true;
            for (u32 a = 0; a < 3; ++a) {
                f32 centre = (box[a] + box[a + 3]) * 0.5f, half = (box[a + 3] - box[a]) * 0.5f;
                f32 other = (search[a] + search[a + 3]) * 0.5f;
                f32 other_half = (search[a + 3] - search[a]) * 0.5f;
                if (std::fabs(centre - other) > half + other_half)
                    overlaps = false;
            }
            if (!overlaps)
                continue;
            V3 p0{p[0][0], p[0][1], p[0][2]}, p1{p[1][0], p[1][1], p[1][2]},
                p2{p[2][0], p[2][1], p[2][2]};
            f32 t = intersect(o, d, p0, p1, p2);
            // Drops triangles behind the start, the -1 misses and NaN. t is not compared with the
            // segment's length; only the box test above bounds the reach.
            if (!(t >= 0.0f && t < hit.best))
                continue;
            // Colours go into a local first, so a triangle whose colours cannot be read leaves the
            // best hit as it was and does not hide one farther away.
            f32 found[3][4] = {};
            if (colors) {
                bool read = true;
                for (u32 k = 0; k < 3 && read; ++k) {
                    u32 size = color_format == format_float4 ? 16 : 8;
                    const u8* c = triangles.channel(corners[k], color_offset, size);
                    read = c != nullptr;
                    for (u32 j = 0; read && j < 4; ++j) {
                        if (color_format == format_float4) {
                            std::memcpy(&found[k][j], c + 4 * j, 4);
                        } else {
                            u16 h;
                            std::memcpy(&h, c + 2 * j, 2);
                            found[k][j] = half_to_float(h);
                        }
                    }
                }
                if (!read)
                    continue;
            }
            hit.best = t;
            hit.mesh = mesh;
            hit.p[0] = p0;
            hit.p[1] = p1;
            hit.p[2] = p2;
            hit.material = entry >> 27;
            std::memcpy(hit.colors, found, sizeof found);
        }
    }
    return hit.mesh != nullptr;
}

// Call it only after cast has returned true, as it reads hit.mesh. The normal is built from the
// mesh-space corners and turned by the world pose, so its side follows the corner order and not
// the ray.
void hit_point(const Hit& hit, const Vector3& from, V3 dir, Vector3& position, Vector3& normal) {
    position = {from.x + dir.x * hit.best, from.y + dir.y * hit.best, from.z + dir.z * hit.best};
    V3 n = cross(sub(hit.p[1], hit.p[0]), sub(hit.p[2], hit.p[0]));
    f32 l = std::sqrt(dot(n, n));
    // l is twice the triangle's area; when it is almost zero the normal becomes zero instead of a
    // quotient of rounding errors.
    n = l < 1e-4f ? V3{0, 0, 0} : V3{n.x / l, n.y / l, n.z / l};
    V3 w = direction_times(n, hit.mesh->world_pose());
    normal = {w.x, w.y, w.z};
}

} // namespace

bool WorldDecals::query_material(const MeshObject* const* meshes, u32 mesh_count,
                                 const Vector3& from, const Vector3& to, const u32* names,
                                 u32 name_count, u32* values, Vector3& position,
                                 Vector3& normal) const {
    Hit hit;
    V3 dir;
    if (!cast(*allocator_, meshes, mesh_count, from, to, false, hit, dir))
        return false;
    // The index comes from the tree entry and may lie past the material list; that, like a null
    // material or one without a record, gives 0 for every name while position and normal are still
    // written.
    const Material* material = hit.material < hit.mesh->materials.size()
                                   ? hit.mesh->materials[hit.material]
                                   : nullptr;
    for (u32 i = 0; i < name_count; ++i) {
        values[i] = 0;
        if (!material || !material->record)
            continue;
        for (const MaterialProperty& property : material->record->properties) {
            if (property.name == names[i]) {
                values[i] = property.value;
                break;
            }
        }
    }
    hit_point(hit, from, dir, position, normal);
    return true;
}

bool WorldDecals::query_vertex_color(const MeshObject* const* meshes, u32 mesh_count,
                                     const Vector3& from, const Vector3& to, Vector3& position,
                                     Vector3& normal, f32 color[4]) const {
    Hit hit;
    V3 dir;
    // With colours asked for, meshes without a readable colour channel do not stop the ray, so the
    // hit can lie behind one of them.
    if (!cast(*allocator_, meshes, mesh_count, from, to, true, hit, dir))
        return false;
    // The triangle's plain average: the same colour anywhere on it.
    for (u32 j = 0; j < 4; ++j)
        color[j] = (hit.colors[0][j] + hit.colors[1][j] + hit.colors[2][j]) * 0.333333f;
    hit_point(hit, from, dir, position, normal);
    return true;
}

} // namespace korvalin

/*
 * Cuts triangles down to a decal's box, gives the pieces tangent frames, tests boxes for overlap
 * and chooses a decal slot per material. Clipping runs one plane at a time over a growing or
 * shrinking list of triangles, with a helper that handles a single triangle against a single
 * plane. The public functions do not call one another and keep no state between calls, so what
 * connects them is the data the caller passes along.
 */
#include "render_objects/decal_projection.h"

#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

struct V3 {
    f32 x, y, z;
};

V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, f32 s) {
    return {a.x * s, a.y * s, a.z * s};
}
f32 dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
f32 length(V3 a) {
    return std::sqrt(dot(a, a));
}
// Short vectors have no direction worth keeping.
V3 normalize(V3 a) {
    // The zero vector doubles as a signal: compute_decal_tangent_frames tests lengths against the
    // same 1e-4 to find out which axes it lacks.
    f32 l = length(a);
    return l < 1e-4f ? V3{0, 0, 0} : a * (1.0f / l);
}
V3 load(const f32* p) {
    return {p[0], p[1], p[2]};
}
void store(f32* p, V3 v) {
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
}

// The six planes of the box, (a, b, c, d) against (x, y, z, w), in clipping order.
constexpr f32 planes[6][4] = {
    {1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 0}, {0, 0, -1, 1},
};

// Positive means inside. The fifth plane gives z and the sixth w - z, so together they keep 0 < z
// < w.
f32 distance(const f32* p, const f32* plane) {
    return p[0] * plane[0] + p[1] * plane[1] + p[2] * plane[2] + p[3] * plane[3];
}

// The point between x and y where the plane's distance is 0.
void between(const f32* x, f32 dx, const f32* y, f32 dy, f32* out) {
    // clip_against passes a dx above 0 and a dy of 0 or less, so the divisor is never 0 and t
    // stays between 0 and 1. With dx = 3 and dy = -1, t is 0.75, three quarters of the way to y.
    f32 t = dx / (dx - dy);
    for (u32 c = 0; c < 4; ++c)
        out[c] = x[c] + (y[c] - x[c]) * t;
}

void emit(PodArray<DecalClipTriangle>& out, const f32* a, const f32* b, const f32* c) {
    DecalClipTriangle t;
    std::memcpy(t.p[0], a, 16);
    std::memcpy(t.p[1], b, 16);
    std::memcpy(t.p[2], c, 16);
    out.push_back(t);
}

// Leaves none, one or two triangles. The corners are renamed so that a is the first one inside,
// with b and c following in the original cyclic order; this keeps the winding and reduces the
// cases to whether b and c are inside.
void clip_against(const DecalClipTriangle& t, const f32* plane, PodArray<DecalClipTriangle>& out) {
    f32 d[3] = {distance(t.p[0], plane), distance(t.p[1], plane), distance(t.p[2], plane)};
    u32 a = 0;
    // Written as a negated test so that a distance that is not a number also counts as outside.
    while (a < 3 && !(d[a] > 0.0f))
        ++a;
    if (a == 3)
        return;
    u32 b = (a + 1) % 3, c = (a + 2) % 3;
    bool b_in = d[b] > 0.0f, c_in = d[c] > 0.0f;
    const f32 *pa = t.p[a], *pb = t.p[b], *pc = t.p[c];
    f32 ab[4], ac[4], bc[4];
    if (b_in && c_in) {
        // A triangle wholly inside passes through unchanged, without rounding from interpolation.
        out.push_back(t);
    } else if (b_in) {
        between(pa, d[a], pc, d[c], ac);
        between(pb, d[b], pc, d[c], bc);
        // Cutting off c leaves the quad pa, pb, bc, ac. It is split along pb to ac, and both
        // halves run in the quad's direction.
        emit(out, pa, pb, ac);
        emit(out, bc, ac, pb);
    } else if (c_in) {
        between(pa, d[a], pb, d[b], ab);
        between(pb, d[b], pc, d[c], bc);
        // Cutting off b leaves the quad pa, ab, bc, pc, split along ab to pc.
        emit(out, pa, ab, pc);
        emit(out, ab, bc, pc);
    } else {
        between(pa, d[a], pb, d[b], ab);
        between(pa, d[a], pc, d[c], ac);
        emit(out, pa, ab, ac);
    }
}

// The unit axis along N's smallest component.
V3 smallest_axis(V3 n) {
    f32 x = std::fabs(n.x), y = std::fabs(n.y), z = std::fabs(n.z);
    if (x < y && x < z)
        return {1, 0, 0};
    return z <= y ? V3{0, 0, 1} : V3{0, 1, 0};
}

} // namespace

// The three arguments must be separate objects: both lists are emptied before triangle is copied,
// so a triangle stored in either of them would be lost.
void clip_triangle_to_decal_volume(const DecalClipTriangle& triangle,
                                   PodArray<DecalClipTriangle>& out,
                                   PodArray<DecalClipTriangle>& scratch) {
    out.clear();
    scratch.clear();
    out.push_back(triangle);
    PodArray<DecalClipTriangle>* current = &out;
    PodArray<DecalClipTriangle>* next = &scratch;
    for (const f32* plane : planes) {
        // next still holds the triangles from before the previous plane, which must not mix with
        // the new ones.
        next->clear();
        for (const DecalClipTriangle& t : *current)
            clip_against(t, plane, *next);
        PodArray<DecalClipTriangle>* swap = current;
        current = next;
        next = swap;
    }
    // Six planes: an even number of swaps leaves the result in out.
}

void compute_decal_tangent_frames(DecalVertex* vertices, u32 count) {
    // Steps by whole triangles; one or two vertices left over at the end are not touched.
    for (u32 i = 0; i + 2 < count; i += 3) {
        DecalVertex* v = vertices + i;
        V3 p0 = load(v[0].position), e1 = load(v[1].position) - p0, e2 = load(v[2].position) - p0;
        f32 ds1 = v[1].uv[0] - v[0].uv[0], dt1 = v[1].uv[1] - v[0].uv[1];
        f32 ds2 = v[2].uv[0] - v[0].uv[0], dt2 = v[2].uv[1] - v[0].uv[1];
        // Twice the signed area of the triangle in uv space, and the divisor when the edges are
        // solved for the directions of growing u and v. With uv edges (1, 0) and (0, 1) it is 1,
        // and t and b are simply e1 and e2.
        f32 det = dt2 * ds1 - dt1 * ds2;
        V3 t{0, 0, 0}, b{0, 0, 0}, n{0, 0, 0};
        if (det != 0.0f) {
            f32 r = 1.0f / det;
            t = (e1 * dt2 - e2 * dt1) * r;
            b = (e2 * ds1 - e1 * ds2) * r;
            n = cross(e1, e2);
        }
        // The three vertices share their triangle's frame, so one per-vertex pass serves all.
        n = normalize(n);
        t = normalize(t);
        b = normalize(b);
        // Removing the part along the normal can leave almost nothing of an axis, which is why the
        // lengths are measured again below.
        t = t - n * dot(n, t);
        b = b - n * dot(n, b);
        bool has_t = length(t) >= 1e-4f, has_b = length(b) >= 1e-4f;
        if (has_t && has_b) {
            t = normalize(t);
            b = normalize(b);
            V3 sum = t + b;
            // Both axes are rebuilt around their bisector h, so neither is favoured when they are
            // not perpendicular; c is perpendicular to h in the surface, and h + c and h - c lie
            // 45 degrees to either side.
            V3 h = length(sum) < 1e-4f ? t : normalize(sum);
            V3 c = cross(h, n);
            // The sign tells on which side of h the tangent lay, which preserves mirrored uvs. For
            // n = (0, 0, 1) with t along x and b along y, c is (0.71, -0.71, 0) and the dot
            // product is positive, so h + c gives t back along x.
            if (dot(t, c) <= 0.0f) {
                t = normalize(h - c);
                b = normalize(h + c);
            } else {
                t = normalize(h + c);
                b = normalize(h - c);
            }
        } else if (has_t) {
            b = cross(t, n);
        } else if (has_b) {
            t = cross(b, n);
        } else {
            t = smallest_axis(n);
            t = normalize(t - n * dot(n, t));
            b = cross(n, t);
        }
        for (u32 k = 0; k < 3; ++k) {
            store(v[k].tangent, t);
            store(v[k].binormal, b);
        }
    }
}

bool boxes_overlap(const f32 a[6], const f32 b[6]) {
    for (u32 axis = 0; axis < 3; ++axis) {
        f32 centre_a = (a[axis] + a[axis + 3]) * 0.5f, half_a = (a[axis + 3] - a[axis]) * 0.5f;
        f32 centre_b = (b[axis] + b[axis + 3]) * 0.5f, half_b = (b[axis + 3] - b[axis]) * 0.5f;
        // Touching boxes count as overlapping: 0 to 2 and 2 to 4 have centres 2 apart and half
        // sizes adding up to 2, which is not greater.
        if (std::fabs(centre_a - centre_b) > half_a + half_b)
            return false;
    }
    return true;
}

void map_materials_to_decal_slots(const MeshObject& mesh, u32 key, const DecalTypePair* map,
                                  u32 map_count, bool no_map, i32* slots, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (no_map) {
            slots[i] = 0;
            continue;
        }
        // Written before the checks, so each continue below leaves the slot at no decal. An index
        // past the mesh's materials is handled like a null material.
        slots[i] = -1;
        const Material* material = i < mesh.materials.size() ? mesh.materials[i] : nullptr;
        if (!material || !material->record)
            continue;
        u32 value = 0;
        // Runs to the end without a break, because a later property of the same name replaces an
        // earlier one, even when its value is 0.
        for (const MaterialProperty& property : material->record->properties) {
            if (property.name == key)
                value = property.value;
        }
        if (value == 0)
            continue;
        for (u32 k = 0; k < map_count; ++k) {
            if (map[k].value == value) {
                // The slot is the pair's position in the map, not its decal_type.
                slots[i] = i32(k);
                break;
            }
        }
    }
}

} // namespace korvalin

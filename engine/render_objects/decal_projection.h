// The geometry steps of pressing a decal onto a mesh: the decal vertex, clipping a triangle in
// decal clip space to the decal's box, the tangent frames of the clipped triangles, the box test
// and the choice of decal slot per material. WorldDecals strings them together; they are apart so
// that each rule can be checked on its own.
//
// Decal clip space: a point (x, y, z) of the decal's frame becomes (2x/X, 2z/Z, y/Y, 1) for full
// extents X, Y, Z, so the box is -w < x < w, -w < y < w, 0 < z < w, open on every side: a point
// on a plane is outside.
//
// Pure functions over the caller's arrays; safe on any thread. Nothing fails: an array that
// cannot grow drops what did not fit.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"

namespace korvalin {

class MeshObject;

// The vertex of decal geometry: 44 bytes, also the layout of stream 0 on the GPU. Three in a row
// form a triangle; none is shared.
struct DecalVertex {
    f32 position[3]; // in the space of the mesh's node
    f32 uv[2];
    f32 tangent[3];
    f32 binormal[3];
};
static_assert(sizeof(DecalVertex) == 44);

struct DecalClipTriangle {
    f32 p[3][4]; // homogeneous points, in winding order
};

// A material property value and the decal type it selects.
struct DecalTypePair {
    u32 value;
    u32 decal_type;
};

// Appends to out the triangles that remain of triangle inside the box, each with the winding of
// triangle; scratch is a second list the planes alternate with. out and scratch are emptied
// first.
void clip_triangle_to_decal_volume(const DecalClipTriangle& triangle,
                                   PodArray<DecalClipTriangle>& out,
                                   PodArray<DecalClipTriangle>& scratch);

// Writes the tangent and binormal of each of the count vertices (whole triangles) from their
// positions and uvs; a triangle whose uvs give no frame gets one from its normal alone.
void compute_decal_tangent_frames(DecalVertex* vertices, u32 count);

// {min x, y, z, max x, y, z}: overlap unless on some axis the centres lie further apart than the
// half sizes together.
bool boxes_overlap(const f32 a[6], const f32 b[6]);

// The decal slot of each of the mesh's first count materials (count at most 32, slots written to
// slots). Without a map (map_count 0 and no_map set) every material takes slot 0. With a map, the
// value of the material's last property named key selects the first pair of that value; a
// material with no such property, a value of 0 or a value no pair has takes -1 (no decal), and
// so does every material of an empty map.
void map_materials_to_decal_slots(const MeshObject& mesh, u32 key, const DecalTypePair* map,
                                  u32 map_count, bool no_map, i32* slots, u32 count);

} // namespace korvalin

// NodeTransform: a node's local transform as node hierarchies keep it: the unit axes as rows, then
// the position and one scale factor per axis row. Matrices are row-major with row vectors, so a
// child's world is its local matrix times its parent's world.
//
// A plain value of 64 bytes, 16-byte aligned. Pure functions, safe on any thread; nothing fails,
// and only from_matrix4x4 guards against zero lengths.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

struct alignas(16) NodeTransform {
    f32 rotation[3][3];
    Vector3 position;
    Vector3 scale;

    void set_identity();
    // Rows 0-2 are the rotation rows times their scale, row 3 the position.
    Matrix4x4 to_matrix4x4() const;
    // Scale from the row lengths; a zero (or NaN) length gives the identity rotation and keeps
    // the lengths as the scale.
    static NodeTransform from_matrix4x4(const Matrix4x4& m);
    // Child then parent. The scaled rotations are multiplied and split again with no zero guard.
    static NodeTransform multiply(const NodeTransform& child, const NodeTransform& parent);
    // The child's transform in the parent's frame.
    static NodeTransform relative_to(const NodeTransform& child, const NodeTransform& parent);
};
static_assert(sizeof(NodeTransform) == 64);

} // namespace korvalin

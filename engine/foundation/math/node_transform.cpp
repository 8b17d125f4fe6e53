/*
 * Converts a node's split rotation, position and scale to and from a 4x4 matrix, and composes such
 * transforms. to_matrix4x4 multiplies each axis row by its factor and from_matrix4x4 divides it
 * out again. relative_to goes through both, while multiply works on the parts directly.
 */
#include "foundation/math/node_transform.h"

#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"

#include <cmath>

namespace korvalin {

void NodeTransform::set_identity() {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation[r][c] = r == c ? 1.0f : 0.0f;
    position = {0, 0, 0};
    scale = {1, 1, 1};
}

Matrix4x4 NodeTransform::to_matrix4x4() const {
    const f32 s[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 m;
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            m.m[r][c] = rotation[r][c] * s[r];
        m.m[r][3] = 0.0f;
    }
    m.m[3][0] = position.x;
    m.m[3][1] = position.y;
    m.m[3][2] = position.z;
    m.m[3][3] = 1.0f;
    return m;
}

NodeTransform NodeTransform::from_matrix4x4(const Matrix4x4& m) {
    NodeTransform t;
    f32 lengths[3];
    bool degenerate = false;
    for (int r = 0; r < 3; ++r) {
        // A length carries no sign, so a mirrored axis ends up in the rotation: row (-2, 0, 0)
        // gives scale 2 and axis (-1, 0, 0).
        lengths[r] = math::length(math::row(m, r));
        degenerate = degenerate || !(lengths[r] != 0);
    }
    // One zero-length row resets all three axes, not just its own.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t.rotation[r][c] = degenerate ? (r == c ? 1.0f : 0.0f) : m.m[r][c] / lengths[r];
    t.scale = {lengths[0], lengths[1], lengths[2]};
    t.position = translation_of(m);
    return t;
}

NodeTransform NodeTransform::multiply(const NodeTransform& child, const NodeTransform& parent) {
    const f32 cs[3] = {child.scale.x, child.scale.y, child.scale.z};
    const f32 ps[3] = {parent.scale.x, parent.scale.y, parent.scale.z};
    NodeTransform t;
    f32 lengths[3];
    for (u32 r = 0; r < 3; ++r) {
        f32 row[3];
        for (u32 c = 0; c < 3; ++c) {
            row[c] = 0.0f;
            // ps[k] stretches the parent's axis k. With an unrotated parent of scale (3, 1, 1),
            // child axis (1, 0, 0) of scale 2 becomes (6, 0, 0), split into length 6 and the same
            // axis.
            for (u32 k = 0; k < 3; ++k)
                row[c] += child.rotation[r][k] * cs[r] * parent.rotation[k][c] * ps[k];
        }
        lengths[r] = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        for (u32 c = 0; c < 3; ++c)
            t.rotation[r][c] = row[c] / lengths[r];
    }
    t.scale = {lengths[0], lengths[1], lengths[2]};
    const f32 p[3] = {child.position.x, child.position.y, child.position.z};
    f32 out[3] = {parent.position.x, parent.position.y, parent.position.z};
    // The child's position is measured in the parent's scaled axes: (1, 0, 0) under an unrotated
    // parent at (5, 0, 0) with scale 3 lands at (8, 0, 0).
    for (u32 k = 0; k < 3; ++k)
        for (u32 c = 0; c < 3; ++c)
            out[c] += p[k] * parent.rotation[k][c] * ps[k];
    t.position = {out[0], out[1], out[2]};
    return t;
}

NodeTransform NodeTransform::relative_to(const NodeTransform& child, const NodeTransform& parent) {
    // With row vectors child = relative x parent, so the inverse multiplies on the right; the
    // parent's scales must be non-zero for it to exist.
    return from_matrix4x4(
        math::multiply(child.to_matrix4x4(), Matrix4x4::inverse(parent.to_matrix4x4())));
}

} // namespace korvalin

// The translation of a Matrix4x4 (its row 3, foundation/math/matrix.h) as a Vector3, read and
// written in one place rather than element by element wherever a pose is placed or located.
// Pure functions; any thread.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

inline Vector3 translation_of(const Matrix4x4& m) {
    return {m.m[3][0], m.m[3][1], m.m[3][2]};
}

// Only the translation changes; the rotation rows and column 3 stay.
inline void set_translation(Matrix4x4& m, const Vector3& t) {
    m.m[3][0] = t.x;
    m.m[3][1] = t.y;
    m.m[3][2] = t.z;
}

} // namespace korvalin

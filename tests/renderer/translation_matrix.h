// A pose that only moves: the identity with (x, y, z) in its translation row. Pure; safe on any
// thread.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin::test {

inline Matrix4x4 translation(f32 x, f32 y, f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][0] = x, m.m[3][1] = y, m.m[3][2] = z;
    return m;
}

} // namespace korvalin::test

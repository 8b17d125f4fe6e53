// Matrices as the shader constants hold them: products with row vectors, and every matrix written
// transposed (column-major), as the shaders read it. Pure functions, safe on any thread.
#pragma once

#include "foundation/math/matrix.h"

#include <cstring>

namespace korvalin {

// a x b: a point times the result goes through a, then b.
inline Matrix4x4 multiply_matrices(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 out;
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            out.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c] +
                          a.m[r][3] * b.m[3][c];
    return out;
}

// The 64 bytes of the transposed matrix at an address of any alignment.
inline void write_transposed(void* at, const Matrix4x4& matrix) {
    f32 out[16];
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            out[c * 4 + r] = matrix.m[r][c];
    std::memcpy(at, out, sizeof out);
}

} // namespace korvalin

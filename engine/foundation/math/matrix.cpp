/*
 * Inverts 4x4 matrices, converts between rotation matrices and quaternions, and recentres oriented
 * boxes. from_matrix3, from_matrix4 and from_matrix share negative_w_form and differ in whether
 * rows are first scaled to unit length, what is added to the trace and whether the result is
 * normalised. look_rotation builds a matrix and goes through from_matrix4. from_matrix3x3 has its
 * own conversion, which gives a positive w where the shared one gives a negative w for the same
 * rotation with a non-negative trace.
 */
#include "foundation/math/matrix.h"

#include <cmath>
#include <utility>

namespace korvalin {

namespace {

// Also the shortest quaternion length that normalized_or_identity accepts.
constexpr f32 shortest_row = 1e-5f;
constexpr Quaternion identity_quaternion{0, 0, 0, 1};

// The negative-w form on a 3x3 rotation, with trace_extra added to the trace (1, or m33).
Quaternion negative_w_form(const f32 (&m)[3][3], f32 trace_extra) {
    Quaternion q;
    f32 d = m[0][0] + m[1][1] + m[2][2] + trace_extra;
    // For a unit rotation with trace_extra 1, d is 4w², so here |w| is at least 0.5 and dividing
    // by s loses little precision. The identity gives d = 4, s = 4 and w = -1.
    if (d >= 1) {
        f32 s = 2 * std::sqrt(d);
        q.w = -s / 4;
        q.x = (m[2][1] - m[1][2]) / s;
        q.y = (m[0][2] - m[2][0]) / s;
        q.z = (m[1][0] - m[0][1]) / s;
        return q;
    }
    // When w is small, the largest diagonal element picks the largest of x, y and z, which keeps h
    // away from zero. A half turn about x has diagonal (1, -1, -1), so i = 0, h = 4 and x = 1.
    int i = m[0][0] > m[1][1] ? 0 : 1;
    if (m[2][2] > m[i][i])
        i = 2;
    // j and k follow i cyclically, so one set of formulas serves all three axes.
    int j = (i + 1) % 3, k = (j + 1) % 3;
    f32 h = 2 * std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1);
    f32 v[3];
    v[i] = h / 4;
    v[j] = (m[i][j] + m[j][i]) / h;
    v[k] = (m[i][k] + m[k][i]) / h;
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
    q.w = (m[j][k] - m[k][j]) / h;
    return q;
}

Quaternion normalized_or_identity(Quaternion q) {
    f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(length >= shortest_row))
        return identity_quaternion;
    return {q.x / length, q.y / length, q.z / length, q.w / length};
}

void upper3x3(const Matrix4x4& matrix, f32 (&out)[3][3]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = matrix.m[r][c];
}

} // namespace

Matrix4x4 Matrix4x4::identity() {
    Matrix4x4 result{};
    for (int i = 0; i < 4; ++i)
        result.m[i][i] = 1;
    return result;
}

Matrix4x4 Matrix4x4::inverse(const Matrix4x4& matrix) {
    Matrix4x4 a = matrix;
    Matrix4x4 r = identity();
    // Gauss-Jordan elimination: each pass turns column j of a into that of the identity and
    // applies the same row operations to r, so r ends as the inverse once a is the identity.
    for (int j = 0; j < 4; ++j) {
        if (j < 3) {
            int pivot = j;
            for (int k = j + 1; k < 4; ++k)
                if (std::fabs(a.m[k][j]) > std::fabs(a.m[pivot][j]))
                    pivot = k;
            // Bringing up the largest remaining entry avoids dividing by a zero or tiny diagonal
            // when another row can serve. The last column has no rows left to choose from.
            if (pivot != j) {
                for (int c = 0; c < 4; ++c) {
                    std::swap(a.m[j][c], a.m[pivot][c]);
                    std::swap(r.m[j][c], r.m[pivot][c]);
                }
            }
        }
        f32 diagonal = a.m[j][j];
        // A singular matrix ends here: r comes back as reduced so far, which is not an inverse.
        if (diagonal == 0 || std::isnan(diagonal))
            return r;
        f32 scale = 1 / diagonal;
        for (int c = 0; c < 4; ++c) {
            a.m[j][c] *= scale;
            r.m[j][c] *= scale;
        }
        for (int k = 0; k < 4; ++k) {
            if (k == j)
                continue;
            // Saved first, because the loop below overwrites a.m[k][j].
            f32 factor = a.m[k][j];
            for (int c = 0; c < 4; ++c) {
                a.m[k][c] -= factor * a.m[j][c];
                r.m[k][c] -= factor * r.m[j][c];
            }
        }
    }
    return r;
}

Matrix3x3 Matrix3x3::from_quaternion(const Quaternion& q) {
    // Dividing by the squared length lets q have any length except zero. A quarter turn about z,
    // with z² = w² = 0.5, has s = 2 and row 0 = (0, 1, 0): x turns to y.
    f32 s = 2 / (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    Matrix3x3 r;
    r.m[0][0] = 1 - (q.y * q.y + q.z * q.z) * s;
    r.m[0][1] = (q.x * q.y + q.w * q.z) * s;
    r.m[0][2] = (q.x * q.z - q.w * q.y) * s;
    r.m[1][0] = (q.x * q.y - q.w * q.z) * s;
    r.m[1][1] = 1 - (q.x * q.x + q.z * q.z) * s;
    r.m[1][2] = (q.y * q.z + q.w * q.x) * s;
    r.m[2][0] = (q.x * q.z + q.w * q.y) * s;
    r.m[2][1] = (q.y * q.z - q.w * q.x) * s;
    r.m[2][2] = 1 - (q.x * q.x + q.y * q.y) * s;
    return r;
}

Quaternion Quaternion::from_matrix3x3(const Matrix3x3& rotation) {
    const f32(&m)[3][3] = rotation.m;
    Quaternion q;
    f32 t = m[0][0] + m[1][1] + m[2][2];
    // Here w is at least 0.5, so dividing by r is well conditioned; the identity has t = 3, r = 2
    // and w = 1.
    if (t >= 0) {
        f32 r = std::sqrt(t + 1);
        f32 f = 0.5f / r;
        q.w = r / 2;
        q.x = (m[1][2] - m[2][1]) * f;
        q.y = (m[2][0] - m[0][2]) * f;
        q.z = (m[0][1] - m[1][0]) * f;
        return q;
    }
    int i = m[0][0] < m[1][1] ? 1 : 0;
    if (m[2][2] > m[i][i])
        i = 2;
    int j = (i + 1) % 3, k = (j + 1) % 3;
    f32 r = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1);
    f32 f = 0.5f / r;
    f32 v[3];
    v[i] = r / 2;
    v[j] = (m[j][i] + m[i][j]) * f;
    v[k] = (m[k][i] + m[i][k]) * f;
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
    q.w = (m[j][k] - m[k][j]) * f;
    return q;
}

Quaternion Quaternion::from_matrix3(const Matrix3x3& rotation) {
    // The rows must already be unit length: they are not rescaled, and the result is not
    // normalised.
    return negative_w_form(rotation.m, 1);
}

Quaternion Quaternion::from_matrix4(const Matrix4x4& matrix) {
    f32 m[3][3];
    upper3x3(matrix, m);
    return normalized_or_identity(negative_w_form(m, matrix.m[3][3]));
}

Quaternion Quaternion::from_matrix(const Matrix4x4& matrix) {
    f32 m[3][3];
    upper3x3(matrix, m);
    for (auto& row : m) {
        f32 length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        // A row this short, or one with a NaN, has no usable direction, so the whole rotation
        // falls back to the identity.
        if (!(length >= shortest_row))
            return identity_quaternion;
        for (f32& value : row)
            value /= length;
    }
    return normalized_or_identity(negative_w_form(m, matrix.m[3][3]));
}

Quaternion Quaternion::look_rotation(const Vector3& f, const Vector3& u) {
    // The rows become f x u, f and u, so f and u should be perpendicular unit vectors; nothing
    // here makes them so. f = (0, 1, 0) with u = (0, 0, 1) gives the identity matrix, returned as
    // (0, 0, 0, -1).
    Matrix4x4 m{};
    m.m[0][0] = f.y * u.z - f.z * u.y;
    m.m[0][1] = f.z * u.x - f.x * u.z;
    m.m[0][2] = f.x * u.y - f.y * u.x;
    m.m[1][0] = f.x;
    m.m[1][1] = f.y;
    m.m[1][2] = f.z;
    m.m[2][0] = u.x;
    m.m[2][1] = u.y;
    m.m[2][2] = u.z;
    m.m[3][3] = 1;
    return from_matrix4(m);
}

f32 Quaternion::normalize() {
    f32 length = std::sqrt(x * x + y * y + z * z + w * w);
    // A zero or NaN length leaves the components unchanged, and the caller can tell from the
    // returned value.
    if (length == 0 || std::isnan(length))
        return length;
    f32 scale = 1 / length;
    x *= scale;
    y *= scale;
    z *= scale;
    w *= scale;
    return length;
}

OrientedBox oriented_box_centered(const OrientedBox& box) {
    OrientedBox result = box;
    f32 centre[3] = {(box.minimum.x + box.maximum.x) / 2, (box.minimum.y + box.maximum.y) / 2,
                     (box.minimum.z + box.maximum.z) / 2};
    Vector3 half{(box.maximum.x - box.minimum.x) / 2, (box.maximum.y - box.minimum.y) / 2,
                 (box.maximum.z - box.minimum.z) / 2};
    // The centre is given along the box's own axes, so each part moves the translation along the
    // matching pose row. An x range of 2 to 6 has centre 4: the box shifts by 4 times row 0 and
    // the range becomes -2 to 2.
    for (int axis = 0; axis < 3; ++axis)
        for (int c = 0; c < 3; ++c)
            result.pose.m[3][c] += centre[axis] * box.pose.m[axis][c];
    result.minimum = {-half.x, -half.y, -half.z};
    result.maximum = half;
    return result;
}

} // namespace korvalin

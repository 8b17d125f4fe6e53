/*
 * Computes the larger vector, matrix and quaternion operations purely from their arguments.
 * transform_point builds on transform_vector, blend ends in normalize_or_identity, and
 * rotation_matrix lays out the axes from rotation_axes. Lengths are tested before any division by
 * them, and a fixed value replaces results that would have no direction.
 */
#include "foundation/math/math_values.h"

namespace korvalin::math {

Vector3 normalize_or_zero(const Vector3& v) {
    f32 size = length(v);
    // Written as a negated test so that a NaN length also gives zero; size < shortest_vector would
    // let it through.
    if (!(size >= shortest_vector))
        return {0, 0, 0};
    return {v.x / size, v.y / size, v.z / size};
}

Vector3 transform_point(const Matrix4x4& m, const Vector3& p) {
    // Treats p as having w = 1; column 3 is not read, so there is no perspective divide.
    return add(transform_vector(m, p), row(m, 3));
}

Vector3 transform_vector(const Matrix4x4& m, const Vector3& v) {
    return {v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
            v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
            v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]};
}

Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            result.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c] +
                             a.m[r][3] * b.m[3][c];
    return result;
}

Quaternion multiply(const Quaternion& a, const Quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quaternion normalize_or_identity(const Quaternion& q) {
    f32 size = std::sqrt(dot(q, q));
    if (!(size >= shortest_quaternion))
        return {0, 0, 0, 1};
    return {q.x / size, q.y / size, q.z / size, q.w / size};
}

Quaternion blend(const Quaternion& a, const Quaternion& b, f32 t) {
    Quaternion q;
    // q and -q are the same rotation, so a negative dot blends from -a instead: the other branch
    // gives -a at t = 0 and b at t = 1.
    if (dot(a, b) >= 0)
        q = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
             a.w + (b.w - a.w) * t};
    else
        q = {(a.x + b.x) * t - a.x, (a.y + b.y) * t - a.y, (a.z + b.z) * t - a.z,
             (a.w + b.w) * t - a.w};
    return normalize_or_identity(q);
}

Axes rotation_axes(const Quaternion& q) {
    f32 n = dot(q, q);
    // This compares the squared length, so the cut-off is a length of about 0.003, well above
    // shortest_quaternion.
    if (!(n > 1e-5f))
        return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Dividing by the squared length cancels the scale of q: (0, 0, 2, 0) has n = 4 and s = 0.5,
    // so right.x is 1 - 0.5 * 4 = -1, a half turn about z.
    f32 s = 2 / n;
    f32 x = q.x, y = q.y, z = q.z, w = q.w;
    return {{1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y)},
            {s * (x * y - w * z), 1 - s * (x * x + z * z), s * (y * z + w * x)},
            {s * (x * z + w * y), s * (y * z - w * x), 1 - s * (x * x + y * y)}};
}

Matrix4x4 rotation_matrix(const Quaternion& q, const Vector3& translation) {
    Axes axes = rotation_axes(q);
    // Zeroed first because set_row leaves column 3 alone.
    Matrix4x4 m{};
    set_row(m, 0, axes.right);
    set_row(m, 1, axes.forward);
    set_row(m, 2, axes.up);
    set_row(m, 3, translation);
    m.m[3][3] = 1;
    return m;
}

} // namespace korvalin::math

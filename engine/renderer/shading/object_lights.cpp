#include "renderer/shading/object_lights.h"

#include "renderer/resources/mesh_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

Vector3 sub(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3 add(const Vector3& a, const Vector3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector3 scale(const Vector3& a, f32 k) {
    return {a.x * k, a.y * k, a.z * k};
}
f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
f32 length(const Vector3& a) {
    return std::sqrt(dot(a, a));
}
f32 clamp01(f32 v) {
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

// Exponent 1 (linear falloff, the common case) costs no pow.
f32 attenuate(f32 base, f32 exponent) {
    return exponent == 1.0f ? base : std::pow(base, exponent);
}

// Row r of a record stored transposed is its column r.
Vector3 row3(const f32* record, u32 r) {
    return {record[r], record[4 + r], record[8 + r]};
}
f32 row_w(const f32* record, u32 r) {
    return record[12 + r];
}

} // namespace

BoundingSphere bounding_sphere_from_box(const BoundingVolume& box) {
    Vector3 centre = scale(add(box.min, box.max), 0.5f);
    f32 half_diagonal = length(sub(box.max, box.min)) * 0.5f;
    if (box.radius <= half_diagonal)
        return {{0.0f, 0.0f, 0.0f}, box.radius};
    return {centre, half_diagonal};
}

BoundingSphere transform_bounding_sphere(const BoundingSphere& sphere, const Matrix4x4& world) {
    const Vector3& c = sphere.centre;
    Vector3 centre;
    f32* out = &centre.x;
    for (u32 j = 0; j < 3; ++j)
        out[j] = c.x * world.m[0][j] + c.y * world.m[1][j] + c.z * world.m[2][j] + world.m[3][j];
    f32 longest = 0.0f;
    for (u32 r = 0; r < 3; ++r)
        longest = std::max(longest, length({world.m[r][0], world.m[r][1], world.m[r][2]}));
    return {centre, sphere.radius * longest};
}

f32 score_light(const f32 record[16], const BoundingSphere& sphere) {
    // Written so that a NaN type is refused too; the type is compared, never converted, because
    // converting a float that does not fit an integer is undefined.
    f32 type = row_w(record, 0);
    if (!(type <= 1.0f))
        return 0.0f;
    Vector3 position = row3(record, 0);
    f32 start = record[2];
    f32 inverse_range = record[6];
    f32 exponent = record[10];
    Vector3 to_centre = sub(sphere.centre, position);
    f32 d = std::max(length(to_centre) + 0.00001f - sphere.radius, 0.0f);
    f32 end = 1.0f / inverse_range + start;
    if (d > end)
        return 0.0f;
    f32 a = clamp01((d - start) * inverse_range);
    if (1.0f - a == 0.0f)
        return 0.0f;
    f32 k = attenuate(1.0f - a, exponent);
    if (type == 1.0f) {
        Vector3 direction = row3(record, 1);
        f32 spot_offset = row_w(record, 1);
        f32 spot_scale = record[14];
        f32 spot_exponent = row_w(record, 3);
        f32 t = dot(direction, to_centre);
        if (t < -sphere.radius || t > sphere.radius + end)
            return 0.0f;
        Vector3 across = sub(to_centre, scale(direction, t));
        f32 r = length(across);
        Vector3 unit = r < 0.0001f ? Vector3{0.0f, 0.0f, 0.0f} : scale(across, 1.0f / r);
        Vector3 q = add(scale(direction, std::min(end, std::max(t + sphere.radius, 0.0f))),
                        scale(unit, std::max(r - sphere.radius, 0.0f)));
        f32 q_length = length(q);
        q = q_length < 0.0001f ? Vector3{0.0f, 0.0f, 0.0f} : scale(q, 1.0f / q_length);
        f32 s = clamp01((1.0f - dot(direction, q) - spot_offset) * spot_scale);
        if (1.0f - s == 0.0f)
            return 0.0f;
        k *= attenuate(1.0f - s, spot_exponent);
    }
    Vector3 colour = row3(record, 3);
    return (0.2127f * colour.x + 0.7152f * colour.y + 0.0721f * colour.z) * k;
}

namespace {

// A slot's place in the selection heap. The weakest is the lowest score, and among equal scores
// the lowest slot: the one the next stronger light replaces.
struct RankedSlot {
    f32 score;
    u32 slot;
};

bool weaker(const RankedSlot& a, const RankedSlot& b) {
    return a.score < b.score || (a.score == b.score && a.slot < b.slot);
}

void sift_down(RankedSlot* heap, u32 n, u32 at) {
    for (;;) {
        u32 child = 2 * at + 1;
        if (child >= n)
            return;
        if (child + 1 < n && weaker(heap[child + 1], heap[child]))
            ++child;
        if (!weaker(heap[child], heap[at]))
            return;
        std::swap(heap[child], heap[at]);
        at = child;
    }
}

} // namespace

void rank_lights(const BoundingSphere& sphere, const f32* records, u32 count, u32 n,
                 i32 chosen[max_object_lights]) {
    n = std::min(n, max_object_lights);
    for (u32 i = 0; i < n; ++i)
        chosen[i] = -1;
    if (n == 0)
        return;
    // Scoring runs in batches apart from the selection, so that its loop carries none of the
    // selection's branches. Empty slots (score 0) fill in order, which is where the weakest-first
    // rule puts lights; once all are taken, a min-heap keeps the weakest slot on top.
    constexpr u32 batch = 64;
    f32 scores[batch];
    RankedSlot heap[max_object_lights];
    u32 filled = 0;
    for (u32 first = 0; first < count; first += batch) {
        u32 size = std::min(batch, count - first);
        for (u32 i = 0; i < size; ++i)
            scores[i] = score_light(records + 16 * (first + i), sphere);
        for (u32 i = 0; i < size; ++i) {
            f32 score = scores[i];
            if (filled < n) {
                if (!(score > 0.0f))
                    continue;
                heap[filled] = {score, filled};
                chosen[filled++] = i32(first + i);
                if (filled == n) {
                    for (u32 j = n / 2; j-- > 0;)
                        sift_down(heap, n, j);
                }
            } else if (score > heap[0].score) {
                chosen[heap[0].slot] = i32(first + i);
                heap[0].score = score;
                sift_down(heap, n, 0);
            }
        }
    }
}

void empty_light_record(f32 record[16]) {
    std::memset(record, 0, 16 * sizeof(f32));
    record[10] = 1.0f;
    record[15] = 1.0f;
}

} // namespace korvalin

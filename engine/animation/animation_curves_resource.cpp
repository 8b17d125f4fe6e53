/*
 * Validates packed curve data once and samples it in place. Loading puts the raw bytes through
 * check, and sample relies on that: it indexes entries and keys with no bounds tests of its own.
 * It finds the matching entry, narrows its keys to the two around the time, then hands their bytes
 * to interpolate_keys or copy_key, which step through the values by the float count of each type.
 */
#include "animation/animation_curves_resource.h"

#include "animation/checked_block.h"
#include "foundation/math/matrix.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 header_size = 8;
constexpr u32 entry_size = 32;

// Mirrors a stored entry byte for byte: seven u32 and four type bytes. The types are signed, so a
// stored 0xFF reads as -1 and is refused as unknown.
struct CurveEntry {
    u32 curve, parameter, unused, first_key, key_count, stride, value_count;
    i8 types[4];
};
static_assert(sizeof(CurveEntry) == entry_size);

// Copies the entry out, so the bytes need no alignment; entry 2 starts at 8 + 2 * 32 = 72.
CurveEntry entry_at(const void* base, u32 index) {
    CurveEntry entry;
    std::memcpy(&entry, static_cast<const u8*>(base) + header_size + u64(index) * entry_size,
                entry_size);
    return entry;
}

f32 float_at(const u8* p, u32 index) {
    f32 value;
    std::memcpy(&value, p + 4 * index, 4);
    return value;
}

Quaternion quaternion_at(const u8* p) {
    return {float_at(p, 0), float_at(p, 1), float_at(p, 2), float_at(p, 3)};
}

Matrix4x4 matrix_at(const u8* p) {
    Matrix4x4 m;
    std::memcpy(m.m, p, sizeof m.m);
    return m;
}

// From qa toward qb, or from -qa when they point apart; normalised, the identity when too short.
Quaternion blend_rotation(const Quaternion& qa, const Quaternion& qb, f32 s) {
    f32 dot = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
    Quaternion q;
    // q and -q are the same rotation, so a negative dot means the direct path is the long way
    // round. The second form runs from -qa at s = 0 to qb at s = 1: with w of 1 and -1 it stays at
    // -1, where the first form would pass through 0.
    if (dot >= 0.0f)
        q = {qa.x + (qb.x - qa.x) * s, qa.y + (qb.y - qa.y) * s, qa.z + (qb.z - qa.z) * s,
             qa.w + (qb.w - qa.w) * s};
    else
        q = {(qb.x + qa.x) * s - qa.x, (qb.y + qa.y) * s - qa.y, (qb.z + qa.z) * s - qa.z,
             (qb.w + qa.w) * s - qa.w};
    f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The negated comparison also sends a NaN length to the identity.
    if (!(length >= 1e-5f))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    return {q.x / length, q.y / length, q.z / length, q.w / length};
}

} // namespace

u32 curve_value_floats(i32 type) {
    // Indexed by CurveValueType, so the order must follow the enum. check takes the 0 for other
    // types as its sign of an unknown one.
    static constexpr u32 floats[] = {1, 2, 3, 4, 16, 4};
    return type >= 0 && type <= 5 ? floats[type] : 0;
}

const char* AnimationCurvesResource::check(const void* data, u64 size) {
    if (size < header_size)
        return "it is shorter than its header";
    u32 count;
    std::memcpy(&count, static_cast<const u8*>(data) + 4, 4);
    if (header_size + u64(count) * entry_size > size)
        return "its entries run past its end";
    for (u32 i = 0; i < count; ++i) {
        CurveEntry entry = entry_at(data, i);
        // sample starts its search at key_count - 1, which would wrap for zero keys.
        if (entry.key_count == 0)
            return "a parameter has no keys";
        // sample copies the types into an array of four.
        if (entry.value_count < 1 || entry.value_count > 4)
            return "a parameter has no values or more than four";
        u64 value_bytes = 0;
        for (u32 v = 0; v < entry.value_count; ++v) {
            u32 floats = curve_value_floats(entry.types[v]);
            if (floats == 0)
                return "a value has an unknown type";
            value_bytes += 4 * floats;
        }
        // A vector3 and a float need 4 + 12 + 4 = 20 bytes; a larger stride is accepted.
        if (entry.stride < 4 + value_bytes)
            return "a key stride is shorter than its key";
        // Testing the last key covers the earlier ones, which start before it. The sum is made in
        // 64 bits, where even the largest u32 fields do not wrap.
        if (u64(entry.first_key) + u64(entry.key_count - 1) * entry.stride + 4 + value_bytes > size)
            return "a key lies past its end";
    }
    return nullptr;
}

void AnimationCurvesResource::sample(u32 curve, u32 parameter, f32 time, bool interpolate,
                                     PodArray<i32>& types, PodArray<f32>& values) const {
    types.clear();
    values.clear();
    const auto* base = reinterpret_cast<const u8*>(this);
    for (u32 i = 0; i < entry_count; ++i) {
        CurveEntry entry = entry_at(this, i);
        if (entry.curve != curve || entry.parameter != parameter)
            continue;
        auto key = [&](u32 k) { return base + entry.first_key + u64(k) * entry.stride; };
        // Binary search that relies on ascending key times. With keys at 0, 1, 2 and 3 and time
        // 1.5, mid 1 raises lo to 1, then mid 2 lowers hi to 2. A single key skips the loop with
        // lo and hi both 0.
        u32 lo = 0, hi = entry.key_count - 1;
        while (hi - lo > 1) {
            u32 mid = (lo + hi) / 2;
            if (time >= float_at(key(mid), 0))
                lo = mid;
            else
                hi = mid;
        }
        f32 t_lo = float_at(key(lo), 0), t_hi = float_at(key(hi), 0);
        // Outside the two keys, or exactly on one, both indices collapse to one key, which leads
        // to a plain copy below. With several keys the search stops lo short of the last, so only
        // this step lets a copy reach it.
        if (time <= t_lo)
            hi = lo;
        else if (time >= t_hi)
            lo = hi;
        t_lo = float_at(key(lo), 0), t_hi = float_at(key(hi), 0);
        i32 value_types[4];
        for (u32 v = 0; v < entry.value_count; ++v) {
            value_types[v] = entry.types[v];
            types.push_back(value_types[v]);
        }
        // Also keeps interpolate_keys from dividing by a zero time span.
        if (interpolate && std::fabs(f64(t_hi - t_lo)) > 1e-6)
            interpolate_keys(value_types, entry.value_count, t_lo, key(lo) + 4, t_hi, key(hi) + 4,
                             time, values);
        else
            copy_key(value_types, entry.value_count, key(lo) + 4, values);
        return;
    }
}

void AnimationCurvesResource::copy_key(const i32* types, u32 count, const u8* key_values,
                                       PodArray<f32>& out) {
    for (u32 v = 0; v < count; ++v) {
        u32 floats = curve_value_floats(types[v]);
        for (u32 f = 0; f < floats; ++f)
            out.push_back(float_at(key_values, f));
        key_values += 4 * floats;
    }
}

void AnimationCurvesResource::interpolate_keys(const i32* types, u32 count, f32 t0, const u8* a,
                                               f32 t1, const u8* b, f32 time, PodArray<f32>& out) {
    // For keys at 2 and 4 and time 2.5, s is 0.25, so floats 10 and 20 give 12.5.
    f32 s = (time - t0) / (t1 - t0);
    for (u32 v = 0; v < count; ++v) {
        u32 floats = curve_value_floats(types[v]);
        if (types[v] == curve_matrix4x4) {
            // The rotation and the translation in row 3 are blended separately, because mixing the
            // rotation's elements directly would not keep its axes at unit length.
            Matrix4x4 ma = matrix_at(a), mb = matrix_at(b);
            Quaternion q =
                blend_rotation(Quaternion::from_matrix(ma), Quaternion::from_matrix(mb), s);
            Matrix3x3 r = Matrix3x3::from_quaternion(q);
            Matrix4x4 m;
            for (u32 row = 0; row < 3; ++row) {
                for (u32 column = 0; column < 3; ++column)
                    m.m[row][column] = r.m[row][column];
                m.m[row][3] = 0.0f;
            }
            for (u32 column = 0; column < 3; ++column)
                m.m[3][column] = (1.0f - s) * ma.m[3][column] + s * mb.m[3][column];
            m.m[3][3] = 1.0f;
            for (u32 f = 0; f < 16; ++f)
                out.push_back(m.m[f / 4][f % 4]);
        } else if (types[v] == curve_quaternion) {
            Quaternion q = blend_rotation(quaternion_at(a), quaternion_at(b), s);
            for (f32 f : {q.x, q.y, q.z, q.w})
                out.push_back(f);
        } else {
            for (u32 f = 0; f < floats; ++f)
                out.push_back((1.0f - s) * float_at(a, f) + s * float_at(b, f));
        }
        a += 4 * floats;
        b += 4 * floats;
    }
}

void* load_animation_curves_resource(void*, const u64* name, InputArchive& archive,
                                     Allocator& allocator, RenderResourceContext*,
                                     const EntryProperties*) {
    return load_checked_block(name, archive, allocator, AnimationCurvesResource::check,
                              "Animation curves");
}

} // namespace korvalin

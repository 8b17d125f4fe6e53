// AnimationCurvesResource: a loaded "animation_curves" resource, read in place. Named curves hold
// named parameters, each a run of timed keys of typed values (floats, vectors, matrices,
// quaternions), which scripts sample between the two keys around a time.
//
// Layout (little-endian, packed): u32 tag, u32 entry count, then 32-byte entries {u32 curve id,
// u32 parameter id, u32 unused, u32 first key's byte offset from the resource's start, u32 key
// count, u32 key stride, u32 value count, one signed type byte per value padded to 4}; keys are
// an f32 time and the values' bytes, key-stride bytes apart, sorted by time.
//
// A view over bytes the resource manager keeps; any thread, nothing written. The load callback
// checks the bytes once so that every entry and every key lies inside them, with 1 to 4 values
// of known types and a stride that holds them; a refused resource is logged by name and left
// missing. Sampling allocates only through the arrays it is given.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

// Value types of a parameter.
enum CurveValueType : i32 {
    curve_float = 0,
    curve_vector2 = 1,
    curve_vector3 = 2,
    curve_vector4 = 3,
    curve_matrix4x4 = 4,
    curve_quaternion = 5,
};

// The floats a value of the type holds (1, 2, 3, 4, 16 or 4); 0 for a type outside 0 to 5.
u32 curve_value_floats(i32 type);

struct AnimationCurvesResource {
    u32 tag;
    u32 entry_count;

    // Null when size bytes at data are a whole resource; else what is wrong with them.
    static const char* check(const void* data, u64 size);

    // Clears both arrays; for the first entry of that curve and parameter, appends its value
    // types and the values at time as floats, in value order. Times outside the keys take the
    // first or last key; without interpolation, or between keys at one time, the key at or
    // before the time is copied.
    void sample(u32 curve, u32 parameter, f32 time, bool interpolate, PodArray<i32>& types,
                PodArray<f32>& values) const;

    // Appends the key's values as floats.
    static void copy_key(const i32* types, u32 count, const u8* key_values, PodArray<f32>& out);
    // Appends the values between the keys at t0 and t1 for time: components linearly, rotations
    // (of matrices, whose scale is dropped, and quaternions) sign-aligned and normalised.
    static void interpolate_keys(const i32* types, u32 count, f32 t0, const u8* a, f32 t1,
                                 const u8* b, f32 time, PodArray<f32>& out);
};

// The type's load callback: the bytes in a block of their own once check accepts them.
void* load_animation_curves_resource(void* user, const u64* name, InputArchive& archive,
                                     Allocator& allocator, RenderResourceContext* context,
                                     const EntryProperties* properties);

} // namespace korvalin

// Eight-lane forms of the run stages of field_run.cpp for VECTOR3 and QUATERNION fields, the
// fields that cost the most per object, and a four-object pack of short blocks. Their functions are
// built for AVX2 one by one (the rest of the program stays baseline x86-64) and called only where
// available() says the processor and the system keep its registers. Every lane does the IEEE
// operations of the four-lane forms in their order, so bits and values are the same as theirs and
// the scalar forms'.
//
// Pure functions over caller-owned memory; nothing fails. Outputs are written in whole groups of
// eight (a caller's arrays hold n rounded up to 8); inputs past the last object read the last.
#pragma once

#include "foundation/types.h"
#include "network/field_run_layout.h"

namespace korvalin {

struct FieldStep;

namespace wide_lanes {

// The kernels exist only in x86-64 builds; elsewhere available() is false and nothing calls them.
#if defined(__x86_64__)
constexpr bool built = true;
#else
constexpr bool built = false;
#endif

// AVX2, FMA and BMI2 instructions and the system's saving of their registers, looked up once.
bool available();

#if defined(__x86_64__)
// Joined steps of objects 0 .. n - 1 into out, as field_run.cpp's four-lane stages make them.
void vector3_group(const FieldStep& step, bool whole_load, const u8* const* storages, u32 n,
                   u64* out);
// As above; a set bit j of the result marks an object whose group held a NaN component and whose
// slot the caller fills with the scalar form.
u64 quaternion_group(const FieldStep& step, const u8* const* storages, u32 n, u64* out);

// The values of blocks (stride bytes apart, the field's joined bits bit bits into each) back into
// the storages of objects 0 .. n - 1, none past them.
void vector3_values(const FieldStep& step, bool whole_store, const u8* blocks, u32 stride, u32 bit,
                    u32 n, u8* const* storages);
void quaternion_values(const FieldStep& step, const u8* blocks, u32 stride, u32 bit, u32 n,
                       u8* const* storages);

// An INT (lowest: its lowest value as bits) or BOOL (lowest 0) field of objects 0 .. n - 1, its
// bits shift up in the 64 bits at first + j * stride, stored as 4 bytes at offset. One object at a
// time, with the single-instruction shifts that come with AVX2's generation.
void int_values(u32 offset, u32 lowest, const u8* first, u32 stride, u32 shift, u32 width, u32 n,
                u8* const* storages);

// A write's blocks of one or two words from the group's joined values (field f's at
// values[f * layout.group], their slots readable up to n rounded up to 4), stored in object order
// at stride layout.bytes with whole-word stores, four objects to a vector.
void pack_group(const RunLayout& layout, const u64* values, u32 n, u8* at);
#endif

} // namespace wide_lanes
} // namespace korvalin

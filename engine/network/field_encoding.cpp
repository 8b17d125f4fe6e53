#include "network/field_encoding.h"

#include "foundation/math/matrix.h"
#include "foundation/unaligned.h"
#include "network/bit_stream.h"
#include "network/field_interpolator.h"
#include "network/field_lanes.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 string_length_bits = 11;

const u8* bytes(const void* at) {
    return static_cast<const u8*>(at);
}

u8* bytes(void* at) {
    return static_cast<u8*>(at);
}

// A stored count can exceed max_size where storage came from outside (a default block): only the
// slots that exist are ever read or written.
u32 stored_count(const void* value, const NetworkFieldType& type) {
    u32 count = load_unaligned<u32>(value);
    return count < type.max_size() ? count : type.max_size();
}

void write_u64(u64 value, BitStream& stream) {
    u8 big_endian[8];
    for (u32 i = 0; i < 8; ++i)
        big_endian[i] = u8(value >> (56 - 8 * i));
    stream.flush();
    stream.write_bytes(big_endian, 8);
}

u64 read_u64(BitStream& stream) {
    u8 big_endian[8];
    stream.align();
    stream.read_bytes(big_endian, 8); // zeroed when fewer than 8 are left
    u64 value = 0;
    for (u8 byte : big_endian)
        value = value << 8 | byte;
    return value;
}

u32 read_array_count(const NetworkFieldType& type, BitStream& stream) {
    u32 bits = array_count_bits(type.max_size());
    u32 count = bits ? stream.read_bits(bits) : 0;
    if (count > type.max_size()) {
        stream.set_overflow();
        return 0;
    }
    return count;
}

void write_int(i32 value, const NetworkFieldType& type, BitStream& stream) {
    i64 lowest = type.int_min();
    i64 highest = lowest + i64((u64(1) << type.bits) - 1);
    i64 clamped = value < lowest ? lowest : value > highest ? highest : value;
    stream.write_bits(u32(clamped - lowest), type.bits);
}

i32 read_int(const NetworkFieldType& type, BitStream& stream) {
    return i32(u32(type.int_min()) + stream.read_bits(type.bits));
}

u64 read_mask(u32 count, BitStream& stream) {
    u64 mask = 0;
    if (count > 32) {
        mask = stream.read_bits(32);
        mask |= u64(stream.read_bits(count - 32)) << 32;
    } else if (count > 0) {
        mask = stream.read_bits(count);
    }
    return mask;
}

f32 length4(f32 x, f32 y, f32 z, f32 w) {
    return std::sqrt(x * x + y * y + z * z + w * w);
}

// The distance of two stored values of a kind without elements; ARRAY is handled by its callers.
f32 distance(const NetworkFieldType& type, const void* a, const void* b) {
    switch (type.kind) {
    case field_bool: return *bytes(a) == *bytes(b) ? 0.0f : FLT_MAX;
    case field_int: {
        i32 d = i32(u32(load_unaligned<i32>(b)) - u32(load_unaligned<i32>(a)));
        return d < 0 ? -f32(d) : f32(d);
    }
    case field_float: return std::fabs(load_unaligned<f32>(b) - load_unaligned<f32>(a));
    case field_vector3: {
        Vector3 u = load_unaligned<Vector3>(a), v = load_unaligned<Vector3>(b);
        f32 dx = v.x - u.x, dy = v.y - u.y, dz = v.z - u.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    case field_quaternion:
        return quaternion_distance(load_unaligned<Quaternion>(a), load_unaligned<Quaternion>(b));
    case field_resource_id:
    case field_uint64: {
        u64 u = load_unaligned<u64>(a), v = load_unaligned<u64>(b);
        return f32(u > v ? u - v : v - u);
    }
    default: return 0.0f;
    }
}

} // namespace

u32 array_count_bits(u32 max_size) {
    u32 bits = 0;
    for (; max_size; max_size >>= 1)
        ++bits;
    return bits;
}

void write_field_value(const void* stored, const NetworkConfig& config,
                       const NetworkFieldType& type, BitStream& stream) {
    switch (type.kind) {
    case field_bool: stream.write_bits(*bytes(stored) ? 1 : 0, 1); break;
    case field_int: write_int(load_unaligned<i32>(stored), type, stream); break;
    case field_float:
        stream.write_quantized_float(load_unaligned<f32>(stored), type.min(), type.max(),
                                     type.bits);
        break;
    case field_vector3:
        for (u32 i = 0; i < 3; ++i)
            stream.write_quantized_float(load_unaligned<f32>(bytes(stored) + 4 * i), type.min(),
                                         type.max(), type.bits);
        break;
    case field_quaternion:
        stream.write_quaternion(load_unaligned<Quaternion>(stored), type.bits);
        break;
    case field_resource_id:
    case field_uint64: write_u64(load_unaligned<u64>(stored), stream); break;
    case field_array: {
        u32 count = stored_count(stored, type);
        u32 bits = array_count_bits(type.max_size());
        if (bits)
            stream.write_bits(count, bits);
        const NetworkFieldType& element = config.types[type.element()];
        u32 size = config.value_size(element);
        for (u32 i = 0; i < count; ++i)
            write_field_value(bytes(stored) + 4 + i * size, config, element, stream);
        break;
    }
    default: break; // STRING has no storage to write from
    }
}

void read_field_value(void* stored, const NetworkConfig& config, const NetworkFieldType& type,
                      BitStream& stream) {
    switch (type.kind) {
    case field_bool: store_unaligned<u32>(stored, stream.read_bits(1)); break;
    case field_int: store_unaligned(stored, read_int(type, stream)); break;
    case field_float:
        store_unaligned(stored, stream.read_quantized_float(type.min(), type.max(), type.bits));
        break;
    case field_vector3:
        for (u32 i = 0; i < 3; ++i)
            store_unaligned(bytes(stored) + 4 * i,
                            stream.read_quantized_float(type.min(), type.max(), type.bits));
        break;
    case field_quaternion:
        store_unaligned(stored, stream.read_quaternion(type.bits));
        break;
    case field_resource_id:
    case field_uint64: store_unaligned(stored, read_u64(stream)); break;
    case field_array: {
        u32 count = read_array_count(type, stream);
        if (stream.overflowed())
            return;
        store_unaligned(stored, count);
        const NetworkFieldType& element = config.types[type.element()];
        u32 size = config.value_size(element);
        for (u32 i = 0; i < count; ++i)
            read_field_value(bytes(stored) + 4 + i * size, config, element, stream);
        break;
    }
    default: skip_field_value(config, type, stream); break; // a STRING is read past
    }
}

void read_object_field(u8* storage, const NetworkConfig& config, const GameObjectType& object,
                       u32 i, BitStream& stream) {
    // A STRING field has no storage and is never written in object messages.
    if (config.field_type(object, i).kind == field_string)
        return;
    read_field_value(storage + object.field_offset(i), config, config.field_type(object, i),
                     stream);
}

namespace {

// Three values of width bits joined for one put, or split from one take: widths up to 18 fit the
// 56 bits a run takes at once.
constexpr u32 most_joined_width = 18;

// The vector forms below hold a step in a signed 32-bit lane: widths beyond take the scalar form.
constexpr u32 most_lane_width = 30;

// Three values of width bits after a head of head_width bits, joined for one put where they fit.
u64 join_three(u64 head, u32 head_width, const u32 values[3], u32 width) {
    return head | u64(values[0]) << head_width | u64(values[1]) << (head_width + width) |
           u64(values[2]) << (head_width + 2 * width);
}

// The quantisation of an object's VECTOR3 and QUATERNION fields, four lanes at a time where the
// machine has them. Every lane does the IEEE operations of the scalar forms in namespace quantize
// in their order (no operation is reordered or fused), so the steps and values are the same bit
// for bit; the scalar forms remain for wide steps, for NaN quaternions and for other machines.
#if defined(__SSE2__)

using namespace lanes;

void lanes_to_steps(__m128i t, u32 out[3]) {
    out[0] = u32(_mm_cvtsi128_si32(t));
    out[1] = u32(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1)));
    out[2] = u32(_mm_cvtsi128_si32(_mm_shuffle_epi32(t, 2)));
}

__m128 steps_to_lanes(const u32 steps[3]) {
    return _mm_cvtepi32_ps(_mm_setr_epi32(i32(steps[0]), i32(steps[1]), i32(steps[2]), 0));
}

// The three values of width bits (at most most_joined_width) above the head of all as floats,
// one to a lane, shifted apart in the vector unit rather than one by one.
__m128 split_to_lanes(u64 all, u32 head_width, u32 width) {
    __m128i x = _mm_set_epi64x(0, i64(all));
    __m128i first = _mm_srl_epi64(x, _mm_cvtsi32_si128(i32(head_width)));
    __m128i second = _mm_srl_epi64(x, _mm_cvtsi32_si128(i32(head_width + width)));
    __m128i third = _mm_srl_epi64(x, _mm_cvtsi32_si128(i32(head_width + 2 * width)));
    __m128i lanes = _mm_unpacklo_epi64(_mm_unpacklo_epi32(first, second), third);
    // The mask in lanes 0 to 2; lane 3 holds the third value's high bits.
    __m128i mask = _mm_srli_si128(_mm_set1_epi32(i32((u32(1) << width) - 1)), 4);
    return _mm_cvtepi32_ps(_mm_and_si128(lanes, mask));
}

// Each lane the larger of its value in a and in b (SSE2 has no signed 32-bit maximum).
__m128i larger_lanes(__m128i a, __m128i b) {
    __m128i greater = _mm_cmpgt_epi32(b, a);
    return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
}

// Lane i of a mask from a comparison of i with largest.
__m128i lane_indices() {
    return _mm_setr_epi32(0, 1, 2, 3);
}

#endif

void vector3_steps(const u8* value, const FieldStep& step, u32 out[3]) {
#if defined(__SSE2__)
    if (step.bits <= most_lane_width) {
        // float_step: NaN and what lies below min to min (max_ps gives its second operand unless
        // the first is larger), then what lies above max to max.
        __m128 v = _mm_max_ps(load_three(value), _mm_set1_ps(step.min));
        v = _mm_min_ps(v, _mm_set1_ps(step.max));
        __m128 q = _mm_div_ps(_mm_sub_ps(v, _mm_set1_ps(step.min)), _mm_set1_ps(step.range));
        q = _mm_add_ps(_mm_mul_ps(q, _mm_set1_ps(step.steps)), _mm_set1_ps(0.5f));
        lanes_to_steps(step_lanes(q, step.bits), out);
        return;
    }
#endif
    for (u32 k = 0; k < 3; ++k)
        out[k] = quantize::float_step(load_unaligned<f32>(value + 4 * k), step.min, step.max,
                                      step.range, step.steps, step.bits);
}

// Takes a VECTOR3's steps from the run and stores its components.
void read_vector3(BitStream::ReadRun& run, const FieldStep& step, u8* value) {
#if defined(__SSE2__)
    if (step.bits <= most_joined_width) {
        __m128 v = split_to_lanes(run.take(3 * step.bits), 0, step.bits);
        v = _mm_div_ps(v, _mm_set1_ps(step.steps));
        store_three(value,
                    _mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(step.range)), _mm_set1_ps(step.min)));
        return;
    }
#endif
    u32 steps[3];
    // Value by value, the run stays in registers: a run passed to a call would live in memory.
    for (u32& s : steps)
        s = u32(run.take(step.bits));
    for (u32 k = 0; k < 3; ++k)
        store_unaligned(value + 4 * k,
                        quantize::float_value(steps[k], step.min, step.range, step.steps));
}

quantize::QuaternionSteps quaternion_steps(const u8* value, const FieldStep& step) {
    u32 width = step.bits;
#if defined(__SSE2__)
    __m128 q = _mm_loadu_ps(reinterpret_cast<const f32*>(value));
    if (width <= most_lane_width && _mm_movemask_ps(_mm_cmpunord_ps(q, q)) == 0) {
        using namespace quantize;
        // Without NaN the squares' bit patterns order as the squares do. The largest is the
        // first lane equal to the lanes' maximum (ties keep the earlier component), found without
        // a branch: which component is largest is random in play.
        __m128i squares = _mm_castps_si128(_mm_mul_ps(q, q));
        __m128i most = larger_lanes(squares, _mm_shuffle_epi32(squares, _MM_SHUFFLE(1, 0, 3, 2)));
        most = larger_lanes(most, _mm_shuffle_epi32(most, _MM_SHUFFLE(2, 3, 0, 1)));
        u32 largest = u32(std::countr_zero(
            u32(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(squares, most))))));
        // The others in order: lane k holds component k below the largest, else k + 1.
        __m128 above = _mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 2, 1));
        __m128 below =
            _mm_castsi128_ps(_mm_cmplt_epi32(lane_indices(), _mm_set1_epi32(i32(largest))));
        __m128 c = _mm_or_ps(_mm_and_ps(below, q), _mm_andnot_ps(below, above));
        u32 negate = u32(load_unaligned<f32>(value + 4 * largest) < 0.0f) << 31;
        c = _mm_xor_ps(c, _mm_castsi128_ps(_mm_set1_epi32(i32(negate))));
        c = _mm_min_ps(_mm_max_ps(c, _mm_set1_ps(-quaternion_bound)),
                       _mm_set1_ps(quaternion_bound));
        __m128 s =
            _mm_mul_ps(_mm_add_ps(c, _mm_set1_ps(quaternion_bound)), _mm_set1_ps(quaternion_scale));
        s = _mm_add_ps(_mm_mul_ps(s, _mm_set1_ps(step.steps)), _mm_set1_ps(0.5f));
        QuaternionSteps out;
        out.largest = largest;
        lanes_to_steps(step_lanes(s, width), out.steps);
        return out;
    }
#endif
    f32 components[4];
    std::memcpy(components, value, sizeof components);
    return quantize::quaternion_steps(components, width);
}

// Takes a QUATERNION's smallest three from the run and stores its components.
void read_quaternion(BitStream::ReadRun& run, const FieldStep& step, u8* value) {
    u32 width = step.bits;
#if defined(__SSE2__)
    if (width <= most_lane_width) {
        using namespace quantize;
        u32 largest;
        __m128 c;
        if (width <= most_joined_width) {
            u64 all = run.take(2 + 3 * width);
            largest = u32(all & 3);
            c = split_to_lanes(all, 2, width);
        } else {
            u32 steps[3];
            largest = u32(run.take(2));
            for (u32& s : steps)
                s = u32(run.take(width));
            c = steps_to_lanes(steps);
        }
        c = _mm_div_ps(c, _mm_set1_ps(step.steps));
        c = _mm_sub_ps(_mm_mul_ps(c, _mm_set1_ps(quaternion_span)), _mm_set1_ps(quaternion_bound));
        // The sum of squares in the scalar form's order, then the largest from unit length.
        __m128 squares = _mm_mul_ps(c, c);
        __m128 sum = _mm_add_ss(squares, _mm_shuffle_ps(squares, squares, 1));
        sum = _mm_add_ss(sum, _mm_movehl_ps(squares, squares));
        __m128 rest = _mm_sub_ss(_mm_set_ss(1.0f), sum);
        rest = _mm_min_ss(_mm_max_ss(rest, _mm_setzero_ps()), _mm_set_ss(1.0f));
        __m128 root = _mm_sqrt_ss(rest);
        root = _mm_shuffle_ps(root, root, 0);
        // Lane k: component k below the largest, the root at it, component k - 1 above it.
        __m128 up = _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 1, 0, 0));
        __m128i index = _mm_set1_epi32(i32(largest));
        __m128 below = _mm_castsi128_ps(_mm_cmplt_epi32(lane_indices(), index));
        __m128 at = _mm_castsi128_ps(_mm_cmpeq_epi32(lane_indices(), index));
        __m128 out =
            _mm_or_ps(_mm_and_ps(below, c),
                      _mm_andnot_ps(below, _mm_or_ps(_mm_and_ps(at, root), _mm_andnot_ps(at, up))));
        _mm_storeu_ps(reinterpret_cast<f32*>(value), out);
        return;
    }
#endif
    u32 steps[3];
    u32 largest = u32(run.take(2));
    for (u32& s : steps)
        s = u32(run.take(width));
    f32 components[4];
    quantize::quaternion_value(largest, steps, width, components);
    std::memcpy(value, components, sizeof components);
}

} // namespace

void write_object_fields(const NetworkConfig& config, const GameObjectType& object,
                         const u8* storage, BitStream& stream, u64 mask,
                         const FieldInterpolator* targets) {
    u64 sent = mask & object.sent_fields;
    u64 substituted = targets ? object.interpolated_fields : 0;
    auto value_of = [&](u32 i, const FieldStep& step) {
        return substituted >> i & 1 ? static_cast<const u8*>(targets->target_value(i))
                                    : storage + step.offset;
    };
    // The plan in locals: the run's stores may alias any memory, the plan's array included.
    const FieldStep* plan = object.plan.data();
    BitStream::WriteRun run;
    if (!object.packed || !stream.open_write_run(run, object.plan_bits)) {
        for (; sent; sent &= sent - 1) {
            u32 i = u32(std::countr_zero(sent));
            write_field_value(value_of(i, plan[i]), config, config.types[plan[i].type], stream);
        }
        stream.flush();
        return;
    }
    for (; sent; sent &= sent - 1) {
        u32 i = u32(std::countr_zero(sent));
        const FieldStep& step = plan[i];
        const u8* value = value_of(i, step);
        switch (step.kind) {
        case field_bool:
            run.put(*value ? 1 : 0, 1);
            break;
        case field_int: {
            i64 lowest = step.lowest;
            i64 highest = lowest + i64((u64(1) << step.bits) - 1);
            i64 v = load_unaligned<i32>(value);
            run.put(u64((v < lowest ? lowest : v > highest ? highest : v) - lowest), step.bits);
            break;
        }
        case field_float:
            run.put(quantize::float_step(load_unaligned<f32>(value), step.min, step.max, step.range,
                                         step.steps, step.bits),
                    step.bits);
            break;
        case field_vector3: {
            u32 steps[3];
            vector3_steps(value, step, steps);
            // The puts stay in this loop: a run passed to a call lives in memory, and each put
            // would wait on the last one's stores.
            if (step.bits <= most_joined_width) {
                run.put(join_three(0, 0, steps, step.bits), 3 * step.bits);
                break;
            }
            for (u32 k = 0; k < 3; ++k)
                run.put(steps[k], step.bits);
            break;
        }
        case field_quaternion: {
            quantize::QuaternionSteps q = quaternion_steps(value, step);
            if (step.bits <= most_joined_width) {
                run.put(join_three(q.largest, 2, q.steps, step.bits), 2 + 3 * step.bits);
                break;
            }
            run.put(q.largest, 2);
            for (u32 k = 0; k < 3; ++k)
                run.put(q.steps[k], step.bits);
            break;
        }
        default:
            break; // a packed plan sends nothing else
        }
    }
    stream.close_write_run(run);
}

void read_object_fields(const NetworkConfig& config, const GameObjectType& object, u8* storage,
                        BitStream& stream) {
    BitStream::ReadRun run;
    if (!object.packed || !stream.open_read_run(run, object.plan_bits)) {
        for (u32 i = 0; i < object.field_count(); ++i)
            read_object_field(storage, config, object, i, stream);
        stream.align();
        return;
    }
    // The plan in locals: the stores into storage may alias any memory, the plan's array
    // included.
    for (const FieldStep *step = object.plan.data(), *end = step + object.plan.size(); step != end;
         ++step) {
        u8* value = storage + step->offset;
        switch (step->kind) {
        case field_bool:
            store_unaligned<u32>(value, u32(run.take(1)));
            break;
        case field_int:
            store_unaligned(value, i32(u32(step->lowest) + u32(run.take(step->bits))));
            break;
        case field_float:
            store_unaligned(value, quantize::float_value(u32(run.take(step->bits)), step->min,
                                                         step->range, step->steps));
            break;
        case field_vector3:
            read_vector3(run, *step, value);
            break;
        case field_quaternion:
            read_quaternion(run, *step, value);
            break;
        default:
            break; // STRING
        }
    }
    stream.close_read_run(run);
}

void skip_field_value(const NetworkConfig& config, const NetworkFieldType& type,
                      BitStream& stream) {
    switch (type.kind) {
    case field_bool: stream.read_bits(1); break;
    case field_int:
    case field_float: stream.read_bits(type.bits); break;
    case field_vector3:
        for (u32 i = 0; i < 3; ++i)
            stream.read_bits(type.bits);
        break;
    case field_quaternion: stream.read_quaternion(type.bits); break;
    case field_string: {
        u32 length = stream.read_bits(string_length_bits);
        stream.align();
        stream.skip(length);
        break;
    }
    case field_resource_id:
    case field_uint64: read_u64(stream); break;
    case field_array: {
        u32 count = read_array_count(type, stream);
        const NetworkFieldType& element = config.types[type.element()];
        for (u32 i = 0; i < count && !stream.overflowed(); ++i)
            skip_field_value(config, element, stream);
        break;
    }
    default: break;
    }
}

void skip_object_fields(const NetworkConfig& config, const GameObjectType& object,
                        BitStream& stream) {
    for (u32 i = 0; i < object.field_count(); ++i) {
        if (config.field_type(object, i).kind != field_string)
            skip_field_value(config, config.field_type(object, i), stream);
    }
    stream.align();
}

void skip_field_update(const NetworkConfig& config, const GameObjectType& object,
                       BitStream& stream) {
    u64 mask = read_mask(object.field_count(), stream);
    for (u32 i = 0; i < object.field_count(); ++i) {
        if ((mask >> i & 1) && config.field_type(object, i).kind != field_string)
            skip_field_value(config, config.field_type(object, i), stream);
    }
    stream.align();
}

void skip_rpc_arguments(const NetworkConfig& config, const RpcMessageType& message,
                        BitStream& stream) {
    for (u32 type : message.arguments)
        skip_field_value(config, config.types[type], stream);
    stream.align();
}

bool skip_rpc_message(const NetworkConfig& config, BitStream& stream) {
    if (stream.bytes_left() == 0)
        return false;
    u32 index = stream.read_bits(8);
    if (index >= config.messages.size())
        return false;
    const RpcMessageType& message = config.messages[index];
    if (message.session_only)
        stream.read_bits(16);
    skip_rpc_arguments(config, message, stream);
    return true;
}

bool has_interpolated_fields(const NetworkConfig& config, const GameObjectType& object) {
    for (u32 i = 0; i < object.field_count(); ++i) {
        if (config.field_type(object, i).interpolated)
            return true;
    }
    return false;
}

f32 quaternion_distance(const Quaternion& a, const Quaternion& b) {
    f32 dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    if (dot > 0.0f)
        return length4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
    return length4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}

bool field_value_differs(const NetworkConfig& config, const NetworkFieldType& type,
                         const void* stored, const void* new_value) {
    if (type.kind == field_string)
        return false;
    if (type.kind != field_array)
        return distance(type, stored, new_value) > type.tolerance;
    u32 count = stored_count(stored, type);
    if (count != stored_count(new_value, type))
        return true;
    const NetworkFieldType& element = config.types[type.element()];
    u32 size = config.value_size(element);
    for (u32 i = 0; i < count; ++i) {
        if (field_value_differs(config, element, bytes(stored) + 4 + i * size,
                                bytes(new_value) + 4 + i * size))
            return true;
    }
    return false;
}

bool update_field_value(const NetworkConfig& config, const NetworkFieldType& type, void* stored,
                        const void* new_value) {
    if (type.kind != field_array) {
        if (!field_value_differs(config, type, stored, new_value))
            return false;
        std::memmove(stored, new_value, config.value_size(type));
        return true;
    }
    u32 count = stored_count(new_value, type);
    bool changed = stored_count(stored, type) != count;
    if (changed)
        store_unaligned(stored, count);
    const NetworkFieldType& element = config.types[type.element()];
    u32 size = config.value_size(element);
    for (u32 i = 0; i < count; ++i)
        changed |= update_field_value(config, element, bytes(stored) + 4 + i * size,
                                      bytes(new_value) + 4 + i * size);
    return changed;
}

} // namespace korvalin

/*
 * Moves an object's interpolated fields toward received targets over time rather than at once. The
 * constructor lays out one zeroed block holding, per taking-part field, a head (time and snap
 * flag) followed by the target value. set_target fills an entry and flags jumps that are too large
 * to glide; step then advances the caller's storage and lands each field exactly on its target
 * when due. Target times are kept relative to one epoch shared by all fields, so moving it means
 * rewriting every head.
 */
#include "network/field_interpolator.h"

#include "foundation/math/matrix.h"
#include "foundation/running_clock.h"
#include "foundation/unaligned.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// A target further than this from the epoch moves it there: an f32 of at most this many seconds
// is exact to a few microseconds.
constexpr f64 epoch_span = 64.0;

// A target's head and the value it carries; the kinds that do not take part carry none.
u32 target_size(u8 kind) {
    switch (kind) {
    case field_bool:
    case field_int:
    case field_float: return sizeof(InterpolationTarget) + 4;
    case field_vector3: return sizeof(InterpolationTarget) + 12;
    case field_quaternion: return sizeof(InterpolationTarget) + 16;
    default: return 0;
    }
}

f32 dot(const Quaternion& a, const Quaternion& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// The angle of the rotation from a to b: 2 acos |w| of a^-1 b, whose w is their dot product over
// their lengths. A zero quaternion is no rotation at all: it counts as the largest jump.
f32 rotation_angle(const Quaternion& a, const Quaternion& b) {
    f32 lengths = std::sqrt(dot(a, a) * dot(b, b));
    if (!(lengths > 0.0f))
        return 3.14159265f;
    f32 w = std::fabs(dot(a, b) / lengths);
    return 2.0f * std::acos(w < 1.0f ? w : 1.0f);
}

// Compared with the type's snap threshold, so its unit follows the kind: a changed BOOL counts 1,
// a quaternion its angle in radians. INT converts before subtracting, so distant values cannot
// overflow. The default case only ever sees QUATERNION, because target() turns away kinds without
// a target size.
f32 jump(u8 kind, const void* from, const void* to) {
    switch (kind) {
    case field_bool: return load_unaligned<u8>(from) == load_unaligned<u8>(to) ? 0.0f : 1.0f;
    case field_int: return std::fabs(f32(load_unaligned<i32>(from)) - f32(load_unaligned<i32>(to)));
    case field_float: return std::fabs(load_unaligned<f32>(from) - load_unaligned<f32>(to));
    case field_vector3: {
        Vector3 a = load_unaligned<Vector3>(from), b = load_unaligned<Vector3>(to);
        f32 dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    default:
        return rotation_angle(load_unaligned<Quaternion>(from), load_unaligned<Quaternion>(to));
    }
}

Quaternion blend(const Quaternion& x, const Quaternion& target, f32 w) {
    Quaternion r;
    if (dot(x, target) >= 0.0f)
        r = {x.x + (target.x - x.x) * w, x.y + (target.y - x.y) * w, x.z + (target.z - x.z) * w,
             x.w + (target.w - x.w) * w};
    else // from -x, the same rotation, so the blend takes the short way
        r = {target.x * w - (1 - w) * x.x, target.y * w - (1 - w) * x.y,
             target.z * w - (1 - w) * x.z, target.w * w - (1 - w) * x.w};
    f32 length = std::sqrt(dot(r, r));
    // Written as a negated comparison so that a NaN length also ends in the identity instead of
    // being divided through.
    if (!(length >= 0.00001f))
        return {0, 0, 0, 1};
    return {r.x / length, r.y / length, r.z / length, r.w / length};
}

} // namespace

FieldInterpolator::FieldInterpolator(const NetworkConfig& config, const GameObjectType& object,
                                     Allocator& allocator)
    : config_(config), object_(object), allocator_(allocator), fields_(allocator) {
    // An empty fields_ is the failure state: target() then returns null for every index,
    // set_target does nothing and step reports arrival.
    if (!fields_.resize(object.field_count())) {
        fields_.clear();
        return;
    }
    u32 offset = 0;
    for (u32 i = 0; i < object.field_count(); ++i) {
        const NetworkFieldType& type = config.field_type(object, i);
        fields_[i] = {};
        if (!type.interpolated)
            continue;
        // An interpolated kind of size 0 gets the same offset as the next field; target() refuses
        // it by its size, so the two never share an entry.
        fields_[i] = {1, offset, type.snap_threshold};
        offset += target_size(type.kind);
    }
    if (offset > 0) {
        targets_ = static_cast<u8*>(allocator.allocate(offset, 4).pointer);
        if (!targets_) {
            fields_.clear();
            return;
        }
        std::memset(targets_, 0, offset);
    }
    block_size_ = offset;
}

FieldInterpolator::~FieldInterpolator() {
    if (targets_)
        allocator_.deallocate(targets_);
}

InterpolationTarget* FieldInterpolator::target(u32 i) const {
    if (i >= fields_.size() || !fields_[i].interpolated ||
        target_size(config_.field_type(object_, i).kind) == 0)
        return nullptr;
    return reinterpret_cast<InterpolationTarget*>(targets_ + fields_[i].target_offset);
}

// The value starts right after the head, hence head + 1; null for a field that takes no part.
const void* FieldInterpolator::target_value(u32 i) const {
    InterpolationTarget* head = target(i);
    return head ? head + 1 : nullptr;
}

void FieldInterpolator::move_epoch(f64 epoch) {
    for (u32 i = 0; i < fields_.size(); ++i) {
        if (InterpolationTarget* head = target(i))
            head->time = relative_to(epoch_ + f64(head->time), epoch);
    }
    // Set only after the loop, which needs the old epoch to rebuild each absolute time.
    epoch_ = epoch;
}

void FieldInterpolator::set_target(u32 i, f64 time, const void* value) {
    InterpolationTarget* head = target(i);
    if (!head)
        return;
    // With the epoch at 0, a target at 70 moves it to 70; another field's target due at 69.5 is
    // then held as -0.5.
    if (time - epoch_ > epoch_span || epoch_ - time > epoch_span)
        move_epoch(time);
    const NetworkFieldType& type = config_.field_type(object_, i);
    void* current = head + 1;
    // Measured from the previous target, not from the stored value, so it must come before the
    // copy below. The flag stays set until step consumes it, even if a later target is close.
    if (jump(type.kind, current, value) > fields_[i].snap_threshold)
        head->snap = 1;
    head->time = relative_to(time, epoch_);
    std::memcpy(current, value, target_size(type.kind) - sizeof(InterpolationTarget));
}

bool FieldInterpolator::step(u8* storage, f64 now, f32 dt) {
    bool arrived = true;
    for (u32 i = 0; i < fields_.size(); ++i) {
        InterpolationTarget* head = target(i);
        if (!head)
            continue;
        const NetworkFieldType& type = config_.field_type(object_, i);
        u8* x = storage + object_.field_offset(i);
        const void* goal = head + 1;
        f64 due = epoch_ + f64(head->time);
        // Copying the goal leaves no rounding residue. A due field is copied again on each call,
        // overwriting whatever else was put in storage.
        if (now >= due || head->snap) {
            std::memcpy(x, goal, target_size(type.kind) - sizeof(InterpolationTarget));
            head->snap = 0;
            continue;
        }
        arrived = false;
        // Storage still holds the value of dt ago, so the share is dt over the time that was left
        // then, giving constant speed. From 0 to 9 due at 0.3 with dt 0.1: w is 1/3 at 0.1 (3),
        // 1/2 at 0.2 (6), and the copy above gives 9.
        f32 w = dt / (f32(due - now) + dt);
        switch (type.kind) {
        case field_float:
        case field_vector3:
            for (u32 c = 0; c < (type.kind == field_float ? 1u : 3u); ++c) {
                f32 from = load_unaligned<f32>(x + 4 * c);
                f32 to = load_unaligned<f32>(static_cast<const u8*>(goal) + 4 * c);
                store_unaligned(x + 4 * c, (1 - w) * from + w * to);
            }
            break;
        case field_quaternion:
            store_unaligned(
                x, blend(load_unaligned<Quaternion>(x), load_unaligned<Quaternion>(goal), w));
            break;
        default: break; // BOOL and INT wait for the target time
        }
    }
    return arrived;
}

} // namespace korvalin

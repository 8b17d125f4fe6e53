// FieldInterpolator: for one replicated object on a receiving peer, the targets its interpolated
// fields move toward. Each received value of such a field becomes a target with an arrival time;
// every frame step moves the stored field a share of the way (the share that makes it arrive at
// the target time with frames of equal length), or sets it at once when the time has come or the
// value jumped further than the type's snap threshold. Only BOOL, INT, FLOAT, VECTOR3 and
// QUATERNION fields take part; BOOL and INT never blend, they change at the target time. Times
// are the session's (f64 seconds); a target keeps its time as f32 seconds from an epoch of the
// interpolator that follows the targets, so it stays exact however long the session has run.
//
// Ownership: the interpolator keeps the configuration and object type by pointer (they outlive it:
// the configuration's package stays loaded while a session uses it) and owns its target block and
// field entries, from the allocator it was made with. Threads: the main thread. Failure: a
// construction that gets no memory leaves valid() false and steps nothing; the rest cannot fail.
#pragma once

#include "foundation/containers/array.h"
#include "network/network_config.h"

namespace korvalin {

struct InterpolatedField {
    u8 interpolated;
    u32 target_offset; // of its InterpolationTarget in the target block
    f32 snap_threshold;
};

// The head of a target; the value follows in the storage layout of its kind.
struct InterpolationTarget {
    u32 snap; // set by a jump beyond the threshold, cleared by the next step
    f32 time; // seconds from the interpolator's epoch
};

class FieldInterpolator {
public:
    FieldInterpolator(const NetworkConfig& config, const GameObjectType& object,
                      Allocator& allocator);
    ~FieldInterpolator();
    FieldInterpolator(const FieldInterpolator&) = delete;
    FieldInterpolator& operator=(const FieldInterpolator&) = delete;

    bool valid() const { return fields_.size() == object_.field_count(); }

    // Records a received value of field i (in its storage layout) to arrive at time.
    void set_target(u32 i, f64 time, const void* value);
    // Moves every interpolated field of storage toward its target; true when all of them arrived
    // in this call.
    bool step(u8* storage, f64 now, f32 dt);
    // The target value of field i for kinds BOOL to QUATERNION of an interpolated field; null
    // otherwise.
    const void* target_value(u32 i) const;

    // Bytes of the target block (for tests of its layout).
    u32 target_block_size() const { return block_size_; }

private:
    InterpolationTarget* target(u32 i) const;
    // Every target's time from now on counts from epoch.
    void move_epoch(f64 epoch);

    const NetworkConfig& config_;
    const GameObjectType& object_;
    Allocator& allocator_;
    u8* targets_ = nullptr;
    u32 block_size_ = 0;
    f64 epoch_ = 0;
    PodArray<InterpolatedField> fields_;
};

} // namespace korvalin

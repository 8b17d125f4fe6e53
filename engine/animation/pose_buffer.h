// PoseBuffer: a pose of n bones, a rotation and a position each, in two 16-byte aligned arrays
// from the pose's allocator. PoseView: a borrowed view of such arrays, for pose operations that
// read or write a pose without owning it.
//
// A pose owns its arrays; a view owns nothing and lives no longer than what it views. No lock:
// one thread at a time (a player job writes the poses of its own evaluations only). Failure: a
// pose whose arrays cannot be allocated holds no bones (count and capacity 0), and a copy that
// cannot grow returns false and leaves the pose as it was.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class Allocator;

struct PoseView {
    u32 bone_count;
    Quaternion* rotations;
    Vector3* positions;
};

class PoseBuffer {
public:
    // Identity rotations and zero positions.
    PoseBuffer(Allocator& allocator, u32 bone_count);
    ~PoseBuffer();
    PoseBuffer(const PoseBuffer&) = delete;
    PoseBuffer& operator=(const PoseBuffer&) = delete;

    // Takes other's count, rotations and positions; reallocates only when the capacity is below
    // other's count, and then to exactly that count.
    bool copy_from(const PoseBuffer& other);

    PoseView view() const { return {count, rotations, positions}; }

    Allocator* allocator;
    u32 count = 0;
    u32 capacity = 0;
    Quaternion* rotations = nullptr;
    Vector3* positions = nullptr;
};

} // namespace korvalin

/*
 * Allocates, fills, copies and frees the two parallel arrays of a pose. Both arrays are obtained
 * before either is put to use, so a pose never has rotations without positions. Count is how many
 * bones are in use and capacity how many the arrays can hold; copying a smaller pose lowers the
 * first and keeps the second.
 */
#include "animation/pose_buffer.h"

#include "foundation/memory/allocator.h"

#include <cstring>

namespace korvalin {

namespace {

// The positions' block is rounded up to whole 16-byte lines, so that vector code may read the
// last one in full.
u64 position_bytes(u32 n) {
    // Three bones take 36 bytes; 36 + 15 = 51, and clearing the low four bits gives 48.
    return (u64(n) * sizeof(Vector3) + 15) & ~u64(15);
}

} // namespace

PoseBuffer::PoseBuffer(Allocator& allocator, u32 bone_count) : allocator(&allocator) {
    if (bone_count == 0)
        return;
    rotations = static_cast<Quaternion*>(
        allocator.allocate(u64(bone_count) * sizeof(Quaternion), 16).pointer);
    positions = static_cast<Vector3*>(allocator.allocate(position_bytes(bone_count), 16).pointer);
    if (!rotations || !positions) {
        allocator.deallocate(rotations);
        allocator.deallocate(positions);
        rotations = nullptr;
        positions = nullptr;
        return;
    }
    count = capacity = bone_count;
    for (u32 i = 0; i < bone_count; ++i) {
        rotations[i] = {0.0f, 0.0f, 0.0f, 1.0f};
        positions[i] = {0.0f, 0.0f, 0.0f};
    }
}

PoseBuffer::~PoseBuffer() {
    allocator->deallocate(rotations);
    allocator->deallocate(positions);
}

bool PoseBuffer::copy_from(const PoseBuffer& other) {
    if (capacity < other.count) {
        auto* new_rotations = static_cast<Quaternion*>(
            allocator->allocate(u64(other.count) * sizeof(Quaternion), 16).pointer);
        auto* new_positions =
            static_cast<Vector3*>(allocator->allocate(position_bytes(other.count), 16).pointer);
        // The old arrays are still untouched here, so a failure needs to free only the new pair.
        if (!new_rotations || !new_positions) {
            allocator->deallocate(new_rotations);
            allocator->deallocate(new_positions);
            return false;
        }
        allocator->deallocate(rotations);
        allocator->deallocate(positions);
        rotations = new_rotations;
        positions = new_positions;
        capacity = other.count;
    }
    count = other.count;
    // An empty pose may have null arrays, which must not reach memcpy even for zero bytes.
    if (count != 0) {
        std::memcpy(rotations, other.rotations, u64(count) * sizeof(Quaternion));
        std::memcpy(positions, other.positions, u64(count) * sizeof(Vector3));
    }
    return true;
}

} // namespace korvalin

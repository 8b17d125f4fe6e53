// ScatterBlock: the reader of a level's scatter block, which holds the level's brushes and their
// instances. Little-endian:
//   u32 brush count N
//   N brush records of 48 bytes from offset 4: BrushSettings (40 bytes), u32 instance count,
//     u32 offset of the brush's instance array from the start of the block
//   instance records of 32 bytes: Vector3 position (level space), u32 id, Quaternion rotation
//
// The block's size is known only from its own counts, so open checks all of them against the
// bytes the level has from the block's start to its end before anything is read: the brush table
// and every instance array must lie inside. Records are copied out, so the block need not be
// aligned. Whether a brush's settings are usable is make_brush's to say.
//
// Pure reading: any thread; the bytes must outlive the reader. Failure: open names what does not
// hold together, and nothing may be read then.
#pragma once

#include "foundation/math/matrix.h"
#include "render_objects/scatter_system.h"

namespace korvalin {

struct ScatterBlockInstance {
    Vector3 position;
    u32 id;
    Quaternion rotation;
};

struct ScatterBlockBrush {
    BrushSettings settings;
    u32 instance_count;
    const u8* instances;

    ScatterBlockInstance instance(u32 i) const;
};

class ScatterBlock {
public:
    static constexpr u32 brush_record_size = 48;
    static constexpr u32 instance_record_size = 32;

    // Null when the block holds together, else why not.
    const char* open(const u8* block, u64 size);
    u32 brush_count() const { return brush_count_; }
    ScatterBlockBrush brush(u32 i) const;

private:
    const u8* block_ = nullptr;
    u32 brush_count_ = 0;
};

} // namespace korvalin

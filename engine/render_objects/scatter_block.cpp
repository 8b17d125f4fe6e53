/*
 * Checks a level's scatter block once in open, then hands out copies of its brush and instance
 * records by offset. open must have returned null before brush is called, since neither brush nor
 * instance checks its index.
 */
#include "render_objects/scatter_block.h"

#include <cstring>

namespace korvalin {

namespace {

u32 word_at(const u8* at) {
    u32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

const char* ScatterBlock::open(const u8* block, u64 size) {
    block_ = nullptr;
    brush_count_ = 0;
    if (!block || size < 4)
        return "it is shorter than its brush count";
    u32 count = word_at(block);
    // size is at least 4 here and the product is 64-bit, so neither side can wrap.
    if (u64(count) * brush_record_size > size - 4)
        return "its brush table runs past the level's end";
    for (u32 i = 0; i < count; ++i) {
        const u8* record = block + 4 + u64(i) * brush_record_size;
        u64 instances = word_at(record + 40);
        u64 offset = word_at(record + 44);
        // offset is tested first, so size - offset cannot wrap below zero.
        if (offset > size || instances * instance_record_size > size - offset)
            return "an instance array runs past the level's end";
    }
    // Set only after all the checks, so a refused block leaves a count of 0.
    block_ = block;
    brush_count_ = count;
    return nullptr;
}

ScatterBlockBrush ScatterBlock::brush(u32 i) const {
    const u8* record = block_ + 4 + u64(i) * brush_record_size;
    ScatterBlockBrush brush;
    std::memcpy(&brush.settings, record, sizeof brush.settings);
    brush.instance_count = word_at(record + 40);
    brush.instances = block_ + word_at(record + 44);
    return brush;
}

ScatterBlockInstance ScatterBlockBrush::instance(u32 i) const {
    static_assert(sizeof(ScatterBlockInstance) == 32);
    ScatterBlockInstance record;
    std::memcpy(&record, instances + u64(i) * ScatterBlock::instance_record_size, sizeof record);
    return record;
}

} // namespace korvalin

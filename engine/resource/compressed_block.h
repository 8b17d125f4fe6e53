// Compressed blocks: the 64 KB pieces of the compressed block stream, each deflated with zlib on
// its own, and the slot stores that hold them while the stream writer (BlockDeflater, one slot)
// and reader (BlockInflater, two slots) work on them.
//
// A store owns its slots, taken from the allocator it was given. The deflater's zlib working
// memory comes from that allocator too and lives only for one block. The inflater keeps one
// libdeflate decompressor (a few KB from the C heap, where that library takes its memory) for
// its life: the blocks are whole zlib streams of known bounds, which it decodes in one call
// without the per-block set-up of a streaming inflate.
// One thread at a time per store. Failure: a store whose slots could not be allocated is not
// valid() and must not be used. Compressing never fails: a block that zlib cannot shrink, or
// cannot deflate at all (no memory), is stored raw. Inflating reports a damaged block by its
// result and leaves the slot failed; what follows is the caller's decision.
#pragma once

#include "foundation/memory/allocator.h"

struct libdeflate_decompressor;

namespace korvalin {

// Uncompressed bytes of every block; a block stored with exactly this size is stored raw.
constexpr u32 compressed_block_size = 0x10000;

enum class BlockState : u8 { free, done, failed };

// zlib's allocation hooks: opaque is the Allocator* the memory comes from.
void* zlib_allocate(void* opaque, unsigned items, unsigned size);
void zlib_free(void* opaque, void* pointer);

// The slots both stores keep: per slot a 64 KB input block, a 64 KB output block and a record.
class BlockSlots {
public:
    BlockSlots(Allocator& allocator, u32 slot_count);
    ~BlockSlots();
    BlockSlots(const BlockSlots&) = delete;
    BlockSlots& operator=(const BlockSlots&) = delete;

    bool valid() const { return slots_ != nullptr; }
    u8* input(u32 slot) { return slots_ + u64(slot) * compressed_block_size; }
    const u8* output(u32 slot) const {
        return slots_ + u64(slot_count_ + slot) * compressed_block_size;
    }
    BlockState state(u32 slot) const { return records_[slot].state; }
    void clear(u32 slot) { records_[slot] = {BlockState::free, 0}; }

protected:
    struct Record {
        BlockState state;
        u32 size; // the stored size of a compressed block
    };

    u8* output_block(u32 slot) { return slots_ + u64(slot_count_ + slot) * compressed_block_size; }

    Allocator& allocator_;
    u32 slot_count_;
    u8* slots_ = nullptr; // every input block, then every output block
    Record* records_ = nullptr;
};

class BlockDeflater : public BlockSlots {
public:
    explicit BlockDeflater(Allocator& allocator, u32 slot_count = 1)
        : BlockSlots(allocator, slot_count) {}

    u32 compressed_size(u32 slot) const { return records_[slot].size; }
    // Deflates the slot's full input block into its output: done, with the stored size.
    void compress(u32 slot);
};

class BlockInflater : public BlockSlots {
public:
    explicit BlockInflater(Allocator& allocator, u32 slot_count = 2);
    ~BlockInflater();

    bool valid() const { return BlockSlots::valid() && decompressor_ != nullptr; }

    // Decodes the stored_size bytes at the slot's input into its output. The block must carry at
    // least needed bytes (every block but the last of a stream carries all 65536). Returns 0 and
    // leaves the slot done, or leaves it failed and returns the zlib result that tells why:
    // Z_DATA_ERROR also for a stored size outside 1..65536 and for a block that decodes short.
    i32 decompress(u32 slot, u32 stored_size, u32 needed);

private:
    libdeflate_decompressor* decompressor_;
};

} // namespace korvalin

#include "resource/compressed_block.h"

#include <cstring>
#include <libdeflate.h>
#include <zlib.h>

namespace korvalin {

namespace {

// zlib keeps pointers and 64-bit fields in the blocks it asks for.
constexpr u32 zlib_alignment = 16;

z_stream zlib_stream(Allocator& allocator) {
    z_stream stream{};
    stream.zalloc = zlib_allocate;
    stream.zfree = zlib_free;
    stream.opaque = &allocator;
    return stream;
}

} // namespace

void* zlib_allocate(void* opaque, unsigned items, unsigned size) {
    return static_cast<Allocator*>(opaque)->allocate(u64(items) * size, zlib_alignment).pointer;
}

void zlib_free(void* opaque, void* pointer) {
    static_cast<Allocator*>(opaque)->deallocate(pointer);
}

BlockSlots::BlockSlots(Allocator& allocator, u32 slot_count)
    : allocator_(allocator), slot_count_(slot_count) {
    slots_ = static_cast<u8*>(
        allocator.allocate(u64(slot_count) * 2 * compressed_block_size, zlib_alignment).pointer);
    records_ = static_cast<Record*>(allocator.allocate(sizeof(Record) * slot_count, 4).pointer);
    if (!slots_ || !records_) {
        allocator.deallocate(slots_);
        allocator.deallocate(records_);
        slots_ = nullptr;
        records_ = nullptr;
        return;
    }
    for (u32 i = 0; i < slot_count; ++i)
        clear(i);
}

BlockSlots::~BlockSlots() {
    allocator_.deallocate(slots_);
    allocator_.deallocate(records_);
}

void BlockDeflater::compress(u32 slot) {
    u8* in = input(slot);
    u8* out = output_block(slot);
    z_stream stream = zlib_stream(allocator_);
    u32 size = compressed_block_size;
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK) {
        stream.next_in = in;
        stream.avail_in = compressed_block_size;
        stream.next_out = out;
        stream.avail_out = compressed_block_size;
        // Z_OK here means the output filled up first: the block does not shrink.
        if (deflate(&stream, Z_FINISH) == Z_STREAM_END)
            size = u32(stream.total_out);
        deflateEnd(&stream);
    }
    // A compressed size of 65536 would read as a raw block, so such a block is stored raw too.
    if (size == compressed_block_size)
        std::memcpy(out, in, compressed_block_size);
    records_[slot] = {BlockState::done, size};
}

BlockInflater::BlockInflater(Allocator& allocator, u32 slot_count)
    : BlockSlots(allocator, slot_count), decompressor_(libdeflate_alloc_decompressor()) {}

BlockInflater::~BlockInflater() {
    libdeflate_free_decompressor(decompressor_);
}

i32 BlockInflater::decompress(u32 slot, u32 stored_size, u32 needed) {
    u8* out = output_block(slot);
    records_[slot].state = BlockState::failed;
    if (stored_size == 0 || stored_size > compressed_block_size)
        return Z_DATA_ERROR;
    if (stored_size == compressed_block_size) {
        std::memcpy(out, input(slot), compressed_block_size);
        records_[slot].state = BlockState::done;
        return Z_OK;
    }
    size_t produced = 0;
    libdeflate_result result = libdeflate_zlib_decompress(decompressor_, input(slot), stored_size,
                                                          out, compressed_block_size, &produced);
    // The results keep zlib's codes, which the stream reports: a block that would decode past
    // 64 KB is a full output buffer to zlib, anything else a damaged stream.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
        return Z_BUF_ERROR;
    if (result != LIBDEFLATE_SUCCESS || produced < needed)
        return Z_DATA_ERROR;
    // A short last block leaves no bytes of an earlier block behind.
    std::memset(out + produced, 0, compressed_block_size - produced);
    records_[slot].state = BlockState::done;
    return Z_OK;
}

} // namespace korvalin

/*
 * Collects written bytes into 64 KB blocks and writes them compressed behind a total that is known
 * only at the end. flush moves the write buffer into the deflater's input and compresses a block
 * as soon as it is full; the result waits in the output slot until emit_block writes it, when more
 * data comes or in the destructor.
 */
#include "resource/compressed_output_stream.h"

#include <cstring>

namespace korvalin {

namespace {

// The stream's start within its target: the total comes first, then the blocks.
constexpr u64 header_size = 8;

} // namespace

CompressedOutputStream::CompressedOutputStream(OutputArchive* target, Allocator& allocator)
    : target_(target), allocator_(allocator), start_offset_(0), deflater_(allocator) {
    if (target_->stream)
        start_offset_ = target_->stream->tell();
    target_->write_value<u64>(0);
    position = header_size;
    start = cursor = static_cast<u8*>(allocator.allocate(buffer_size, 4).pointer);
    if (!start || !deflater_.valid()) {
        error = true;
        if (target_->stream)
            target_->stream->error = true;
        return;
    }
    // Set last, so a nonzero capacity tells the destructor that the buffers exist and there is a
    // stream to finish.
    capacity = buffer_size;
}

CompressedOutputStream::~CompressedOutputStream() {
    if (capacity != 0) {
        flush();
        // A full block may still wait in the output slot, which compressing the last one would
        // overwrite.
        emit_block();
        if (block_fill_ > 0) {
            // After 100000 bytes the last block holds 34464 and gets 31072 zeros; total_ stays
            // 100000, so a reader drops them.
            std::memset(deflater_.input(0) + block_fill_, 0, compressed_block_size - block_fill_);
            deflater_.compress(0);
            block_fill_ = 0;
            emit_block();
        }
        if (target_->stream) {
            OutputStream& stream = *target_->stream;
            u64 end = stream.tell();
            stream.seek(start_offset_);
            target_->write_value<u64>(total_);
            stream.seek(end);
        }
    }
    allocator_.deallocate(start);
}

void CompressedOutputStream::emit_block() {
    if (deflater_.state(0) != BlockState::done)
        return;
    u32 stored_size = deflater_.compressed_size(0);
    target_->write_value<u32>(stored_size);
    target_->write(deflater_.output(0), stored_size);
    deflater_.clear(0);
}

u64 CompressedOutputStream::flush() {
    const u8* from = start;
    u32 left = u32(cursor - start);
    while (left > 0) {
        emit_block();
        u32 part = compressed_block_size - block_fill_;
        if (part > left)
            part = left;
        std::memcpy(deflater_.input(0) + block_fill_, from, part);
        block_fill_ += part;
        total_ += part;
        from += part;
        left -= part;
        if (block_fill_ == compressed_block_size) {
            deflater_.compress(0);
            block_fill_ = 0;
        }
    }
    position += u64(cursor - start);
    cursor = start;
    return position;
}

} // namespace korvalin

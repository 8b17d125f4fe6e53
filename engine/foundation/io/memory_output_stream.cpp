/*
 * Collects written bytes in a staging buffer and, on each flush, turns them into one chunk
 * inserted at current_. A seek flushes first, then split_at cuts the chunk holding the target
 * offset, so that current_ falls on a chunk boundary. write_chunk relies on that boundary when it
 * removes the bytes being replaced. length and copy_to flush too, so they see everything buffered
 * so far.
 */
#include "foundation/io/memory_output_stream.h"

namespace korvalin {

MemoryOutputStream::MemoryOutputStream(Allocator& allocator)
    : allocator_(&allocator), chunks_(allocator) {
    start = cursor = static_cast<u8*>(allocator.allocate(buffer_size, 4).pointer);
    // Capacity 0 makes write drop its bytes and set error instead of copying through a null
    // cursor.
    capacity = start ? buffer_size : 0;
    error = !start;
}

MemoryOutputStream::~MemoryOutputStream() {
    allocator_->deallocate(start);
}

u64 MemoryOutputStream::flush() {
    u32 n = u32(cursor - start);
    write_chunk(start, n);
    position += n;
    cursor = start;
    return position;
}

void MemoryOutputStream::write_chunk(const u8* data, u32 n) {
    if (n == 0)
        return;
    // Repositioned inside the content: the new bytes replace the n that follow.
    u32 replace = n;
    // With chunks of 4 and 6 bytes from current_ on and n = 7, the first is erased and the second
    // loses its first 3 bytes.
    while (replace > 0 && current_ < chunks_.size()) {
        PodArray<u8>& chunk = chunks_[current_];
        if (chunk.size() <= replace) {
            replace -= chunk.size();
            chunks_.erase(&chunk);
        } else {
            std::memmove(chunk.data(), chunk.data() + replace, chunk.size() - replace);
            chunk.resize(chunk.size() - replace);
            replace = 0;
        }
    }
    PodArray<u8>* chunk = chunks_.insert(chunks_.begin() + current_);
    if (!chunk || !chunk->resize(n)) {
        if (chunk)
            chunks_.erase(chunk);
        error = true;
        return;
    }
    std::memcpy(chunk->data(), data, n);
    // Steps past the new chunk, so that the next flush lands behind it.
    ++current_;
}

void MemoryOutputStream::split_at(u64 offset) {
    current_ = 0;
    u64 chunk_start = 0;
    // Chunks of 10 and 5 bytes with offset 12: the loop stops at the second with chunk_start 10,
    // and the cut leaves 2 bytes before current_ and 3 after.
    while (current_ < chunks_.size() && offset >= chunk_start + chunks_[current_].size()) {
        chunk_start += chunks_[current_].size();
        ++current_;
    }
    if (current_ == chunks_.size() || offset == chunk_start)
        return;
    u32 split = u32(offset - chunk_start);
    u32 tail = chunks_[current_].size() - split;
    PodArray<u8>* second = chunks_.insert(chunks_.begin() + current_ + 1);
    if (!second || !second->resize(tail)) {
        // Without the split the next bytes cannot go in place: write them at the end instead.
        if (second)
            chunks_.erase(second);
        current_ = chunks_.size();
        error = true;
        return;
    }
    PodArray<u8>& first = chunks_[current_];
    std::memcpy(second->data(), first.data() + split, tail);
    first.resize(split);
    ++current_;
}

void MemoryOutputStream::seek(u64 offset) {
    flush();
    split_at(offset);
    position = offset;
    cursor = start;
}

u64 MemoryOutputStream::length() {
    flush();
    u64 total = 0;
    for (const PodArray<u8>& chunk : chunks_)
        total += chunk.size();
    return total;
}

void MemoryOutputStream::copy_to(void* destination) {
    flush();
    u8* at = static_cast<u8*>(destination);
    for (const PodArray<u8>& chunk : chunks_) {
        if (chunk.size() != 0)
            std::memcpy(at, chunk.data(), chunk.size());
        at += chunk.size();
    }
}

} // namespace korvalin

#include "foundation/memory/static_allocator.h"

#include "foundation/containers/array.h"
#include "foundation/memory/optional_lock.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u64 link_size = 8;   // a chunk's first bytes: the next chunk
constexpr u64 header_size = 8; // before every block: its requested size

// Bytes to add to address so that address + header_size is a multiple of alignment.
u64 header_pad(const u8* address, u32 alignment) {
    u64 after_header = reinterpret_cast<uintptr_t>(address) + header_size;
    return (alignment - after_header % alignment) % alignment;
}

} // namespace

StaticAllocator::StaticAllocator(const char* name, Allocator& backing, u64 chunk_size, bool locking)
    : Allocator(name), backing_(&backing), chunk_size_(chunk_size), locking_(locking),
      lock_(Mutex::default_spin_count) {}

StaticAllocator::~StaticAllocator() {
    release_all();
}

void StaticAllocator::release_all() {
    OptionalLock hold(lock_, locking_);
    for (u8* chunk = first_chunk_; chunk;) {
        u8* next;
        std::memcpy(&next, chunk, sizeof next);
        backing_->deallocate(chunk);
        chunk = next;
    }
    first_chunk_ = nullptr;
    last_chunk_ = nullptr;
    cursor_ = nullptr;
    remaining_ = 0;
    chunk_bytes_ = 0;
}

AllocResult StaticAllocator::allocate(u64 size, u32 alignment) {
    if (alignment == 0)
        alignment = 1;
    OptionalLock hold(lock_, locking_);
    u64 pad = cursor_ ? header_pad(cursor_, alignment) : 0;
    if (!cursor_ || remaining_ < header_size + pad || remaining_ - header_size - pad < size) {
        // Link, header and the alignment step must fit beside the block whatever the backing's
        // alignment; from 8 on, twice the alignment covers them.
        u64 slack = link_size + (alignment >= 8 ? 2 * u64(alignment) : u64(alignment) + 8);
        if (size > ~u64(0) - slack)
            return {};
        u64 want = size + slack > chunk_size_ ? size + slack : chunk_size_;
        AllocResult chunk = backing_->allocate(want, 4);
        if (!chunk.pointer)
            return {};
        // A backing that reports no size still granted what was asked.
        u64 granted = chunk.size > want ? chunk.size : want;
        u8* base = static_cast<u8*>(chunk.pointer);
        u8* none = nullptr;
        std::memcpy(base, &none, sizeof none);
        if (last_chunk_)
            std::memcpy(last_chunk_, &base, sizeof base);
        else
            first_chunk_ = base;
        last_chunk_ = base;
        chunk_bytes_ += granted;
        cursor_ = base + link_size;
        remaining_ = granted - link_size;
        pad = header_pad(cursor_, alignment);
    }
    u8* block = cursor_ + pad + header_size;
    std::memcpy(block - header_size, &size, sizeof size);
    remaining_ -= pad + header_size + size;
    cursor_ = block + size;
    return {block, size};
}

u64 StaticAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    return allocated_size(pointer);
}

u64 StaticAllocator::allocated_size(void* pointer) {
    if (!pointer)
        return 0;
    u64 size;
    std::memcpy(&size, static_cast<u8*>(pointer) - header_size, sizeof size);
    return size;
}

u64 StaticAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    return chunk_bytes_;
}

void StaticAllocator::backing_allocators(Array<Allocator*>& out) {
    out.push_back(backing_);
}

} // namespace korvalin

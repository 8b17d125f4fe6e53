/*
 * Serves blocks from malloc and keeps the counts that the destructor checks for leaks. The header
 * just before each returned pointer lets deallocate and allocated_size work from the pointer
 * alone.
 */
#include "tests/support/test_allocator.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace korvalin::test {

namespace {

// Each block carries its size in a 16-byte header ahead of the aligned pointer.
struct Header {
    u64 size;
    void* base;
};
static_assert(sizeof(Header) == 16);

} // namespace

TestAllocator::~TestAllocator() {
    EXPECT_EQ(live_blocks, 0u) << "blocks leaked";
}

AllocResult TestAllocator::allocate(u64 size, u32 alignment) {
    if (fail || size == 0 || size > largest)
        return {};
    // At least 16 keeps the header aligned as well, since it sits exactly 16 bytes below the
    // block.
    if (alignment < 16)
        alignment = 16;
    char* base = static_cast<char*>(std::malloc(size + alignment + sizeof(Header)));
    if (!base)
        return {};
    uintptr_t start = uintptr_t(base) + sizeof(Header);
    // Rounds up after leaving room for the header: base 1040 with alignment 64 gives 1056, then
    // 1088, and the header lands at 1072.
    start = (start + alignment - 1) / alignment * alignment;
    Header* header = reinterpret_cast<Header*>(start) - 1;
    header->size = size;
    header->base = base;
    // A non-zero fill keeps code from passing by reading fresh memory as zeros.
    std::memset(reinterpret_cast<void*>(start), 0xcd, size);
    ++allocations;
    ++live_blocks;
    live_bytes += size;
    return {reinterpret_cast<void*>(start), size};
}

u64 TestAllocator::deallocate(void* pointer) {
    ++deallocations;
    if (!pointer)
        return 0;
    Header* header = static_cast<Header*>(pointer) - 1;
    u64 size = header->size;
    --live_blocks;
    live_bytes -= size;
    std::free(header->base);
    return size;
}

u64 TestAllocator::allocated_size(void* pointer) {
    return pointer ? (static_cast<Header*>(pointer) - 1)->size : 0;
}

} // namespace korvalin::test

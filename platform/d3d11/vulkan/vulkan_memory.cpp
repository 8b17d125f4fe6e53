/*
 * Hands out ranges of Vulkan memory first-fit from shared blocks and takes them back, merging
 * freed neighbours. A request either gets an allocation to itself or goes through the blocks of
 * its pool in turn, and a new block is made only when none has a fitting gap. The returned range
 * carries a pointer to its block, which is how free finds the list to put it back in. The public
 * calls take the lock; the private helpers rely on it being held, as the mutex is not recursive.
 */
#include "platform/d3d11/vulkan/vulkan_memory.h"

#include "platform/d3d11/messages.h"

#include <algorithm>

namespace korvalin::d3d11::vulkan {

namespace {

// Divides rather than masks, so any nonzero alignment works: 300 at 256 gives 555 / 256 = 2, so
// 512.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct Range {
    VkDeviceSize offset, size;
};

// Ranges in blocks start and end on whole granules. Otherwise a small resource whose alignment
// is larger than its size leaves a sliver before the next one that nothing fits in, and the
// free list every allocation walks grows by one with each resource made.
constexpr VkDeviceSize granule = 256;

} // namespace

// One allocation of block_size bytes and its free ranges, in offset order and never adjacent.
struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    // Index into pools_, so that free can reach the owning pool from the block alone.
    uint32_t pool = 0;
    // Together with the sizes of the free ranges this adds up to block_size; alignment gaps count
    // as free.
    VkDeviceSize used = 0;
    std::vector<Range> free;
};

MemoryBlocks::MemoryBlocks(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                           uint32_t allocation_limit)
    : device_(device), properties_(properties), pools_(properties.memoryTypeCount * 2),
      limit_(std::min(allocation_limit, portable_allocations)) {}

MemoryBlocks::~MemoryBlocks() {
    release_all();
}

bool MemoryBlocks::new_allocation(VkDeviceSize size, uint32_t type, VkDeviceMemory& memory,
                                  uint8_t*& mapped) {
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = size;
    allocate.memoryTypeIndex = type;
    memory = VK_NULL_HANDLE;
    mapped = nullptr;
    if (allocations_ >= limit_) {
        report("device memory: all %u allocations are in use", limit_);
        return false;
    }
    if (vkAllocateMemory(device_, &allocate, nullptr, &memory) != VK_SUCCESS)
        return false;
    if (properties_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void* pointer = nullptr;
        // Vulkan lets a memory object be mapped only once at a time, so the whole of it is mapped
        // here and ranges just add their offset.
        if (vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &pointer) != VK_SUCCESS) {
            vkFreeMemory(device_, memory, nullptr);
            memory = VK_NULL_HANDLE;
            return false;
        }
        mapped = static_cast<uint8_t*>(pointer);
    }
    // Counted only once mapping has worked too, so the failure paths have nothing to undo.
    ++allocations_;
    return true;
}

// Takes the first free range that still holds size bytes after its start is aligned. From {256,
// 1024}, 512 bytes at alignment 512 start at 512, leaving {256, 256} and {1024, 256} free.
bool MemoryBlocks::carve(MemoryBlock& block, VkDeviceSize size, VkDeviceSize alignment,
                         Memory& out) {
    for (size_t i = 0; i < block.free.size(); ++i) {
        Range range = block.free[i];
        VkDeviceSize start = align_up(range.offset, alignment);
        if (start + size > range.offset + range.size)
            continue;
        VkDeviceSize end = start + size;
        // What is left on either side of the range stays free.
        Range after{end, range.offset + range.size - end};
        if (start > range.offset) {
            block.free[i].size = start - range.offset;
            if (after.size)
                block.free.insert(block.free.begin() + ptrdiff_t(i) + 1, after);
        } else if (after.size) {
            block.free[i] = after;
        } else {
            block.free.erase(block.free.begin() + ptrdiff_t(i));
        }
        block.used += size;
        out = {block.memory, start, size, block.mapped ? block.mapped + start : nullptr, &block};
        return true;
    }
    return false;
}

bool MemoryBlocks::allocate(const VkMemoryRequirements& needs, uint32_t type, bool image, bool own,
                            Memory& out) {
    std::lock_guard guard(lock_);
    out = {};
    if (own || needs.size > block_size / 4) {
        VkDeviceMemory memory;
        uint8_t* mapped;
        if (!new_allocation(needs.size, type, memory, mapped))
            return false;
        out = {memory, 0, needs.size, mapped, nullptr};
        in_use_ += needs.size;
        return true;
    }
    uint32_t pool = type * 2 + (image ? 1 : 0);
    // Vulkan alignments are powers of two, so the larger of the two satisfies both.
    VkDeviceSize alignment = std::max(needs.alignment, granule);
    VkDeviceSize size = align_up(needs.size, granule);
    for (auto& block : pools_[pool]) {
        // The subtraction skips blocks that are too full without walking their lists; carve can
        // still fail when the free space is in pieces.
        if (block_size - block->used >= size && carve(*block, size, alignment, out)) {
            in_use_ += size;
            return true;
        }
    }
    auto block = std::make_unique<MemoryBlock>();
    if (!new_allocation(block_size, type, block->memory, block->mapped))
        return false;
    block->pool = pool;
    block->free.push_back({0, block_size});
    // Cannot fail: size is at most a quarter of the block, and offset 0 suits every alignment.
    carve(*block, size, alignment, out);
    in_use_ += size;
    pools_[pool].push_back(std::move(block));
    return true;
}

// Each range must come back exactly once with its offset and size unchanged, since the totals and
// the merging rest on them.
void MemoryBlocks::free(const Memory& memory) {
    if (!memory)
        return;
    std::lock_guard guard(lock_);
    in_use_ -= memory.size;
    MemoryBlock* block = memory.block;
    if (!block) {
        vkFreeMemory(device_, memory.memory, nullptr);
        --allocations_;
        return;
    }
    // Back into the free ranges, joined with its neighbours.
    auto next =
        std::lower_bound(block->free.begin(), block->free.end(), memory.offset,
                         [](const Range& range, VkDeviceSize at) { return range.offset < at; });
    Range range{memory.offset, memory.size};
    // The following range is merged first; erase returns the one after it, so std::prev(next) is
    // still the range before. With {0, 256} and {768, 256} free, returning {256, 512} grows to
    // {256, 768}, then joins into {0, 1024}.
    if (next != block->free.end() && range.offset + range.size == next->offset) {
        range.size += next->size;
        next = block->free.erase(next);
    }
    if (next != block->free.begin() &&
        std::prev(next)->offset + std::prev(next)->size == range.offset) {
        std::prev(next)->size += range.size;
    } else {
        block->free.insert(next, range);
    }
    block->used -= memory.size;
    // An empty block goes unless it is its pool's last: a pool that emptied is often filled
    // again at once.
    auto& pool = pools_[block->pool];
    if (block->used == 0 && pool.size() > 1) {
        vkFreeMemory(device_, block->memory, nullptr);
        --allocations_;
        // Destroys the MemoryBlock, so block must not be dereferenced after this.
        std::erase_if(pool, [&](const auto& held) { return held.get() == block; });
    }
}

void MemoryBlocks::release_all() {
    std::lock_guard guard(lock_);
    for (auto& pool : pools_) {
        for (auto& block : pool)
            vkFreeMemory(device_, block->memory, nullptr);
        // Empties the pools but keeps their number, so indices stay valid and a second call, as
        // from the destructor, finds no blocks to free.
        pool.clear();
    }
    allocations_ = 0;
    in_use_ = 0;
}

uint32_t MemoryBlocks::allocation_count() {
    std::lock_guard guard(lock_);
    return allocations_;
}

// Ranges in blocks count at their rounded size, so a 300-byte buffer adds 512.
VkDeviceSize MemoryBlocks::bytes_in_use() {
    std::lock_guard guard(lock_);
    return in_use_;
}

} // namespace korvalin::d3d11::vulkan

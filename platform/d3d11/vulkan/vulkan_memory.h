// Device memory for the Vulkan back end's buffers and images, carved out of large blocks per
// memory type: a driver may keep as few as 4096 allocations alive, and a level's resources are
// many more. Buffers and images draw from separate blocks, so the device's granularity between
// linear and optimal resources never needs checking. Host-visible blocks stay mapped for their
// life, and every range in them is reached through its block's mapping. Large resources get
// memory of their own (see MemoryBlocks::allocate).
//
// Ownership: the blocks belong to the MemoryBlocks, which frees them in release_all (before the
// device goes). A Memory names a range and is returned with free once nothing uses it.
// Threads: any; one lock guards the blocks. Failure: allocate returns false when the device
// refuses memory or the allocation count is at its limit; nothing is left allocated then.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvalin::d3d11::vulkan {

struct MemoryBlock;

// A range of device memory: bind the resource at offset in memory.
struct Memory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    uint8_t* mapped = nullptr;    // the range's first byte, for host-visible memory
    MemoryBlock* block = nullptr; // null: an allocation of its own
    explicit operator bool() const { return memory != VK_NULL_HANDLE; }
};

class MemoryBlocks {
public:
    // Blocks of this size; a range of more than a quarter of one gets memory of its own.
    static constexpr VkDeviceSize block_size = VkDeviceSize(32) << 20;

    // Live allocations stay within allocation_limit and within the 4096 every driver allows, so
    // that what runs on one driver runs on all.
    static constexpr uint32_t portable_allocations = 4096;

    MemoryBlocks(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                 uint32_t allocation_limit);
    ~MemoryBlocks();
    MemoryBlocks(const MemoryBlocks&) = delete;
    MemoryBlocks& operator=(const MemoryBlocks&) = delete;

    // Memory of the type for a resource with these needs; image: an optimal-tiling image (else a
    // buffer); own: the caller asks for memory of its own (large render targets).
    bool allocate(const VkMemoryRequirements& needs, uint32_t type, bool image, bool own,
                  Memory& out);
    void free(const Memory& memory);
    // Frees every block; the device may go afterwards.
    void release_all();
    // Device-memory objects alive, for tests and reports.
    uint32_t allocation_count();
    // The bytes of the ranges handed out and not freed yet (memory of their own included), for
    // tests and reports.
    VkDeviceSize bytes_in_use();

private:
    bool carve(MemoryBlock& block, VkDeviceSize size, VkDeviceSize alignment, Memory& out);
    bool new_allocation(VkDeviceSize size, uint32_t type, VkDeviceMemory& memory, uint8_t*& mapped);

    VkDevice device_;
    VkPhysicalDeviceMemoryProperties properties_;
    std::mutex lock_;
    // By memory type and kind (type * 2 + image).
    std::vector<std::vector<std::unique_ptr<MemoryBlock>>> pools_;
    uint32_t allocations_ = 0;
    VkDeviceSize in_use_ = 0;
    uint32_t limit_;
};

} // namespace korvalin::d3d11::vulkan

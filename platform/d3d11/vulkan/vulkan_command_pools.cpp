/*
 * Hands out command buffers, each alone in a pool of its own, and recycles them on a background
 * thread. take pops a reset buffer or makes another pool; give_back queues the buffer with the
 * timeline value of its last submission; reset_thread waits for that value, resets the pool,
 * rewinds its arena and puts the buffer on the ready list again. The lists are shared under lock_,
 * while the wait for the GPU and the reset run with it released. An arena marks its position once
 * pool and buffer exist, and a rewind goes back to there.
 */
#include "platform/d3d11/vulkan/vulkan_command_pools.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalin::d3d11::vulkan {

namespace {

// How long the reset thread waits on the GPU before it looks whether the device is going: a
// submission that never completes must not keep it.
constexpr uint64_t wait_slice_ns = 100'000'000;

// Each allocation starts after a header holding its size, which reallocation copies by.
constexpr size_t header_bytes = 16;

} // namespace

// Moves forward through the current block, leaving room for the size header in front of each
// address. With base a multiple of 16, used at 116 and 40 bytes asked for at alignment 16, at is
// base + 144, the size is written at base + 128 and used becomes 184.
void* CommandPools::Arena::allocate(size_t size, size_t alignment) {
    alignment = std::max(alignment, header_bytes);
    for (;;) {
        if (block < blocks.size()) {
            uintptr_t base = reinterpret_cast<uintptr_t>(blocks[block].get());
            uintptr_t at = (base + used + header_bytes + alignment - 1) / alignment * alignment;
            if (at + size <= base + sizes[block]) {
                used = at + size - base;
                std::memcpy(reinterpret_cast<void*>(at - header_bytes), &size, sizeof size);
                ++live;
                return reinterpret_cast<void*>(at);
            }
            // Blocks past this one exist after a rewind; they are filled again before a new one is
            // made.
            if (block + 1 < blocks.size()) {
                ++block;
                used = 0;
                continue;
            }
        }
        // Enough for the worst rounding, so the next pass of the loop succeeds in the new block.
        size_t bytes = std::max(arena_block_bytes, size + alignment + header_bytes);
        blocks.emplace_back(new (std::nothrow) uint8_t[bytes]);
        if (!blocks.back()) {
            blocks.pop_back();
            return nullptr;
        }
        sizes.push_back(bytes);
        block = blocks.size() - 1;
        used = 0;
    }
}

void CommandPools::Arena::set_mark() {
    mark_block = block;
    mark_used = used;
    live_at_mark = live;
}

bool CommandPools::Arena::rewind() {
    if (live != live_at_mark)
        return false;
    block = mark_block;
    used = mark_used;
    return true;
}

CommandPools::CommandPools(VkDevice device, uint32_t family, VkSemaphore timeline)
    : device_(device), family_(family), timeline_(timeline) {
    thread_ = std::thread([this] { reset_thread(); });
    pthread_setname_np(thread_.native_handle(), "vk-pool-reset");
}

CommandPools::~CommandPools() {
    {
        std::lock_guard guard(lock_);
        // Set under lock_ so that the thread cannot miss it between testing its condition and
        // going to sleep. The join comes before the pools are destroyed, since the thread may be
        // resetting one.
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
    // Destroying a pool frees its buffers.
    for (const Pooled& pooled : all_)
        vkDestroyCommandPool(device_, pooled.pool, &pooled.arena->callbacks);
}

VkCommandBuffer CommandPools::take(VkCommandBufferLevel level) {
    std::vector<VkCommandBuffer>& ready = ready_[level == VK_COMMAND_BUFFER_LEVEL_SECONDARY];
    {
        std::lock_guard guard(lock_);
        if (!ready.empty()) {
            VkCommandBuffer commands = ready.back();
            ready.pop_back();
            return commands;
        }
    }
    // Every buffer is being recorded or still read by the GPU: one more pool.
    Pooled made{};
    made.level = level;
    // On the heap, because pUserData keeps its address while made moves into all_ and all_ grows.
    made.arena = std::make_unique<Arena>();
    Arena& arena = *made.arena;
    arena.callbacks.pUserData = &arena;
    arena.callbacks.pfnAllocation = [](void* user, size_t size, size_t alignment,
                                       VkSystemAllocationScope) {
        return static_cast<Arena*>(user)->allocate(size, alignment);
    };
    arena.callbacks.pfnReallocation = [](void* user, void* original, size_t size,
                                         size_t alignment, VkSystemAllocationScope) -> void* {
        auto& arena = *static_cast<Arena*>(user);
        if (!size) {
            if (original)
                --arena.live;
            return nullptr;
        }
        void* moved = arena.allocate(size, alignment);
        if (moved && original) {
            size_t old_size;
            std::memcpy(&old_size, static_cast<uint8_t*>(original) - header_bytes,
                        sizeof old_size);
            std::memcpy(moved, original, std::min(old_size, size));
            --arena.live;
        }
        return moved;
    };
    arena.callbacks.pfnFree = [](void* user, void* memory) {
        if (memory)
            --static_cast<Arena*>(user)->live;
    };
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = family_;
    if (vkCreateCommandPool(device_, &pool, &arena.callbacks, &made.pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = made.pool;
    info.level = level;
    info.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device_, &info, &made.commands) != VK_SUCCESS) {
        vkDestroyCommandPool(device_, made.pool, &arena.callbacks);
        return VK_NULL_HANDLE;
    }
    // Marked only after the buffer exists, or a rewind would hand out memory the pool and buffer
    // still use.
    arena.set_mark();
    VkCommandBuffer commands = made.commands;
    std::lock_guard guard(lock_);
    // reset_thread finds the pool here by its buffer, so it must be listed before the buffer can
    // be given back.
    all_.push_back(std::move(made));
    return commands;
}

void CommandPools::give_back(VkCommandBuffer commands, uint64_t value) {
    {
        std::lock_guard guard(lock_);
        waiting_.emplace_back(value, commands);
    }
    work_.notify_one();
}

size_t CommandPools::made() const {
    std::lock_guard guard(lock_);
    return all_.size();
}

size_t CommandPools::arena_bytes() const {
    std::lock_guard guard(lock_);
    size_t bytes = 0;
    for (const Pooled& pooled : all_)
        for (size_t size : pooled.arena->sizes)
            bytes += size;
    return bytes;
}

void CommandPools::reset_thread() {
    std::unique_lock lock(lock_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (stop_)
            return;
        // Submissions complete in order and buffers come back about in that order: waiting for
        // the front one first holds back little.
        auto [value, commands] = waiting_.front();
        const Pooled& pooled = *std::find_if(
            all_.begin(), all_.end(), [&](const Pooled& p) { return p.commands == commands; });
        // Copied out because take may grow all_ once the lock is released, which moves what pooled
        // refers to; the arena itself stays where it is.
        VkCommandPool pool = pooled.pool;
        Arena* arena = pooled.arena.get();
        bool secondary = pooled.level == VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        lock.unlock();
        VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        info.semaphoreCount = 1;
        info.pSemaphores = &timeline_;
        info.pValues = &value;
        // A timeout leaves the entry at the front, so the loop tests stop_ and then waits for the
        // same value again.
        VkResult waited = vkWaitSemaphores(device_, &info, wait_slice_ns);
        if (waited == VK_SUCCESS) {
            // The reset comes first: what the driver frees in it lowers live, and rewind refuses
            // while live differs from live_at_mark.
            vkResetCommandPool(device_, pool, 0);
            arena->rewind();
        }
        lock.lock();
        if (waited == VK_SUCCESS) {
            waiting_.pop_front();
            ready_[secondary].push_back(commands);
        } else if (waited != VK_TIMEOUT) {
            // The device is lost: nothing it was given completes any more.
            work_.wait(lock, [&] { return stop_; });
            return;
        }
    }
}

} // namespace korvalin::d3d11::vulkan

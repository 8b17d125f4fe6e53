#include "platform/d3d11/vulkan/vulkan_command_pools.h"

#include <pthread.h>

#include <algorithm>

namespace korvalin::d3d11::vulkan {

namespace {

// How long the reset thread waits on the GPU before it looks whether the device is going: a
// submission that never completes must not keep it.
constexpr uint64_t wait_slice_ns = 100'000'000;

} // namespace

CommandPools::CommandPools(VkDevice device, uint32_t family, VkSemaphore timeline)
    : device_(device), family_(family), timeline_(timeline) {
    thread_ = std::thread([this] { reset_thread(); });
    pthread_setname_np(thread_.native_handle(), "vk-pool-reset");
}

CommandPools::~CommandPools() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
    // Destroying a pool frees its buffers.
    for (const Primary& primary : all_)
        vkDestroyCommandPool(device_, primary.pool, nullptr);
}

VkCommandBuffer CommandPools::take() {
    {
        std::lock_guard guard(lock_);
        if (!ready_.empty()) {
            VkCommandBuffer commands = ready_.back();
            ready_.pop_back();
            return commands;
        }
    }
    // Every buffer is being recorded or still read by the GPU: one more pool.
    Primary made{};
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = family_;
    if (vkCreateCommandPool(device_, &pool, nullptr, &made.pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = made.pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device_, &info, &made.commands) != VK_SUCCESS) {
        vkDestroyCommandPool(device_, made.pool, nullptr);
        return VK_NULL_HANDLE;
    }
    std::lock_guard guard(lock_);
    all_.push_back(made);
    return made.commands;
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

void CommandPools::reset_thread() {
    std::unique_lock lock(lock_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (stop_)
            return;
        // Submissions complete in order: the oldest buffer is the first to be free.
        auto [value, commands] = waiting_.front();
        VkCommandPool pool = std::find_if(all_.begin(), all_.end(), [&](const Primary& p) {
                                 return p.commands == commands;
                             })->pool;
        lock.unlock();
        VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        info.semaphoreCount = 1;
        info.pSemaphores = &timeline_;
        info.pValues = &value;
        VkResult waited = vkWaitSemaphores(device_, &info, wait_slice_ns);
        if (waited == VK_SUCCESS)
            vkResetCommandPool(device_, pool, 0);
        lock.lock();
        if (waited == VK_SUCCESS) {
            waiting_.pop_front();
            ready_.push_back(commands);
        } else if (waited != VK_TIMEOUT) {
            // The device is lost: nothing it was given completes any more.
            work_.wait(lock, [&] { return stop_; });
            return;
        }
    }
}

} // namespace korvalin::d3d11::vulkan

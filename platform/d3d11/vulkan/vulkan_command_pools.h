// Command buffers, each in a command pool of its own: primary ones for the device's submissions
// and secondary ones for deferred contexts' lists; and a thread of the device's own that resets
// the pools of buffers given back once the GPU is past them.
//
// Resetting a command buffer frees every command recorded into it, which costs about as much as
// recording them did; done when the buffer is taken again it would fall on the thread recording
// the next frame. A pool may not be used by two threads at once, so a buffer that the reset
// thread resets is alone in its pool, and nothing else touches that pool until the thread hands
// the buffer back reset. Each pool gives the driver host memory of its own (an arena), which the
// reset hands back whole: commands freed on another thread than the one that allocated them
// would go back to the C library, which returns them to the system, and the recording thread
// would fault fresh pages in every frame. A list's buffer is given back when the list goes, so
// the worker that records the next list neither resets nor frees anything.
//
// Ownership: the pools and their buffers belong to this object and go with it. The GPU must be
// idle when it goes (the device waits first); the thread is joined then.
// Threads: take and give_back may be called from any thread at once; a buffer taken is used by
// one thread at a time until given back, and the reset thread touches only the pools given back
// to it.
// Failure: take returns null when Vulkan refuses a pool or a buffer. A submission that never
// completes (a lost device) keeps its buffer unreset until the object goes.
#pragma once

#include <vulkan/vulkan.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalin::d3d11::vulkan {

class CommandPools {
public:
    // timeline: the semaphore whose values submissions signal, which the reset thread waits on.
    CommandPools(VkDevice device, uint32_t family, VkSemaphore timeline);
    ~CommandPools();
    CommandPools(const CommandPools&) = delete;
    CommandPools& operator=(const CommandPools&) = delete;

    // A command buffer of the level in the initial state (never recorded, or reset), not begun.
    VkCommandBuffer take(VkCommandBufferLevel level);
    // The buffer, taken from here and last submitted as the timeline's value (a list's: by a
    // primary buffer submitted as it; 0: never), is reset once the GPU has passed that value and
    // may then be taken again. Give back only after the submission returned: it reads the buffer
    // until then.
    void give_back(VkCommandBuffer commands, uint64_t value);

    // An arena's blocks: most frames' commands fit in one.
    static constexpr size_t arena_block_bytes = size_t(1) << 20;

    // Buffers made so far, and the bytes their pools' arenas hold: a test's view of what the
    // device keeps.
    size_t made() const;
    size_t arena_bytes() const;

private:
    // Host memory of one pool, handed out front to back: what the driver allocates for the
    // commands recorded into the pool's buffer is given back whole when the pool is reset, so
    // that recording neither mallocs per command nor frees them one by one, and the next frame
    // writes memory that is still mapped and warm. What was allocated with the pool and its
    // buffer stays below the mark.
    struct Arena {
        std::vector<std::unique_ptr<uint8_t[]>> blocks;
        std::vector<size_t> sizes;
        size_t block = 0, used = 0;      // where the next allocation goes
        size_t mark_block = 0, mark_used = 0;
        int64_t live = 0, live_at_mark = 0; // allocations not freed, now and at the mark
        VkAllocationCallbacks callbacks{};
        void* allocate(size_t size, size_t alignment);
        void set_mark();
        // Back to the mark when everything allocated since was freed; false otherwise.
        bool rewind();
    };
    struct Pooled {
        VkCommandPool pool;
        VkCommandBuffer commands;
        VkCommandBufferLevel level;
        std::unique_ptr<Arena> arena;
    };
    void reset_thread();

    VkDevice device_;
    uint32_t family_;
    VkSemaphore timeline_;
    mutable std::mutex lock_;
    std::condition_variable work_;
    bool stop_ = false;
    std::vector<Pooled> all_;               // every pool made, for lookups and destruction
    std::vector<VkCommandBuffer> ready_[2]; // reset, for take: primary, secondary
    std::deque<std::pair<uint64_t, VkCommandBuffer>> waiting_; // in submission order
    std::thread thread_;
};

} // namespace korvalin::d3d11::vulkan

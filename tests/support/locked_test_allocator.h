// LockedTestAllocator: a TestAllocator behind a lock, for code that allocates from several
// threads (it reports itself thread safe).
#pragma once

#include "tests/support/test_allocator.h"

#include <mutex>

namespace korvalin::test {

class LockedTestAllocator final : public Allocator {
public:
    LockedTestAllocator() : Allocator(nullptr) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.allocate(size, alignment);
    }
    u64 deallocate(void* pointer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.deallocate(pointer);
    }
    u64 allocated_size(void* pointer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.allocated_size(pointer);
    }
    bool is_thread_safe() const override { return true; }
    u64 live_blocks() {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.live_blocks;
    }

private:
    std::mutex mutex_;
    TestAllocator inner_;
};

} // namespace korvalin::test

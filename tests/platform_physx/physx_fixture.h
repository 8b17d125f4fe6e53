// A foundation for tests of the physics layer: memory from the C heap, counted; every error
// report kept, in order.
#pragma once

#include "platform/physx/physx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::test {

class CountingCallbacks final : public physx::AllocatorCallback, public physx::ErrorCallback {
public:
    void* allocate(size_t size, const char*, const char*, int) override {
        void* block = std::aligned_alloc(16, (size + 15) & ~size_t(15));
        if (block)
            live.fetch_add(1);
        return block;
    }
    void deallocate(void* pointer) override {
        if (pointer)
            live.fetch_sub(1);
        std::free(pointer);
    }
    void report_error(physx::ErrorCode code, const char* message, const char*, int) override {
        std::lock_guard<std::mutex> hold(lock);
        codes.push_back(code);
        messages.push_back(message);
    }

    std::vector<int> taken_codes() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(codes, {});
    }

    std::atomic<int64_t> live{0};
    std::mutex lock;
    std::vector<int> codes;
    std::vector<std::string> messages;
};

// A foundation and a physics object with height fields, for one test.
class PhysxTest : public testing::Test {
protected:
    void SetUp() override {
        foundation = physx::create_foundation(physx::physics_version, callbacks, callbacks);
        ASSERT_NE(foundation, nullptr);
        physics = physx::create_base_physics(physx::physics_version, *foundation,
                                             physx::TolerancesScale(), false, nullptr);
        ASSERT_NE(physics, nullptr);
        physx::register_height_fields(*physics);
    }
    void TearDown() override {
        if (physics)
            physics->release();
        if (foundation)
            foundation->release();
        EXPECT_EQ(callbacks.live.load(), 0) << "the layer left memory behind";
    }

    CountingCallbacks callbacks;
    physx::Foundation* foundation = nullptr;
    physx::Physics* physics = nullptr;
};

} // namespace korvalin::test

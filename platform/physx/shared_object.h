// Objects that several users hold at once (meshes, height fields, materials): made with one
// reference for the creator; each user that keeps one (a shape, later) takes another. release
// drops one and the last one destroys the object. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvalin::physx {

class SharedObject {
public:
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    void acquire() { references_.fetch_add(1, std::memory_order_relaxed); }
    void release();
    uint32_t reference_count() const { return references_.load(std::memory_order_relaxed); }

protected:
    SharedObject() = default;
    virtual ~SharedObject() = default;

private:
    std::atomic<uint32_t> references_{1};
};

} // namespace korvalin::physx

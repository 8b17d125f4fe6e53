// The foundation of the physics layer: the one process-wide object through which every other
// object of the layer, and every allocation of the simulation library beneath it, takes its
// memory and reports its errors.
//
// Ownership: the caller owns the two callbacks, which must outlive the foundation. The foundation
// holds a count of references: its creator's, and one for each module started on it (the
// extensions); release drops the creator's and destroys it only when no module holds one.
//
// Threads: create and release on one thread while nothing else of the layer runs. The callbacks
// are called from any thread that works in the layer, the dispatcher's workers included, so both
// must be safe for concurrent use.
//
// Failure: creation returns null, reported through the given error callback, for a version other
// than physics_version or while another foundation exists.
#pragma once

#include "platform/physx/types.h"

#include <atomic>
#include <cstddef>

namespace korvalin::physx {

class AllocatorCallback {
public:
    virtual ~AllocatorCallback() = default;
    // Must return memory aligned to 16 bytes, or null. type_name, file and line say what the
    // memory is for (for tracking only).
    virtual void* allocate(size_t size, const char* type_name, const char* file, int line) = 0;
    virtual void deallocate(void* pointer) = 0;
};

class ErrorCallback {
public:
    virtual ~ErrorCallback() = default;
    virtual void report_error(ErrorCode code, const char* message, const char* file, int line) = 0;
};

class Foundation {
public:
    Foundation(const Foundation&) = delete;
    Foundation& operator=(const Foundation&) = delete;

    AllocatorCallback& allocator_callback() const { return *allocator_; }
    ErrorCallback& error_callback() const { return *errors_; }

    // A module that depends on the foundation takes a reference while it runs.
    void add_reference() { references_.fetch_add(1, std::memory_order_relaxed); }
    void remove_reference();
    uint32_t reference_count() const { return references_.load(std::memory_order_relaxed); }

    // Drops the creator's reference and destroys the foundation; refused (invalid operation,
    // nothing changes) while a module still holds a reference.
    void release();

private:
    friend Foundation* create_foundation(uint32_t, AllocatorCallback&, ErrorCallback&);
    Foundation(AllocatorCallback& allocator, ErrorCallback& errors)
        : allocator_(&allocator), errors_(&errors) {}
    ~Foundation() = default;

    AllocatorCallback* allocator_;
    ErrorCallback* errors_;
    std::atomic<uint32_t> references_{1};
};

// Also routes every allocation of the simulation library through allocator until release puts
// its own allocator back.
Foundation* create_foundation(uint32_t version, AllocatorCallback& allocator,
                              ErrorCallback& errors);
// The live foundation, or null.
Foundation* get_foundation();

} // namespace korvalin::physx

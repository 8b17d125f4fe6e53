/*
 * Creates and destroys the single live foundation and passes memory requests and errors on to its
 * callbacks. Reporting, allocating and freeing look up live_foundation on each call, so callers
 * need no handle. Creation publishes that pointer and then hooks Bullet's allocators and profiler;
 * release takes the hooks off before the object goes.
 */
#include "platform/physx/foundation.h"

#include "platform/physx/allocation.h"

#include <LinearMath/btAlignedAllocator.h>
#include <LinearMath/btQuickprof.h>

#include <cstring>

namespace korvalin::physx {

namespace {

std::atomic<Foundation*> live_foundation{nullptr};

// The library's profiler keeps global state that concurrent scene steps would share; it is off
// while a foundation lives.
btEnterProfileZoneFunc* previous_enter_zone = nullptr;
btLeaveProfileZoneFunc* previous_leave_zone = nullptr;
void enter_no_zone(const char*) {}
void leave_no_zone() {}

// The simulation library allocates through these while a foundation lives. An aligned block
// keeps the address of the allocation it was cut from just before itself, so that any alignment
// the library asks for is honoured over the callback's 16 bytes.
void* bullet_allocate(size_t size) {
    return allocate(size, "bullet");
}

void bullet_free(void* pointer) {
    deallocate(pointer);
}

void* bullet_allocate_aligned(size_t size, int alignment) {
    size_t align = alignment > 16 ? size_t(alignment) : 16;
    // The extra bytes cover the largest shift: one pointer for the block's address plus up to
    // align - 1 for rounding.
    auto* block = static_cast<uint8_t*>(allocate(size + align + sizeof(void*), "bullet"));
    if (!block)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
    // The mask works for powers of two only. With 8-byte pointers and align 16, a block at 0x1000
    // gives start 0x1008, rounded up to 0x1010, and the block's address is stored at 0x1008.
    start = (start + align - 1) & ~uintptr_t(align - 1);
    auto* aligned = reinterpret_cast<uint8_t*>(start);
    std::memcpy(aligned - sizeof(void*), &block, sizeof block);
    return aligned;
}

void bullet_free_aligned(void* pointer) {
    if (!pointer)
        return;
    void* block;
    // The callback must get back the block it handed out, not the shifted pointer.
    std::memcpy(&block, static_cast<uint8_t*>(pointer) - sizeof(void*), sizeof block);
    deallocate(block);
}

} // namespace

void Foundation::remove_reference() {
    uint32_t before = references_.load(std::memory_order_relaxed);
    // A failed exchange reloads before, so the bound is checked again on each try. A count of 2
    // drops to 1; a call at 1 changes nothing and reports, which leaves the creator's reference to
    // release.
    while (before > 1 && !references_.compare_exchange_weak(before, before - 1))
        ;
    if (before <= 1)
        report_error(error_invalid_operation, "Foundation: no module reference to remove.");
}

void Foundation::release() {
    if (reference_count() > 1) {
        report_error(error_invalid_operation,
                     "Foundation: release refused while modules still hold references.");
        return;
    }
    // Null makes Bullet go back to its default allocators. Memory it took through the hooks must
    // be freed before this, or it would reach the wrong deallocator.
    btAlignedAllocSetCustomAligned(nullptr, nullptr);
    btAlignedAllocSetCustom(nullptr, nullptr);
    btSetCustomEnterProfileZoneFunc(previous_enter_zone);
    btSetCustomLeaveProfileZoneFunc(previous_leave_zone);
    // Read out first, because the member is gone once the destructor has run.
    AllocatorCallback& allocator = *allocator_;
    this->~Foundation();
    allocator.deallocate(this);
    live_foundation.store(nullptr);
}

Foundation* create_foundation(uint32_t version, AllocatorCallback& allocator,
                              ErrorCallback& errors) {
    if (version != physics_version) {
        errors.report_error(error_invalid_parameter, "create_foundation: wrong version", __FILE__,
                            __LINE__);
        return nullptr;
    }
    if (live_foundation.load()) {
        errors.report_error(error_invalid_operation,
                            "create_foundation: only one foundation may exist at a time", __FILE__,
                            __LINE__);
        return nullptr;
    }
    void* memory = allocator.allocate(sizeof(Foundation), "Foundation", __FILE__, __LINE__);
    if (!memory) {
        errors.report_error(error_out_of_memory, "create_foundation: out of memory", __FILE__,
                            __LINE__);
        return nullptr;
    }
    auto* foundation = new (memory) Foundation(allocator, errors);
    // Must precede the hooks: bullet_allocate ends in allocate, which returns null while no
    // foundation is live.
    live_foundation.store(foundation);
    btAlignedAllocSetCustom(bullet_allocate, bullet_free);
    btAlignedAllocSetCustomAligned(bullet_allocate_aligned, bullet_free_aligned);
    previous_enter_zone = btGetCurrentEnterProfileZoneFunc();
    previous_leave_zone = btGetCurrentLeaveProfileZoneFunc();
    btSetCustomEnterProfileZoneFunc(enter_no_zone);
    btSetCustomLeaveProfileZoneFunc(leave_no_zone);
    return foundation;
}

Foundation* get_foundation() {
    return live_foundation.load();
}

void report_error(ErrorCode code, const char* message, const char* file, int line) {
    if (Foundation* foundation = live_foundation.load())
        foundation->error_callback().report_error(code, message, file, line);
}

void* allocate(size_t size, const char* type_name, const char* file, int line) {
    Foundation* foundation = live_foundation.load();
    if (!foundation)
        return nullptr;
    void* memory = foundation->allocator_callback().allocate(size, type_name, file, line);
    // Null for zero bytes is not a failure, so it goes unreported.
    if (!memory && size != 0)
        report_error(error_out_of_memory, "out of memory", file, line);
    return memory;
}

void deallocate(void* pointer) {
    if (!pointer)
        return;
    if (Foundation* foundation = live_foundation.load())
        foundation->allocator_callback().deallocate(pointer);
}

bool ByteBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_)
        return true;
    auto* grown = static_cast<uint8_t*>(allocate(capacity, "ByteBuffer"));
    // The old block is still held here, so a failed allocation leaves contents and capacity as
    // they were.
    if (!grown)
        return false;
    if (size_ != 0)
        std::memcpy(grown, data_, size_);
    deallocate(data_);
    data_ = grown;
    capacity_ = capacity;
    return true;
}

bool ByteBuffer::resize(size_t size) {
    // Doubling keeps repeated growth cheap: from capacity 100, size 101 reserves 200 and size 500
    // reserves 500. Shrinking keeps the block, and added bytes are not initialised.
    if (size > capacity_ && !reserve(size > 2 * capacity_ ? size : 2 * capacity_))
        return false;
    size_ = size;
    return true;
}

} // namespace korvalin::physx

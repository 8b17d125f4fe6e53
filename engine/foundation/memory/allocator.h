// Allocator: the interface every engine object takes its memory through, and the registry of
// named allocators that, with backing_allocators, forms the memory tree.
//
// An allocator is owned by whoever constructed it; the registry only links named allocators and
// owns none. A block goes back to the allocator that produced it. Failure is a null pointer with
// size 0; no allocator logs or stops the process on exhaustion. Thread safety is per
// implementation and reported by is_thread_safe; the registry itself may be used from any thread.
#pragma once

#include "foundation/threads/mutex.h"
#include "foundation/types.h"

#include <new>
#include <type_traits>
#include <utility>

namespace korvalin {

template <class T> class Array;

struct AllocResult {
    void* pointer = nullptr;
    u64 size = 0; // bytes usable at pointer as the allocator knows them; 0 when not reported
};

class Allocator {
public:
    // A non-null name must outlive the allocator. Named allocators join the registry when it
    // exists at construction and leave it when it exists at destruction.
    explicit Allocator(const char* name);
    virtual ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    virtual AllocResult allocate(u64 size, u32 alignment) = 0;
    // Returns the bytes given back; a null pointer gives 0.
    virtual u64 deallocate(void* pointer) = 0;
    virtual u64 allocated_size(void* pointer) = 0;
    virtual bool is_thread_safe() const = 0;
    virtual u64 total_allocated() { return 0; }
    // Appends the allocators this one draws its memory from.
    virtual void backing_allocators(Array<Allocator*>& out);

    const char* name() const { return name_; }
    Allocator* next() const { return next_; }
    Allocator* prev() const { return prev_; }

private:
    friend class AllocatorRegistry;
    const char* name_;
    Allocator* next_ = nullptr;
    Allocator* prev_ = nullptr;
};

// The process-wide list of named allocators, newest first. Created and destroyed by the memory
// start-up; reachable through memory_globals.registry, null outside that window.
class AllocatorRegistry {
public:
    AllocatorRegistry() : lock_(Mutex::default_spin_count) {}
    AllocatorRegistry(const AllocatorRegistry&) = delete;
    AllocatorRegistry& operator=(const AllocatorRegistry&) = delete;

    void add(Allocator* allocator);
    void remove(Allocator* allocator);
    Allocator* head() const { return head_; }

private:
    Allocator* head_ = nullptr;
    Mutex lock_;
};

// Allocates and constructs a T; null when the allocator has no memory.
template <class T, class... Args> T* make_object(Allocator& allocator, Args&&... args) {
    AllocResult block = allocator.allocate(sizeof(T), alignof(T) < 4 ? 4 : u32(alignof(T)));
    if (!block.pointer)
        return nullptr;
    return new (block.pointer) T(std::forward<Args>(args)...);
}

// Runs the destructor, then gives the memory back to the allocator it came from. Null is ignored.
template <class T> void delete_object(Allocator& allocator, T* object) {
    if (!object)
        return;
    object->~T();
    allocator.deallocate(const_cast<void*>(static_cast<const volatile void*>(object)));
}

// For a record made from allocator whose only owning member is one array: the array is
// destroyed as an array is (its elements, then its storage back to the array's own allocator,
// which may differ from the record's), then the record's memory goes back to allocator. The
// record's other members are not destroyed. Null is ignored.
template <class R, class A> void delete_with_array(Allocator& allocator, R* record, A R::*array) {
    if (!record)
        return;
    (record->*array).~A();
    allocator.deallocate(const_cast<void*>(static_cast<const volatile void*>(record)));
}

// For a buffer record that holds its allocator (Allocator*) and its data pointer: gives the data
// block back to that allocator and leaves the record without one, so a second call does nothing.
template <class B> void free_buffer(B& buffer) {
    if (buffer.allocator && buffer.data)
        buffer.allocator->deallocate(buffer.data);
    buffer.data = nullptr;
}

// The address of the member embedded after an object's first two pointer-sized words (for
// records that lead with a pair of pointers, such as an interface and its owner).
template <class T> auto blob_data(T* object) {
    static_assert(sizeof(T) > 2 * sizeof(void*), "the object embeds data after two words");
    using Byte = std::conditional_t<std::is_const_v<T>, const u8, u8>;
    using Address = std::conditional_t<std::is_const_v<T>, const void*, void*>;
    return Address(reinterpret_cast<Byte*>(object) + 2 * sizeof(void*));
}

// Whether the pointer stored at address is set.
template <class T> bool has_pointer(T* const* address) {
    return *address != nullptr;
}

} // namespace korvalin

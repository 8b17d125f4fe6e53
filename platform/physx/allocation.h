// Inside the physics layer: memory and error reports through the live foundation.
//
// Every object of the layer is made with create and goes with destroy, so that its memory is the
// engine's. Callable from any thread while a foundation exists. Failure: allocate reports
// out-of-memory and returns null; create returns null then. Without a foundation nothing is
// allocated and reports are dropped.
#pragma once

#include "platform/physx/foundation.h"

#include <new>
#include <utility>

namespace korvalin::physx {

// The defaults name the caller's place.
void report_error(ErrorCode code, const char* message, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());

void* allocate(size_t size, const char* type_name, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());
void deallocate(void* pointer);

template <class T, class... Args> T* create(const char* type_name, Args&&... args) {
    static_assert(alignof(T) <= 16, "the allocator callback aligns to 16 bytes");
    void* memory = allocate(sizeof(T), type_name);
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T> void destroy(T* object) {
    if (!object)
        return;
    object->~T();
    deallocate(object);
}

// A growable block of bytes from the foundation, for the layer's own arrays.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { deallocate(data_); }

    // False, with the contents kept, when the memory cannot be had.
    bool reserve(size_t capacity);
    bool resize(size_t size);
    uint8_t* data() { return data_; }
    // Hands the block to the caller, who frees it with deallocate; the buffer is then empty.
    uint8_t* take() {
        uint8_t* block = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return block;
    }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

} // namespace korvalin::physx

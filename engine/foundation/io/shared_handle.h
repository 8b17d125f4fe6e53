// SharedHandle: a reference-counted handle to an object made from an allocator. Copies share the
// object; the last one released destroys it (virtual destructor, then its memory back to the
// allocator) and frees the count, which lives in a 4-byte block of its own from the same
// allocator.
//
// The count is a plain integer: handles to one object are copied and released on one thread at
// a time. Failure: adopt destroys the object and gives an empty handle when the count cannot be
// allocated; an empty handle holds nothing and releasing it does nothing.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

template <class T> class SharedHandle {
public:
    SharedHandle() = default;

    // Takes object, made from allocator, with a count of 1. A null object gives an empty handle.
    static SharedHandle adopt(Allocator& allocator, T* object) {
        SharedHandle handle;
        if (!object)
            return handle;
        i32* count = static_cast<i32*>(allocator.allocate(sizeof(i32), 4).pointer);
        if (!count) {
            delete_object(allocator, object);
            return handle;
        }
        *count = 1;
        handle.object_ = object;
        handle.allocator_ = &allocator;
        handle.count_ = count;
        return handle;
    }

    SharedHandle(const SharedHandle& other)
        : object_(other.object_), allocator_(other.allocator_), count_(other.count_) {
        if (count_)
            ++*count_;
    }

    SharedHandle(SharedHandle&& other) noexcept
        : object_(other.object_), allocator_(other.allocator_), count_(other.count_) {
        other.object_ = nullptr;
        other.allocator_ = nullptr;
        other.count_ = nullptr;
    }

    ~SharedHandle() { release(); }

    SharedHandle& operator=(const SharedHandle& other) {
        if (this != &other) {
            SharedHandle copy(other);
            swap(copy);
        }
        return *this;
    }

    SharedHandle& operator=(SharedHandle&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    void release() {
        if (count_ && --*count_ == 0) {
            delete_object(*allocator_, object_);
            allocator_->deallocate(count_);
        }
        object_ = nullptr;
        allocator_ = nullptr;
        count_ = nullptr;
    }

    // For the only holder: frees the count and hands the object over; the caller deletes it
    // from the allocator it came from (read allocator() first). Null, with nothing changed,
    // while other handles share the object.
    T* detach() {
        if (!count_ || *count_ != 1)
            return nullptr;
        T* object = object_;
        allocator_->deallocate(count_);
        object_ = nullptr;
        allocator_ = nullptr;
        count_ = nullptr;
        return object;
    }

    void swap(SharedHandle& other) {
        T* object = object_;
        Allocator* allocator = allocator_;
        i32* count = count_;
        object_ = other.object_;
        allocator_ = other.allocator_;
        count_ = other.count_;
        other.object_ = object;
        other.allocator_ = allocator;
        other.count_ = count;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    Allocator* allocator() const { return allocator_; }
    i32 count() const { return count_ ? *count_ : 0; }

private:
    T* object_ = nullptr;
    Allocator* allocator_ = nullptr;
    i32* count_ = nullptr;
};

} // namespace korvalin

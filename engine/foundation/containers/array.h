// Array and PodArray: growable arrays that take their storage from one Allocator for life.
//
// Ownership: an array owns its storage and its elements. The allocator is fixed at construction;
// copy construction takes the source's allocator, while assignment and swap copy elements and
// keep each array's own allocator.
//
// Elements are relocated by byte copies (growth, insert, erase), so an element type must stay
// valid when its bytes move. Array constructs and destroys elements; PodArray never touches them.
//
// Handing the allocator to elements: when an element type can be constructed from an Allocator&
// (strings, arrays, hash maps, configuration values, records with such members give themselves
// that constructor), every new element of an Array is constructed on the array's own allocator;
// any other type is value-initialised (zero for scalars, pointers and plain records).
//
// Threads: no lock; one thread at a time or under the owner's lock. Failure: an allocation that
// fails leaves the array as it was: resize and swap return false, push_back adds nothing, insert
// returns null.
#pragma once

#include "foundation/memory/allocator.h"
#include "foundation/types.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace korvalin {

namespace array_detail {

// Stops at the top of the 32-bit range rather than wrapping to a smaller block.
constexpr u32 next_capacity(u32 capacity) {
    u64 next = u64(capacity) + capacity / 2 + 4;
    return next > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(next);
}
constexpr u32 max_u32(u32 a, u32 b) {
    return a > b ? a : b;
}

template <class T> constexpr u32 storage_alignment() {
    return alignof(T) < 4 ? 4 : u32(alignof(T));
}

template <class T> T* allocate_slots(Allocator& allocator, u32 count) {
    if (count == 0)
        return nullptr;
    return static_cast<T*>(
        allocator.allocate(u64(count) * sizeof(T), storage_alignment<T>()).pointer);
}

template <class T> bool inside(const T* value, const T* data, u32 size) {
    return value >= data && value < data + size;
}

} // namespace array_detail

template <class T> void construct_element(T* slot, Allocator& allocator) {
    if constexpr (std::is_constructible_v<T, Allocator&>)
        new (slot) T(allocator);
    else
        new (slot) T();
}

// The one implementation behind Array (Plain = false) and PodArray (Plain = true).
template <class T, bool Plain> class BasicArray {
    static_assert(!Plain || std::is_trivially_copyable_v<T>, "PodArray holds plain data only");

public:
    // Where the element pointer sits in the array object. Some readers are handed the array
    // itself and take the pointer when they need it, so the array may grow in between: a
    // render stream of source kind 0 (renderer/resources/render_resource.h) reads it as the
    // object's second 8-byte word. Checked after PodArray below.
    static constexpr u64 data_pointer_offset() { return offsetof(BasicArray, data_); }

    explicit BasicArray(Allocator& allocator) : allocator_(&allocator) {}

    BasicArray(const BasicArray& other) : allocator_(other.allocator_) {
        set_capacity(other.size_);
        if (capacity_ < other.size_)
            return;
        if constexpr (Plain) {
            if (other.size_ != 0)
                std::memcpy(data_, other.data_, u64(other.size_) * sizeof(T));
        } else {
            for (u32 i = 0; i < other.size_; ++i) {
                construct_element(data_ + i, *allocator_);
                data_[i] = other.data_[i];
            }
        }
        size_ = other.size_;
    }

    // Takes the storage and allocator of other, which is left empty.
    BasicArray(BasicArray&& other) noexcept
        : size_(other.size_), capacity_(other.capacity_), data_(other.data_),
          allocator_(other.allocator_) {
        other.size_ = 0;
        other.capacity_ = 0;
        other.data_ = nullptr;
    }

    ~BasicArray() {
        if (capacity_ != 0) {
            resize(0);
            allocator_->deallocate(data_);
            data_ = nullptr;
            capacity_ = 0;
        }
    }

    BasicArray& operator=(const BasicArray& other) {
        assign(other);
        return *this;
    }

    // Copies other's elements; this array keeps its allocator.
    void assign(const BasicArray& other) {
        if (this == &other || !resize(other.size_))
            return;
        if constexpr (Plain) {
            if (size_ != 0)
                std::memcpy(data_, other.data_, u64(size_) * sizeof(T));
        } else {
            for (u32 i = 0; i < size_; ++i)
                data_[i] = other.data_[i];
        }
    }

    // Reallocates to exactly n slots; below size, the last elements are dropped first.
    void set_capacity(u32 n) {
        if (n == capacity_)
            return;
        if (n < size_)
            resize(n);
        T* storage = array_detail::allocate_slots<T>(*allocator_, n);
        if (n != 0 && !storage)
            return;
        if (storage && size_ != 0)
            std::memcpy(static_cast<void*>(storage), static_cast<const void*>(data_),
                        u64(size_) * sizeof(T));
        allocator_->deallocate(data_);
        data_ = storage;
        capacity_ = n;
    }

    void grow(u32 min = 0) {
        set_capacity(array_detail::max_u32(min, array_detail::next_capacity(capacity_)));
    }

    // Makes size n; false (size unchanged) when the storage could not grow. A PodArray leaves new
    // slots as the storage had them.
    bool resize(u32 n) {
        if (n > capacity_) {
            grow(n);
            if (n > capacity_)
                return false;
        }
        if constexpr (Plain) {
            size_ = n;
        } else {
            while (size_ < n) {
                construct_element(data_ + size_, *allocator_);
                ++size_;
            }
            while (size_ > n) {
                --size_;
                data_[size_].~T();
            }
        }
        return true;
    }

    void clear() { resize(0); }

    void push_back(const T& value) {
        if (size_ >= capacity_) {
            // The value may live in this array: the old storage is freed only after the copy.
            T* old = data_;
            u32 capacity = array_detail::next_capacity(capacity_);
            if (capacity <= size_)
                return;
            T* storage = array_detail::allocate_slots<T>(*allocator_, capacity);
            if (!storage)
                return;
            if (size_ != 0)
                std::memcpy(static_cast<void*>(storage), static_cast<const void*>(old),
                            u64(size_) * sizeof(T));
            store(storage + size_, value);
            data_ = storage;
            capacity_ = capacity;
            allocator_->deallocate(old);
        } else {
            store(data_ + size_, value);
        }
        ++size_;
    }

    void pop_back() { resize(size_ - 1); }

    // Inserts a new element at position and returns it; null when the storage could not grow.
    T* insert(T* position) {
        u32 index = u32(position - data_);
        if (size_ >= capacity_) {
            grow();
            if (size_ >= capacity_)
                return nullptr;
        }
        T* slot = data_ + index;
        std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot),
                     u64(size_ - index) * sizeof(T));
        if constexpr (!Plain)
            construct_element(slot, *allocator_);
        ++size_;
        return slot;
    }

    T* insert(T* position, const T& value) {
        if (array_detail::inside(&value, data_, size_)) {
            // Copy first: the shift and a growth would move or free the bytes value points at.
            T copy(value);
            return insert(position, copy);
        }
        T* slot = insert(position);
        if (slot)
            *slot = value;
        return slot;
    }

    // Removes the element at position, keeping the order of the rest; returns position.
    T* erase(T* position) {
        if constexpr (!Plain)
            position->~T();
        std::memmove(static_cast<void*>(position), static_cast<const void*>(position + 1),
                     u64(end() - (position + 1)) * sizeof(T));
        --size_;
        return position;
    }

    // False, with both arrays as they were, when an allocator has no room for the other's
    // elements.
    bool swap(BasicArray& other) {
        if (allocator_ == other.allocator_) {
            // Same allocator on both sides: exchanging the storage gives what the copies would.
            T* data = data_;
            u32 size = size_, capacity = capacity_;
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.data_ = data;
            other.size_ = size;
            other.capacity_ = capacity;
            return true;
        }
        // All storage is in place before anything is copied over, so that no assignment can fail
        // halfway and leave one side with the other's elements and the other side empty.
        if (!room_for(other.size_) || !other.room_for(size_))
            return false;
        BasicArray temporary(*allocator_);
        temporary.assign(*this);
        if (temporary.size_ != size_)
            return false;
        assign(other);
        other.assign(temporary);
        return true;
    }

    u32 size() const { return size_; }
    u32 capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    Allocator& allocator() const { return *allocator_; }

    T& operator[](u32 i) { return data_[i]; }
    const T& operator[](u32 i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

private:
    // Grows as a resize to n would; false when the storage could not grow.
    bool room_for(u32 n) {
        if (n > capacity_)
            grow(n);
        return n <= capacity_;
    }

    void store(T* slot, const T& value) {
        if constexpr (!Plain)
            construct_element(slot, *allocator_);
        *slot = value;
    }

    u32 size_ = 0;
    u32 capacity_ = 0;
    T* data_ = nullptr;
    Allocator* allocator_;
};

// The general array: constructs elements as they come into being and destroys them as they go.
template <class T> class Array : public BasicArray<T, false> {
public:
    using BasicArray<T, false>::BasicArray;
};

// The plain-data twin of Array: same layout and growth; it never constructs, assigns element by
// element or destroys. New slots hold whatever the storage held.
template <class T> class PodArray : public BasicArray<T, true> {
public:
    using BasicArray<T, true>::BasicArray;
};

static_assert(PodArray<u8>::data_pointer_offset() == 8 && PodArray<u64>::data_pointer_offset() == 8,
              "render streams of source kind 0 read an array's data pointer at byte 8");

} // namespace korvalin

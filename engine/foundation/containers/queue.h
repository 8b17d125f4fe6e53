// Queue: a double-ended ring of one element type over an Array whose size is the ring length.
//
// Ownership: the queue owns its ring; the allocator is fixed at construction. Elements are moved
// by plain copies and every ring slot holds a constructed element, so popping or erasing never
// runs a destructor. A full ring grows to max(16, twice its length), keeping the order.
//
// Threads: no lock; one thread at a time or under the owner's lock. Failure: when the ring cannot
// grow, push_back and push_front add nothing and return false.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

template <class T> class Queue {
public:
    explicit Queue(Allocator& allocator) : ring_(allocator) {}

    bool push_back(const T& value) {
        if (count_ == length() && holds(value)) {
            T copy(value);
            return push_back(copy);
        }
        if (count_ == length() && !grow())
            return false;
        ring_[index(i32(offset_ + count_))] = value;
        ++count_;
        return true;
    }

    bool push_front(const T& value) {
        if (count_ == length() && holds(value)) {
            T copy(value);
            return push_front(copy);
        }
        if (count_ == length() && !grow())
            return false;
        offset_ = index(i32(offset_) - 1);
        ++count_;
        ring_[offset_] = value;
        return true;
    }

    // The queue must not be empty.
    T pop_front() {
        T value = ring_[offset_];
        offset_ = index(i32(offset_ + 1));
        --count_;
        return value;
    }

    // The queue must not be empty. The element stays in its slot.
    void pop_back() { --count_; }

    // Removes element i (0 <= i < size), moving the shorter side; returns i, which now names the
    // element that followed.
    u32 erase(u32 i) {
        if (i > count_ / 2) {
            shift(i32(i) + 1, i32(count_) - 1, -1);
        } else {
            shift(0, i32(i) - 1, 1);
            offset_ = index(i32(offset_ + 1));
        }
        --count_;
        return i;
    }

    // Moves the elements at positions first..last (inclusive) by that many positions.
    void shift(i32 first, i32 last, i32 by) {
        if (by < 0) {
            for (i32 j = first; j <= last; ++j)
                (*this)[u32(j + by)] = (*this)[u32(j)];
        } else if (by > 0) {
            for (i32 j = last; j >= first; --j)
                (*this)[u32(j + by)] = (*this)[u32(j)];
        }
    }

    // Grows by the same rule until n elements fit; false when the allocator has no memory.
    bool reserve(u32 n) {
        while (length() < n) {
            if (!grow())
                return false;
        }
        return true;
    }

    void clear() {
        offset_ = 0;
        count_ = 0;
    }

    u32 size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The ring length (slots allocated and constructed).
    u32 length() const { return ring_.size(); }
    // Ring index of the front element.
    u32 offset() const { return offset_; }

    // Element i from the front; positions past the back wrap around the ring.
    T& operator[](u32 i) { return ring_[index(i32(offset_ + i))]; }
    const T& operator[](u32 i) const { return ring_[index(i32(offset_ + i))]; }
    T& front() { return ring_[offset_]; }
    T& back() { return (*this)[count_ - 1]; }

private:
    // A value that lives in the ring must be copied out before a growth frees the ring.
    bool holds(const T& value) const {
        return array_detail::inside(&value, ring_.data(), ring_.size());
    }

    // Non-negative modulo of the ring length, so that offset - 1 at offset 0 is the last slot.
    u32 index(i32 a) const {
        i32 n = i32(length());
        i32 r = a % n;
        if (r < 1)
            r = (n + r) % n;
        return u32(r);
    }

    bool grow() {
        u32 old_length = length();
        u32 new_length = old_length * 2 > 16 ? old_length * 2 : 16;
        ring_.resize(new_length);
        if (ring_.size() != new_length)
            return false;
        // Elements that wrapped past the old end (old indices 0..) move behind the others.
        for (u32 i = old_length - offset_; i < count_; ++i)
            ring_[(offset_ + i) % new_length] = ring_[(offset_ + i) % old_length];
        return true;
    }

    Array<T> ring_;
    u32 offset_ = 0;
    u32 count_ = 0;
};

} // namespace korvalin

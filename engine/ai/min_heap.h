// MinHeap: a binary min-heap on an entry's f in an array (the parent of k at (k - 1) / 2), whose
// order among equal f values is part of its users' results: a pushed entry rises while strictly
// smaller than its parent; a pop refills the root's hole by sinking it along the smaller child
// (the right one on a tie) to the bottom, then lets the last entry rise from there.
//
// The storage comes from the allocator given (the callers' scoped temporary memory). One thread.
// Failure: push reports false, and keeps nothing, when the storage cannot grow.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

template <class Entry> class MinHeap {
public:
    MinHeap(Allocator& allocator, u32 capacity) : entries_(allocator) {
        entries_.set_capacity(capacity);
    }

    bool empty() const { return entries_.empty(); }
    u32 size() const { return entries_.size(); }
    // The entries in heap array order.
    const Entry& at(u32 i) const { return entries_[i]; }

    bool push(const Entry& entry) {
        u32 before = entries_.size();
        entries_.push_back(entry);
        if (entries_.size() == before)
            return false;
        rise(before, entry);
        return true;
    }

    // The heap must not be empty.
    Entry pop() {
        Entry result = entries_[0];
        Entry last = entries_.back();
        entries_.pop_back();
        u32 n = entries_.size();
        if (n == 0)
            return result;
        u32 hole = 0;
        while (2 * hole + 2 < n) {
            u32 child =
                entries_[2 * hole + 1].f < entries_[2 * hole + 2].f ? 2 * hole + 1 : 2 * hole + 2;
            entries_[hole] = entries_[child];
            hole = child;
        }
        if (2 * hole + 1 < n) {
            entries_[hole] = entries_[2 * hole + 1];
            hole = 2 * hole + 1;
        }
        rise(hole, last);
        return result;
    }

private:
    void rise(u32 at, const Entry& entry) {
        while (at > 0 && entry.f < entries_[(at - 1) / 2].f) {
            entries_[at] = entries_[(at - 1) / 2];
            at = (at - 1) / 2;
        }
        entries_[at] = entry;
    }

    PodArray<Entry> entries_;
};

} // namespace korvalin

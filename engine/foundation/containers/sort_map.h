// SortMap: a map from u32 keys to plain values, kept as an Array of entries sorted by key and
// searched by binary search. Keys compare as unsigned numbers; equal keys may stand side by side
// (insert does not look for the key first), and a search then stops at whichever it meets first.
//
// The map owns its entry array, on the allocator it was built with. Insert appends and sorts the
// whole array, so owners that add many entries at once append them to entries() and sort once.
// No lock. Failure: an insert the allocator cannot hold leaves the map as it was.
#pragma once

#include "foundation/containers/array.h"

#include <algorithm>

namespace korvalin {

template <class V> class SortMap {
public:
    struct Entry {
        u32 key;
        V value;
    };

    explicit SortMap(Allocator& allocator) : entries_(allocator) {}

    // The index of an entry with the key; size() when there is none.
    u32 find_index(u32 key) const {
        u32 lo = 0;
        u32 hi = entries_.size();
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            if (entries_[mid].key < key)
                lo = mid + 1;
            else if (key < entries_[mid].key)
                hi = mid;
            else
                return mid;
        }
        return entries_.size();
    }

    // The value of an entry with the key; null when there is none.
    V* find(u32 key) {
        u32 index = find_index(key);
        return index == entries_.size() ? nullptr : &entries_[index].value;
    }
    const V* find(u32 key) const {
        u32 index = find_index(key);
        return index == entries_.size() ? nullptr : &entries_[index].value;
    }

    void insert(u32 key, const V& value) {
        u32 size = entries_.size();
        entries_.push_back(Entry{key, value});
        if (entries_.size() != size)
            sort();
    }

    // True when an entry was removed; the others keep their order.
    bool remove(u32 key) {
        u32 index = find_index(key);
        if (index == entries_.size())
            return false;
        entries_.erase(entries_.begin() + index);
        return true;
    }

    void sort() {
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }

    u32 size() const { return entries_.size(); }
    Array<Entry>& entries() { return entries_; }
    const Array<Entry>& entries() const { return entries_; }

private:
    Array<Entry> entries_;
};

} // namespace korvalin

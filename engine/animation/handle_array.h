// HandleArray: records kept dense in one array, each reached by a u32 handle that stays the same
// for the record's life. A map from handle to slot, whose free entries chain the free handles; a
// map from slot to handle; the records. Releasing swaps the last record into the freed slot, so
// walks over records() see every live record once, in no lasting order.
//
// Owns its records and maps, from the allocator it is given. No lock. Failure: allocate returns
// invalid_handle when memory runs out and changes nothing. Handles that are not live are told
// apart by contains, which reads only the two maps.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

template <class T> class HandleArray {
public:
    static constexpr u32 invalid_handle = 0xFFFFFFFFu;

    explicit HandleArray(Allocator& allocator)
        : slot_of_(allocator), handle_of_(allocator), records_(allocator) {}

    // A new record, value-initialised; its handle, or invalid_handle without memory.
    u32 allocate() {
        u32 handle = free_head_;
        bool fresh = handle == slot_of_.size();
        if (!grow(slot_of_, fresh ? slot_of_.size() + 1 : slot_of_.size()) ||
            !grow(handle_of_, handle_of_.size() + 1) || !grow(records_, records_.size() + 1)) {
            // Undo the parts that grew, so that every map keeps its size.
            slot_of_.resize(fresh ? handle : slot_of_.size());
            handle_of_.resize(records_.size());
            return invalid_handle;
        }
        u32 slot = records_.size() - 1;
        free_head_ = fresh ? handle + 1 : slot_of_[handle];
        slot_of_[handle] = slot;
        handle_of_[slot] = handle;
        records_[slot] = T{};
        return handle;
    }

    void release(u32 handle) {
        u32 slot = slot_of_[handle];
        u32 last = records_.size() - 1;
        if (slot != last) {
            records_[slot] = records_[last];
            handle_of_[slot] = handle_of_[last];
            slot_of_[handle_of_[slot]] = slot;
        }
        records_.resize(last);
        handle_of_.resize(last);
        slot_of_[handle] = free_head_;
        free_head_ = handle;
    }

    bool contains(u32 handle) const {
        if (handle >= slot_of_.size())
            return false;
        u32 slot = slot_of_[handle];
        return slot < records_.size() && handle_of_[slot] == handle;
    }

    T& operator[](u32 handle) { return records_[slot_of_[handle]]; }
    const T& operator[](u32 handle) const { return records_[slot_of_[handle]]; }
    u32 slot(u32 handle) const { return slot_of_[handle]; }
    u32 handle_at(u32 slot) const { return handle_of_[slot]; }

    u32 size() const { return records_.size(); }
    PodArray<T>& records() { return records_; }
    const PodArray<T>& records() const { return records_; }

    // Debug walk: both maps agree for every record, and the free list reaches every other handle
    // once and ends at the map's size. False on the first broken link.
    bool verify() const {
        if (handle_of_.size() != records_.size())
            return false;
        for (u32 slot = 0; slot < records_.size(); ++slot) {
            u32 handle = handle_of_[slot];
            if (handle >= slot_of_.size() || slot_of_[handle] != slot)
                return false;
        }
        u32 free_count = 0;
        for (u32 handle = free_head_; handle != slot_of_.size(); handle = slot_of_[handle]) {
            if (handle > slot_of_.size() || contains(handle) || ++free_count > slot_of_.size())
                return false;
        }
        return free_count + records_.size() == slot_of_.size();
    }

private:
    template <class A> static bool grow(A& array, u32 n) {
        if (array.size() >= n)
            return true;
        return array.resize(n);
    }

    PodArray<u32> slot_of_;
    PodArray<u32> handle_of_;
    PodArray<T> records_;
    u32 free_head_ = 0;
};

} // namespace korvalin

/*
 * One binary search serves both find and remove; it holds because add appends ever larger ids and
 * erase keeps the order.
 */
#include "script/operation_map.h"

namespace korvalin {

u32 OperationMap::lower_bound(u32 id) const {
    u32 low = 0, high = entries_.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        // With ids 1, 4, 7 and a search for 5, the range goes from 0..3 to 2..3 to 2..2, the
        // position of 7.
        if (entries_[middle].id < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

u32 OperationMap::add(AsyncOperation* operation) {
    u32 id = last_id_ + 1;
    u32 size = entries_.size();
    entries_.push_back({id, operation});
    // An unchanged size is how a failed push_back shows; last_id_ then stays put, so the next add
    // tries the same id.
    if (entries_.size() == size)
        return 0;
    last_id_ = id;
    return id;
}

AsyncOperation* OperationMap::find(u32 id) const {
    u32 at = lower_bound(id);
    return at < entries_.size() && entries_[at].id == id ? entries_[at].operation : nullptr;
}

bool OperationMap::remove(u32 id) {
    u32 at = lower_bound(id);
    if (at == entries_.size() || entries_[at].id != id)
        return false;
    entries_.erase(entries_.begin() + at);
    return true;
}

} // namespace korvalin

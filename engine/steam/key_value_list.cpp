/*
 * position() finds either the key's own slot or the slot where it belongs, and set, erase and find
 * compare the key found there to tell which it is.
 */
#include "steam/key_value_list.h"

#include <cstring>

namespace korvalin {

u32 KeyValueList::position(const char* key) const {
    u32 low = 0, high = pairs_.size();
    while (low < high) {
        u32 middle = (low + high) / 2;
        if (std::strcmp(pairs_[middle].key.c_str(), key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// A new pair goes in at that slot, which keeps the order the binary search needs: with keys "a"
// and "c", "b" lands at 1.
void KeyValueList::set(const char* key, const char* value) {
    u32 at = position(key);
    if (at < pairs_.size() && pairs_[at].key == key) {
        pairs_[at].value = value;
        return;
    }
    Pair pair(pairs_.allocator());
    pair.key = key;
    pair.value = value;
    pairs_.insert(pairs_.begin() + at, pair);
}

void KeyValueList::erase(const char* key) {
    u32 at = position(key);
    if (at < pairs_.size() && pairs_[at].key == key)
        pairs_.erase(pairs_.begin() + at);
}

const char* KeyValueList::find(const char* key) const {
    u32 at = position(key);
    return at < pairs_.size() && pairs_[at].key == key ? pairs_[at].value.c_str() : nullptr;
}

} // namespace korvalin

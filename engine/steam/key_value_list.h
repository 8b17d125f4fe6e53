// KeyValueList: text values by text key, kept sorted by key (byte-wise) and searched by binary
// search; the game server's listing data and the rules a join object fetched.
//
// Ownership: owns copies of its texts, on the allocator it was made with. Threads: no lock.
// Failure: when the allocator has no memory a set leaves the list as it was.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/text/string.h"

namespace korvalin {

class KeyValueList {
public:
    explicit KeyValueList(Allocator& allocator) : pairs_(allocator) {}

    // Replaces the key's value, or adds the pair in its place.
    void set(const char* key, const char* value);
    void erase(const char* key);
    // Null when the key is absent.
    const char* find(const char* key) const;
    void clear() { pairs_.clear(); }
    u32 size() const { return pairs_.size(); }
    void swap(KeyValueList& other) { pairs_.swap(other.pairs_); }

private:
    struct Pair {
        explicit Pair(Allocator& allocator) : key(allocator), value(allocator) {}
        String key;
        String value;
    };
    // The first position whose key is not below key.
    u32 position(const char* key) const;

    Array<Pair> pairs_;
};

} // namespace korvalin

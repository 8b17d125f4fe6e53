// HashSet: keys, or records identified by a key part, in one entry array (see hash_table.h for
// the layout and the growth rule).
//
// KeyOf picks the part of a record that is hashed and compared (the whole key by default); the
// whole record is stored and written whole when it is inserted. Operations take a record and
// return entry indices. Erase leaves a freed entry's record as it was.
//
// Ownership: the set owns its entries. Threads: no lock. Failure: when the allocator has no
// memory a growing operation changes nothing and returns hash_no_entry.
#pragma once

#include "foundation/containers/hash_policies.h"
#include "foundation/containers/hash_table.h"

namespace korvalin {

template <class T> struct HashSetEntry {
    explicit HashSetEntry(Allocator& allocator) : key(hash_detail::make_default<T>(allocator)) {}

    T key;
    u32 next = hash_free_entry;
};

// The whole key is the key part.
struct WholeKey {
    template <class T> static const T& key(const T& record) { return record; }
};

namespace hash_detail {

template <class T, class Hash, class KeyOf> struct SetTraits {
    using Key = T;
    using Entry = HashSetEntry<T>;
    static const T& key(const Entry& entry) { return entry.key; }
    static u32 hash(const T& record) { return Hash::hash(KeyOf::key(record)); }
    static bool equal(const Entry& entry, const T& record) {
        return KeyOf::key(entry.key) == KeyOf::key(record);
    }
    static void store(Entry& entry, const T& record) { entry.key = record; }
    static void release(Entry&, Allocator&) {}
    static void reset(Entry& entry, Allocator& allocator) {
        hash_detail::reset(entry.key, allocator);
    }
    static void carry(Entry&, const Entry&) {}
};

} // namespace hash_detail

template <class T, class Hash = MurmurMix32, class KeyOf = WholeKey>
class HashSet : public HashTable<HashSetEntry<T>, hash_detail::SetTraits<T, Hash, KeyOf>> {
    using Table = HashTable<HashSetEntry<T>, hash_detail::SetTraits<T, Hash, KeyOf>>;

public:
    using Entry = HashSetEntry<T>;

    // Owns no storage until the first growing insertion builds 19 buckets.
    explicit HashSet(Allocator& allocator) : Table(allocator) {}
    HashSet(u32 buckets, u32 spare, Allocator& allocator) : Table(buckets, spare, allocator) {}
};

} // namespace korvalin

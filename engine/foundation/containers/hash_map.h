// HashMap: keys to values in one entry array, no allocation per key (see hash_table.h for the
// layout and the growth rule).
//
// The hash is a policy fixed by the map's type (hash_policies.h; MurmurMix32 by default). Keys
// compare with ==. Keys and values that can be constructed from an Allocator& (strings, arrays,
// nested containers) are constructed on the map's allocator; a freed entry keeps a default key
// and value, so a newly inserted key starts with a default value.
//
// Indices and value addresses survive lookups and insertions of keys already present; an
// insertion that may grow, clear and rehash invalidate all of them, and erase moves the successor
// of an erased bucket head into the head.
//
// Ownership: the map owns its entries and the storage their values own. Threads: no lock.
// Failure: when the allocator has no memory a growing operation changes nothing and returns null
// (value addresses) or hash_no_entry (indices).
#pragma once

#include "foundation/containers/hash_policies.h"
#include "foundation/containers/hash_table.h"

namespace korvalin {

template <class K, class V> struct HashMapEntry {
    explicit HashMapEntry(Allocator& allocator)
        : key(hash_detail::make_default<K>(allocator)),
          value(hash_detail::make_default<V>(allocator)) {}

    K key;
    V value;
    u32 next = hash_free_entry;
};

namespace hash_detail {

template <class K, class V, class Hash> struct MapTraits {
    using Key = K;
    using Entry = HashMapEntry<K, V>;
    static const K& key(const Entry& entry) { return entry.key; }
    static u32 hash(const K& key) { return Hash::hash(key); }
    static bool equal(const Entry& entry, const K& key) { return entry.key == key; }
    static void store(Entry& entry, const K& key) { entry.key = key; }
    static void release(Entry& entry, Allocator& allocator) { reset(entry, allocator); }
    static void reset(Entry& entry, Allocator& allocator) {
        hash_detail::reset(entry.key, allocator);
        hash_detail::reset(entry.value, allocator);
    }
    static void carry(Entry& to, const Entry& from) { to.value = from.value; }
};

} // namespace hash_detail

template <class K, class V, class Hash = MurmurMix32>
class HashMap : public HashTable<HashMapEntry<K, V>, hash_detail::MapTraits<K, V, Hash>> {
    using Table = HashTable<HashMapEntry<K, V>, hash_detail::MapTraits<K, V, Hash>>;

public:
    using Entry = HashMapEntry<K, V>;

    // Owns no storage until the first growing insertion builds 19 buckets.
    explicit HashMap(Allocator& allocator) : Table(allocator) {}
    HashMap(u32 buckets, u32 spare, Allocator& allocator) : Table(buckets, spare, allocator) {}

    // The value of a key that is present; null when it is absent.
    V* get(const K& key) {
        u32 i = this->find(key);
        return i == hash_no_entry ? nullptr : &this->entry(i).value;
    }
    const V* get(const K& key) const {
        u32 i = this->find(key);
        return i == hash_no_entry ? nullptr : &this->entry(i).value;
    }

    // The key's value, inserting the key with a default value when absent.
    V* get_or_insert(const K& key) {
        u32 i = Table::get_or_insert(key);
        return i == hash_no_entry ? nullptr : &this->entry(i).value;
    }

    bool set(const K& key, const V& value) {
        if (this->holds(&value)) {
            // The value lives in the entries that an insertion may rebuild.
            V copy(value);
            return set(key, copy);
        }
        V* slot = get_or_insert(key);
        if (!slot)
            return false;
        *slot = value;
        return true;
    }

    // Gives the key the number of keys held before the call: the n-th distinct key inserted into
    // a fresh map gets n - 1.
    bool insert_indexed(const K& key) { return set(key, V(this->size())); }
};

} // namespace korvalin

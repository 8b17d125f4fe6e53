// HashTable: the coalesced-chaining core shared by HashMap and HashSet. Use those; this header
// holds what they have in common.
//
// One Array of entries on the container's allocator: the first num_buckets entries are the bucket
// heads, the rest an overflow region handed out front to back and recycled through a free list.
// Entries link by index in their next field:
//   hash_free_entry      free: never used, or a head emptied by erase or clear
//   0 ... 0x7ffffffe     live, index of the next entry of the same chain
//   hash_chain_end       live, last of its chain (also "no entry" for find)
//   0x80000000 | i       on the free list, i the next free-list entry
//   hash_free_list_end   on the free list, last of it
// An entry is live exactly when bit 31 of next is clear. A table only grows when a new key
// arrives and no overflow entry is left (or on rehash and reserve); nothing shrinks it.
//
// Ownership: the table owns its entries; the allocator is fixed at construction, and copies and
// swaps move entries, never allocators. Threads: no lock; the owner guards a shared table.
// Failure: when the allocator has no memory a growing operation leaves the table as it was and
// reports no entry (hash_chain_end, or null for value addresses).
#pragma once

#include "foundation/containers/array.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace korvalin {

constexpr u32 hash_free_entry = 0xfffffffeu;
constexpr u32 hash_chain_end = 0x7fffffffu;
constexpr u32 hash_no_entry = hash_chain_end;
constexpr u32 hash_free_list_end = 0xffffffffu;
constexpr u32 hash_free_list_bit = 0x80000000u;

namespace hash_detail {

// A new key, value or record: on the table's allocator when its type takes one.
template <class T> T make_default(Allocator& allocator) {
    if constexpr (std::is_constructible_v<T, Allocator&>)
        return T(allocator);
    else
        return T();
}

// Plain data becomes zero; a value that owns storage is emptied by assignment and keeps it.
template <class T> void reset(T& value, Allocator& allocator) {
    if constexpr (std::is_trivially_copyable_v<T>) {
        value = T();
    } else {
        T blank = make_default<T>(allocator);
        value = blank;
    }
}

// h mod n without a division, which costs several times a multiplication: with m = ceil(2^64 / n),
// the high word of (m * h mod 2^64) * n is h mod n for every 32-bit h and n. n = 1 gives m = 0.
inline u64 remainder_multiplier(u32 n) {
    return n ? ~u64(0) / n + 1 : 0;
}
inline u32 remainder(u32 h, u64 multiplier, u32 n) {
    return u32((unsigned __int128)(multiplier * h) * n >> 64);
}

inline u32 rebuild_buckets(u32 used) {
    return used > 9 ? 2 * used + 1 : 19;
}
inline u32 spare_for(u32 buckets) {
    return u32(f32(buckets) * 0.37f + 1.0f);
}
inline u32 reserve_buckets(u32 expected) {
    u32 buckets = u32(f32(expected) * 1.37f);
    return buckets > 26 ? buckets : 26;
}

template <class Entry> class Iterator {
public:
    Iterator(Entry* at, Entry* end) : at_(at), end_(end) { skip(); }
    Entry& operator*() const { return *at_; }
    Entry* operator->() const { return at_; }
    Iterator& operator++() {
        ++at_;
        skip();
        return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

private:
    void skip() {
        while (at_ != end_ && (at_->next & hash_free_list_bit))
            ++at_;
    }
    Entry* at_;
    Entry* end_;
};

} // namespace hash_detail

// Traits supply the entry handling of one container kind:
//   Key                      what lookups take (a key, or a whole set record)
//   hash(key), equal(entry, key)
//   store(entry, key)        writes the key (or the whole record) into a claimed entry
//   release(entry, alloc)    what erase leaves in a freed entry
//   reset(entry, alloc)      what clear leaves in a live entry
//   carry(to, from)          what a rebuild copies besides the key
template <class Entry, class Traits> class HashTable {
public:
    using Key = typename Traits::Key;
    using iterator = hash_detail::Iterator<Entry>;
    using const_iterator = hash_detail::Iterator<const Entry>;

    explicit HashTable(Allocator& allocator) : entries_(allocator) {}

    HashTable(u32 buckets, u32 spare, Allocator& allocator) : entries_(allocator) {
        build(buckets, spare);
    }

    // Takes the source's allocator.
    HashTable(const HashTable& other) : entries_(other.entries_) {
        if (entries_.size() == other.entries_.size())
            copy_counters(other);
    }

    // Copies the entries into this table's own storage; on failure the table is left as it was.
    HashTable& operator=(const HashTable& other) {
        if (this == &other)
            return *this;
        entries_.assign(other.entries_);
        if (entries_.size() == other.entries_.size())
            copy_counters(other);
        return *this;
    }

    u32 find(const Key& key) const {
        if (used_ == 0)
            return hash_no_entry;
        u32 b = bucket_of(key);
        // A head is never on the free list: its next is a link, the chain end or free. Testing
        // the end of the chain and a free head in one comparison leaves a miss one branch the
        // processor rarely guesses wrong; a wrong guess stalls the loads of the lookups after it.
        u32 head_next = entries_[b].next;
        if (!(head_next & hash_free_list_bit) && Traits::equal(entries_[b], key))
            return b;
        if (head_next >= hash_chain_end)
            return hash_no_entry;
        for (u32 i = head_next;;) {
            if (Traits::equal(entries_[i], key))
                return i;
            if (entries_[i].next == hash_chain_end)
                return hash_no_entry;
            i = entries_[i].next;
        }
    }

    // Finds or inserts the key without growing. Returns hash_no_entry instead of writing past the
    // table when there are no buckets, or when the key's head is taken and no overflow is left.
    u32 insert(const Key& key) {
        if (num_buckets_ == 0)
            return hash_no_entry;
        u32 i = bucket_of(key);
        if (entries_[i].next == hash_free_entry) {
            Traits::store(entries_[i], key);
            entries_[i].next = hash_chain_end;
            ++used_;
            return i;
        }
        for (;;) {
            if (Traits::equal(entries_[i], key))
                return i;
            if (entries_[i].next == hash_chain_end)
                break;
            i = entries_[i].next;
        }
        u32 e;
        if (free_list_ != hash_free_list_end) {
            e = free_list_ & ~hash_free_list_bit;
            free_list_ = entries_[e].next;
        } else if (spare_ != 0) {
            e = entries_.size() - spare_;
            --spare_;
        } else {
            return hash_no_entry;
        }
        entries_[i].next = e;
        Traits::store(entries_[e], key);
        entries_[e].next = hash_chain_end;
        ++used_;
        return e;
    }

    // Finds or inserts the key, rebuilding first when a new key may find no overflow entry.
    u32 get_or_insert(const Key& key) {
        if (num_buckets_ != 0 && has_overflow())
            return insert(key);
        u32 found = find(key);
        if (found != hash_no_entry)
            return found;
        if (holds(&key)) {
            // The key lives in the entries about to be rebuilt.
            Key copy(key);
            return get_or_insert(copy);
        }
        if (!rehash(hash_detail::rebuild_buckets(used_)))
            return hash_no_entry;
        // Keys that still share the key's bucket after the rebuild may have used all of the
        // overflow; more buckets bring more overflow, so grow until the key has a place.
        while (!has_overflow() && entries_[bucket_of(key)].next != hash_free_entry) {
            if (!rehash(2 * num_buckets_ + 1))
                return hash_no_entry;
        }
        return insert(key);
    }

    void erase(const Key& key) {
        if (num_buckets_ == 0)
            return;
        u32 b = bucket_of(key);
        Entry& head = entries_[b];
        if (head.next == hash_free_entry)
            return;
        if (Traits::equal(head, key)) {
            if (head.next == hash_chain_end) {
                // A head never goes on the free list.
                Traits::release(head, entries_.allocator());
                head.next = hash_free_entry;
                --used_;
                return;
            }
            // The successor moves into the head, so that key's index becomes b.
            u32 s = head.next;
            move_into_head(head, entries_[s]);
            free_entry(s);
            return;
        }
        u32 p = b;
        while (entries_[p].next != hash_chain_end) {
            u32 e = entries_[p].next;
            if (Traits::equal(entries_[e], key)) {
                entries_[p].next = entries_[e].next;
                free_entry(e);
                return;
            }
            p = e;
        }
    }

    // Rebuilds the table with the given number of buckets (at least one). False, and the table
    // unchanged, when the allocator has no memory for it.
    bool rehash(u32 buckets) {
        if (buckets == 0)
            buckets = 1;
        u32 spare = hash_detail::spare_for(buckets);
        if (u64(buckets) + spare >= hash_chain_end)
            return false;
        HashTable rebuilt(buckets, spare, entries_.allocator());
        if (rebuilt.num_buckets_ == 0)
            return false;
        // Free-list entries have bit 31 set like free ones: the walk over live entries skips
        // both, and the free list ends up empty in the new table.
        for (const Entry& entry : *this) {
            u32 i = rebuilt.get_or_insert(Traits::key(entry));
            if (i == hash_no_entry)
                return false;
            Traits::carry(rebuilt.entries_[i], entry);
        }
        entries_.swap(rebuilt.entries_);
        copy_counters(rebuilt);
        return true;
    }

    bool reserve(u32 expected) { return rehash(hash_detail::reserve_buckets(expected)); }

    void clear() {
        for (Entry& entry : entries_) {
            if (!(entry.next & hash_free_list_bit))
                Traits::reset(entry, entries_.allocator());
            entry.next = hash_free_entry;
        }
        used_ = 0;
        free_list_ = hash_free_list_end;
        spare_ = entries_.size() - num_buckets_;
    }

    // Exchanges the entries and the counters; each table keeps its allocator. False, with both
    // tables as they were, when an allocator has no room for the other's entries.
    bool swap(HashTable& other) {
        if (!entries_.swap(other.entries_))
            return false;
        std::swap(used_, other.used_);
        std::swap(num_buckets_, other.num_buckets_);
        std::swap(bucket_multiplier_, other.bucket_multiplier_);
        std::swap(spare_, other.spare_);
        std::swap(free_list_, other.free_list_);
        return true;
    }

    u32 size() const { return used_; }
    bool empty() const { return used_ == 0; }
    u32 num_buckets() const { return num_buckets_; }
    u32 spare() const { return spare_; }
    u32 free_list() const { return free_list_; }
    u32 num_entries() const { return entries_.size(); }
    Allocator& allocator() const { return entries_.allocator(); }

    // Any entry by index, live or not; find and insert return these indices.
    Entry& entry(u32 index) { return entries_[index]; }
    const Entry& entry(u32 index) const { return entries_[index]; }

    // Live entries in index order: bucket heads by bucket, then the overflow region. Defined
    // only while the table is not modified.
    iterator begin() { return iterator(entries_.begin(), entries_.end()); }
    iterator end() { return iterator(entries_.end(), entries_.end()); }
    const_iterator begin() const { return const_iterator(entries_.begin(), entries_.end()); }
    const_iterator end() const { return const_iterator(entries_.end(), entries_.end()); }

protected:
    // True when a reference handed in points into the entries.
    bool holds(const void* address) const {
        auto at = reinterpret_cast<uintptr_t>(address);
        return at >= reinterpret_cast<uintptr_t>(entries_.begin()) &&
               at < reinterpret_cast<uintptr_t>(entries_.end());
    }

private:
    void build(u32 buckets, u32 spare) {
        entries_.resize(buckets + spare);
        if (entries_.size() != buckets + spare)
            return;
        num_buckets_ = buckets;
        bucket_multiplier_ = hash_detail::remainder_multiplier(buckets);
        spare_ = spare;
    }

    u32 bucket_of(const Key& key) const {
        return hash_detail::remainder(Traits::hash(key), bucket_multiplier_, num_buckets_);
    }
    bool has_overflow() const { return spare_ != 0 || free_list_ != hash_free_list_end; }

    // Plain entries are copied. Entries that own storage exchange their bytes instead (entries
    // are relocatable): a copy could need memory, and failing would leave the successor's key
    // with the erased value. The successor's slot then holds the erased entry until it is freed.
    static void move_into_head(Entry& head, Entry& successor) {
        if constexpr (std::is_trivially_copyable_v<Entry>) {
            head = successor;
        } else {
            alignas(Entry) unsigned char held[sizeof(Entry)];
            std::memcpy(held, static_cast<void*>(&head), sizeof(Entry));
            std::memcpy(static_cast<void*>(&head), static_cast<void*>(&successor), sizeof(Entry));
            std::memcpy(static_cast<void*>(&successor), held, sizeof(Entry));
        }
    }

    // The free list is last-freed-first.
    void free_entry(u32 e) {
        Traits::release(entries_[e], entries_.allocator());
        entries_[e].next = free_list_;
        free_list_ = e | hash_free_list_bit;
        --used_;
    }

    void copy_counters(const HashTable& other) {
        used_ = other.used_;
        num_buckets_ = other.num_buckets_;
        bucket_multiplier_ = other.bucket_multiplier_;
        spare_ = other.spare_;
        free_list_ = other.free_list_;
    }

    Array<Entry> entries_;
    u64 bucket_multiplier_ = 0; // ceil(2^64 / num_buckets_), 0 without buckets
    u32 used_ = 0;
    u32 num_buckets_ = 0;
    u32 spare_ = 0;
    u32 free_list_ = hash_free_list_end;
};

} // namespace korvalin

// The Vulkan back end's caches of pipelines, layouts and samplers: maps from plain-struct keys to
// Vulkan handles, open addressing with linear probing. A key is a struct of words with no
// padding, made value-initialised and compared byte for byte; its hash is computed once, when the
// key is made, by hash_key.
//
// Ownership: the map holds copies of keys and the handles (which the back end destroys). One
// thread at a time: the device's maps under its lock, a recorder's by the thread recording. Failure: growth throws nothing
// but std::bad_alloc, as the standard containers the layer uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace korvalin::d3d11::vulkan {

// Mixes the key's 64-bit words.
template <class Key> uint64_t hash_key(const Key& key) {
    static_assert(sizeof(Key) % 8 == 0 && std::is_trivially_copyable_v<Key>,
                  "keys are whole words");
    uint64_t words[sizeof(Key) / 8];
    std::memcpy(words, &key, sizeof key);
    uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (uint64_t word : words) {
        hash ^= word + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
        hash *= 0xFF51AFD7ED558CCDull;
    }
    return hash ^ (hash >> 33);
}

template <class Key, class Value> class KeyedCache {
public:
    // Null when the key is absent.
    const Value* find(const Key& key, uint64_t hash) const {
        if (slots_.empty())
            return nullptr;
        for (size_t at = hash & mask();; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (!slot.used)
                return nullptr;
            if (slot.hash == hash && std::memcmp(&slot.key, &key, sizeof key) == 0)
                return &slot.value;
        }
    }
    // The key must be absent.
    void insert(const Key& key, uint64_t hash, const Value& value) {
        if ((count_ + 1) * 4 > slots_.size() * 3)
            grow();
        place(Slot{hash, key, value, true});
        ++count_;
    }
    template <class F> void for_each(F visit) {
        for (Slot& slot : slots_)
            if (slot.used)
                visit(slot.value);
    }
    void clear() {
        slots_.clear();
        count_ = 0;
    }

private:
    struct Slot {
        uint64_t hash;
        Key key;
        Value value;
        bool used;
    };
    size_t mask() const { return slots_.size() - 1; }
    void place(const Slot& slot) {
        size_t at = slot.hash & mask();
        while (slots_[at].used)
            at = (at + 1) & mask();
        slots_[at] = slot;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (const Slot& slot : old)
            if (slot.used)
                place(slot);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

} // namespace korvalin::d3d11::vulkan

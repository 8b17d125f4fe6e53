// Hash policies of HashMap and HashSet: how a key becomes the unsigned 32-bit hash whose remainder
// by the bucket count picks its bucket.
//
// A policy is a stateless type with a static hash(key); it is part of the container's type. The
// mixes are pure functions, safe on any thread; all arithmetic wraps.
#pragma once

#include "foundation/text/id_hash.h"
#include "foundation/text/murmur_hash.h"

#include <cstring>
#include <type_traits>

namespace korvalin {

// The MurmurHash2 block mix of one word, without seed and final mix.
constexpr u32 murmur_mix_32(u32 k) {
    u32 t = k * 0x5bd1e995u;
    return (t ^ (t >> 24)) * 0x5bd1e995u;
}

// The MurmurHash64A block mix, folded to 32 bits and mixed once more.
constexpr u32 murmur_mix_64(u64 k) {
    u64 c = k * 0xc6a4a7935bd1e995ull;
    return u32(c ^ (c >> 47)) * 0x5bd1e995u;
}

// MurmurHash2 of the key's bytes; only for keys whose bytes are all value (no padding).
template <class K> u32 key_bytes_hash(const K& key) {
    static_assert(std::has_unique_object_representations_v<K>, "key bytes must all be value");
    return murmur_hash_32(&key, i32(sizeof(K)), 0);
}

constexpr u32 low_bits_hash(u64 key) {
    return u32(key);
}
constexpr u32 high_bits_hash(u64 key) {
    return u32(key >> 32);
}
constexpr u32 cell_hash(i32 x, i32 y) {
    return (u32(x) * 6551u) ^ u32(y);
}
constexpr u32 xor_halves_hash(u64 a, u64 b) {
    return u32(a) ^ u32(b);
}

// The integer a scalar key stands for: integers, enums, pointers and name ids.
template <class K> constexpr u64 key_bits(const K& key) {
    if constexpr (std::is_same_v<K, IdHash64> || std::is_same_v<K, IdHash32>)
        return key.id;
    else if constexpr (std::is_pointer_v<K>)
        return u64(reinterpret_cast<uintptr_t>(key));
    else if constexpr (std::is_enum_v<K>)
        return u64(std::underlying_type_t<K>(key));
    else
        return u64(key);
}

// The default: integer, pointer and id keys, of which only the low 32 bits enter.
struct MurmurMix32 {
    template <class K> static u32 hash(const K& key) { return murmur_mix_32(u32(key_bits(key))); }
};

// 64-bit keys whose high half matters.
struct MurmurMix64 {
    template <class K> static u32 hash(const K& key) { return murmur_mix_64(key_bits(key)); }
};

struct KeyBytesHash {
    template <class K> static u32 hash(const K& key) { return key_bytes_hash(key); }
};

// Keys that already are hash values.
struct LowBitsHash {
    template <class K> static u32 hash(const K& key) { return low_bits_hash(key_bits(key)); }
};

// IdHash64 keys: the high half is the IdHash32 of the same name.
struct HighBitsHash {
    template <class K> static u32 hash(const K& key) { return high_bits_hash(key_bits(key)); }
};

// Grid cells: any key with signed 32-bit members x and y.
struct CellHash {
    template <class K> static u32 hash(const K& key) { return cell_hash(key.x, key.y); }
};

// Keys of two 64-bit words.
struct XorHalvesHash {
    template <class K> static u32 hash(const K& key) {
        static_assert(sizeof(K) == 16, "a key of two 64-bit words");
        u64 words[2];
        std::memcpy(words, &key, sizeof words);
        return xor_halves_hash(words[0], words[1]);
    }
};

} // namespace korvalin

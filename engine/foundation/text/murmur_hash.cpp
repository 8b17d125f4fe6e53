/*
 * Hashes byte runs by mixing whole blocks, then the leftover bytes, then the state itself so that
 * late input reaches the low bits. Blocks are read in the machine's byte order, so results match
 * only between machines that share it. hash_combine_64 stands apart and mixes two finished 64-bit
 * values.
 */
#include "foundation/text/murmur_hash.h"

#include <cstring>

namespace korvalin {

namespace {

inline u32 load_32(const unsigned char* p) {
    u32 value;
    // Copying lets the bytes start at any alignment.
    std::memcpy(&value, p, 4);
    return value;
}

inline u64 load_64(const unsigned char* p) {
    u64 value;
    std::memcpy(&value, p, 8);
    return value;
}

} // namespace

u32 murmur_hash_32(const void* data, i32 length, u32 seed) {
    constexpr u32 m = 0x5bd1e995u;
    const auto* bytes = static_cast<const unsigned char*>(data);
    u32 h = seed ^ u32(length);
    i32 blocks = length / 4;
    for (i32 i = 0; i < blocks; ++i, bytes += 4) {
        u32 k = load_32(bytes);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    // The loop left bytes at the tail; 7 bytes make one block and enter at case 3.
    switch (length & 3) {
    case 3:
        h ^= u32(bytes[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= u32(bytes[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= u32(bytes[0]);
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

u64 murmur_hash_64(const void* data, i32 length, u64 seed) {
    constexpr u64 m = 0xc6a4a7935bd1e995ull;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // With length 0 and seed 0 the state starts at 0 and every later step keeps it there.
    u64 h = seed ^ (u64(i64(length)) * m);
    i32 blocks = length / 8;
    for (i32 i = 0; i < blocks; ++i, bytes += 8) {
        u64 k = load_64(bytes);
        k *= m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
    }
    // 13 bytes leave 5, entering at case 5; with no tail the extra multiply is skipped.
    switch (length & 7) {
    case 7:
        h ^= u64(bytes[6]) << 48;
        [[fallthrough]];
    case 6:
        h ^= u64(bytes[5]) << 40;
        [[fallthrough]];
    case 5:
        h ^= u64(bytes[4]) << 32;
        [[fallthrough]];
    case 4:
        h ^= u64(bytes[3]) << 24;
        [[fallthrough]];
    case 3:
        h ^= u64(bytes[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= u64(bytes[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= u64(bytes[0]);
        h *= m;
    }
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return h;
}

u64 hash_combine_64(u64 a, u64 b) {
    constexpr u64 k = 0x5f7a0ea7e59b19bdull;
    constexpr u64 c = 0x35253c9ade8f4ca8ull;
    u64 t = (a ^ (a >> 47)) * k;
    t = (t ^ (t >> 47)) * k;
    // b joins only after a has been mixed twice, so the order of the arguments matters.
    u64 h = (t ^ b ^ c) * k;
    return (h ^ (h >> 47)) * k;
}

} // namespace korvalin

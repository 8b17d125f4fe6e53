// IdHash64 and IdHash32: names turned into ids that are compared, sorted and hashed as integers.
//
// IdHash64 is the MurmurHash64A (seed 0) of the name's bytes; IdHash32 is its high 32 bits. The
// empty name is 0 in both. Pure and safe on any thread. to_string writes "#ID[...]" into a ring
// of the calling thread: a text stays intact while up to 7 (64-bit) or 12 (32-bit) further texts
// of the same width are made on that thread.
#pragma once

#include "foundation/text/murmur_hash.h"

#include <cstring>

namespace korvalin {

struct IdHash64 {
    u64 id = 0;

    constexpr IdHash64() = default;
    constexpr explicit IdHash64(u64 value) : id(value) {}
    explicit IdHash64(const char* name) : id(murmur_hash_64(name, i32(std::strlen(name)), 0)) {}
    static IdHash64 from_data(i32 length, const void* bytes) {
        return IdHash64(murmur_hash_64(bytes, length, 0));
    }
    static const char* to_string(IdHash64 value);

    friend constexpr bool operator==(IdHash64 a, IdHash64 b) { return a.id == b.id; }
    friend constexpr bool operator!=(IdHash64 a, IdHash64 b) { return a.id != b.id; }
    friend constexpr bool operator<(IdHash64 a, IdHash64 b) { return a.id < b.id; }
};

struct IdHash32 {
    u32 id = 0;

    constexpr IdHash32() = default;
    constexpr explicit IdHash32(u32 value) : id(value) {}
    explicit IdHash32(const char* name) : id(u32(IdHash64(name).id >> 32)) {}
    static IdHash32 from_data(i32 length, const void* bytes) {
        return IdHash32(u32(IdHash64::from_data(length, bytes).id >> 32));
    }
    static const char* to_string(IdHash32 value);

    friend constexpr bool operator==(IdHash32 a, IdHash32 b) { return a.id == b.id; }
    friend constexpr bool operator!=(IdHash32 a, IdHash32 b) { return a.id != b.id; }
    friend constexpr bool operator<(IdHash32 a, IdHash32 b) { return a.id < b.id; }
};

inline u64 hash_id_64(IdHash64 id) {
    return hash_combine_64(id.id, 0);
}

} // namespace korvalin

// The foundation's hash functions: MurmurHash2 (32-bit), MurmurHash64A and a 64-bit mix.
//
// Pure functions, safe on any thread; blocks are read little-endian from any address.
#pragma once

#include "foundation/types.h"

namespace korvalin {

u32 murmur_hash_32(const void* data, i32 length, u32 seed);
u64 murmur_hash_64(const void* data, i32 length, u64 seed);
u64 hash_combine_64(u64 a, u64 b);

} // namespace korvalin

// LanDataBlock: a LAN lobby's data, or one member's: key and value texts, each NUL-terminated,
// pair after pair without a count, as they travel. It goes out in chunks of 1024 bytes, one
// datagram each ({type, u32 total length, u16 chunk index, bytes}, big-endian), and is rebuilt
// chunk by chunk on the other side; both sides compare hashes of the whole block to know when
// every chunk has arrived.
//
// Ownership: the block owns its bytes, from the allocator it is given. Threads: one at a time
// (the main thread). Failure: set refuses a pair that would take the block past max_size; a chunk
// that cannot be stored whole (a total over max_size, an index not below the chunk count, fewer
// bytes than the chunk holds, a header cut short) is refused and changes nothing. Lookups stop at
// the block's end, so received bytes without their NULs are read only as far as they go.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class BitStream;

class LanDataBlock {
public:
    static constexpr u32 chunk_size = 1024;
    static constexpr u32 chunk_header = 7; // type, total length, chunk index
    static constexpr u32 max_size = 64 * 1024;

    explicit LanDataBlock(Allocator& allocator) : bytes_(allocator) {}

    // The value of key, or null when the block has no such pair.
    const char* find(const char* key) const;
    // Whether the block changed. A key that holds this value already changes nothing; otherwise
    // its old pair goes and the new pair is appended.
    bool set(const char* key, const char* value);

    // murmur_hash_64 of every byte, seed 0.
    u64 hash() const;
    u32 size() const { return bytes_.size(); }
    const u8* data() const { return bytes_.data(); }
    u32 chunk_count() const { return (bytes_.size() + chunk_size - 1) / chunk_size; }
    // Writes the datagram of chunk index (below chunk_count) behind type into out, which holds
    // chunk_header + chunk_size bytes; returns its length.
    u32 write_chunk(u8 type, u32 index, u8* out) const;
    // Reads one chunk's body (after the type byte) and stores it, first resizing the block to the
    // total length (kept bytes stay, new ones are 0). Whether it was stored.
    bool store_chunk(BitStream& body);

private:
    PodArray<u8> bytes_;
};

} // namespace korvalin

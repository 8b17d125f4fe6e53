// SHA-1 (FIPS 180) and HMAC over it (RFC 2104, 64-byte block), both streamed: a message of any
// length goes through update in pieces, so nothing bounds its size.
//
// Plain values on the caller's stack; no allocation, any thread, one thread per object.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Sha1 {
public:
    static constexpr u32 digest_size = 20;
    static constexpr u32 block_size = 64;

    Sha1();
    void update(const void* data, u64 size);
    // Pads and writes the digest; the object must not be updated afterwards.
    void finish(u8 (&digest)[digest_size]);

private:
    void block(const u8* data);

    u32 state_[5];
    u64 length_ = 0; // bytes seen
    u8 buffer_[block_size];
};

void sha1(const void* data, u64 size, u8 (&digest)[Sha1::digest_size]);

class HmacSha1 {
public:
    // A key longer than a block stands for its SHA-1 digest; a shorter one is zero-padded.
    HmacSha1(const void* key, u64 key_size);
    void update(const void* data, u64 size) { inner_.update(data, size); }
    void finish(u8 (&digest)[Sha1::digest_size]);

private:
    Sha1 inner_;
    u8 outer_pad_[Sha1::block_size];
};

} // namespace korvalin

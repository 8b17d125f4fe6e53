// MD5 message digest (RFC 1321), streamed: init, update any number of times, finish.
//
// A plain value on the caller's stack; no allocation, any thread, one thread per object.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Md5 {
public:
    static constexpr u32 digest_size = 16;

    Md5();
    void update(const void* data, u64 size);
    // Pads, writes the 16-byte digest and leaves the object to be re-initialized before reuse.
    void finish(u8 (&digest)[digest_size]);

private:
    void block(const u8* data);

    u32 state_[4];
    u64 length_ = 0; // bytes seen
    u8 buffer_[64];
};

void md5(const void* data, u64 size, u8 (&digest)[Md5::digest_size]);

} // namespace korvalin

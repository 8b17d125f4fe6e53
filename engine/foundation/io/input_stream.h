// InputStream: a buffered byte source. The buffer fields are public so that archives copy
// straight out of the buffer; a virtual call is made only to refill or reposition.
//
// The stream's owner (often a SharedHandle) destroys it; one thread uses a stream at a time.
// A stream never hands out bytes past its size: at the end fill returns fewer bytes than asked,
// possibly 0, and the caller decides. A read that delivered fewer bytes than the stream expected
// sets error, which stays set.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class InputStream {
public:
    InputStream() = default;
    virtual ~InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Makes the next byte handed out the one at offset.
    virtual void seek(u64 offset) { (void)offset; }
    virtual void set_read_size(u32 bytes) { (void)bytes; }
    // Keeps the unread bytes, reads more, and returns the bytes now available; with minimum 0 it
    // may only start a read ahead.
    virtual u32 fill(u32 minimum) = 0;
    // True when no read is outstanding, so that fill will not block.
    virtual bool poll() = 0;

    u64 tell() const { return position + u64(cursor - start); }
    u32 available() const { return u32(start + buffered - cursor); }

    u64 size = 0;               // bytes the stream carries
    u64 position = 0;           // stream offset of the byte at start
    const u8* start = nullptr;  // first valid byte of the buffer
    const u8* cursor = nullptr; // next byte to hand out
    u32 buffered = 0;           // valid bytes from start
    bool error = false;
};

} // namespace korvalin

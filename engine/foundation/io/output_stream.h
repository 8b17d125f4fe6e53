// OutputStream: a buffered byte sink. write copies into the buffer and calls the virtual flush
// only when a full buffer meets more bytes.
//
// The stream's owner (often a SharedHandle) destroys it, which writes what is buffered; one
// thread uses a stream at a time. A write the destination refused sets error, which stays set:
// callers that must know flush and test it before they let the stream go.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace korvalin {

class OutputStream {
public:
    OutputStream() = default;
    virtual ~OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Writes what is buffered, then makes offset the place of the next byte.
    virtual void seek(u64 offset) { (void)offset; }
    // Hands the buffered bytes to the destination and returns the new position.
    virtual u64 flush() = 0;

    void write(const void* data, u64 n) {
        if (capacity == 0) {
            // A stream that got no buffer drops everything.
            error = error || n != 0;
            return;
        }
        const u8* from = static_cast<const u8*>(data);
        while (n > 0) {
            if (cursor == start + capacity)
                flush();
            u64 room = u64(start + capacity - cursor);
            u64 part = n < room ? n : room;
            std::memcpy(cursor, from, part);
            cursor += part;
            from += part;
            n -= part;
        }
    }

    u64 tell() const { return position + u64(cursor - start); }

    u64 limit = 0x7fffffffffffffffull; // largest size accepted; no stream here sets a limit
    u64 position = 0;                  // stream offset of the byte at start
    u8* start = nullptr;
    u8* cursor = nullptr;
    u32 capacity = 0;
    bool error = false;
};

} // namespace korvalin

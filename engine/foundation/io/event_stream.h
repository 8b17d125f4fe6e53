// EventStream: records of events packed one after another in a byte array, each
// {u32 payload size, u32 type, payload}. A reader finds the next record at the payload's start
// plus the payload size, and empties the stream when it has read it.
//
// The stream owns its bytes, on the allocator it was built with. No lock: one writer at a time,
// and the reader after the writers. Failure: a record the allocator cannot hold (or whose size
// does not fit the array) is not appended at all; post returns false and the stream is as it was.
#pragma once

#include "foundation/containers/array.h"

#include <cstring>

namespace korvalin {

class EventStream {
public:
    static constexpr u32 header_bytes = 2 * sizeof(u32);

    explicit EventStream(Allocator& allocator) : bytes(allocator) {}

    // Appends the header and size bytes of payload. The header counts extra bytes beyond the
    // payload, which the caller appends to bytes at once, before anything else is posted.
    bool post(const void* payload, u32 type, u32 size, u32 extra = 0) {
        u32 at = bytes.size();
        u64 end = u64(at) + header_bytes + size;
        if (u64(size) + extra > 0xffffffffull || end > 0xffffffffull || !bytes.resize(u32(end)))
            return false;
        u32 header[2] = {size + extra, type};
        std::memcpy(bytes.data() + at, header, header_bytes);
        if (size != 0)
            std::memcpy(bytes.data() + at + header_bytes, payload, size);
        return true;
    }

    PodArray<u8> bytes;
};

} // namespace korvalin

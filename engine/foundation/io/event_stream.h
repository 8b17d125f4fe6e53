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

// Calls visit(type, record, payload_size) for each record of bytes[0, size) in order; record
// points at the record's header, its payload follows it. A record whose header or payload runs
// past the end ends the walk, so damaged bytes are never read beyond their end.
template <class Visit> void for_each_event_record(const u8* bytes, u32 size, Visit visit) {
    u32 at = 0;
    while (size - at >= EventStream::header_bytes) {
        u32 header[2];
        std::memcpy(header, bytes + at, EventStream::header_bytes);
        u64 end = u64(at) + EventStream::header_bytes + header[0];
        if (end > size)
            return;
        visit(header[1], bytes + at, header[0]);
        at = u32(end);
    }
}

} // namespace korvalin

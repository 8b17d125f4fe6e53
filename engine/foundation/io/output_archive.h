// OutputArchive: writing bytes and typed values to an OutputStream. When swap is set, values of
// 2, 4 or 8 bytes are written byte-reversed; the engine writes its own byte order (swap clear).
//
// The archive holds its stream through a SharedHandle; the last holder's release flushes and
// closes it. One thread at a time. Failure: without a stream the writes do nothing; a write the
// stream could not deliver shows as failed() (the stream's error), which a caller tests after
// flushing.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/io/output_stream.h"

namespace korvalin {

class OutputArchive {
public:
    OutputArchive() = default;
    explicit OutputArchive(const SharedHandle<OutputStream>& destination) : stream(destination) {}

    void write(const void* data, u64 n) {
        if (stream)
            stream->write(data, n);
    }

    template <class T> void write_value(T value) {
        if (swap)
            value = byte_swapped(value);
        write(&value, sizeof(T));
    }

    // Flushes the stream and tells whether everything written so far reached its destination.
    bool flush() {
        if (!stream)
            return false;
        stream->flush();
        return !stream->error;
    }

    bool failed() const { return !stream || stream->error; }

    SharedHandle<OutputStream> stream;
    bool swap = false;
};

} // namespace korvalin

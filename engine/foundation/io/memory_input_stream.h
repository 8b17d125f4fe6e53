// MemoryInputStream: an InputStream over a byte range in memory, served without copying.
//
// The range belongs to the caller and must outlive the stream. One thread at a time. Nothing
// fails: a seek past the end puts the cursor at the end, and fill then has no more bytes.
#pragma once

#include "foundation/io/input_stream.h"

namespace korvalin {

class MemoryInputStream final : public InputStream {
public:
    // Ranges of 4 GiB or more are not served: the stream is then empty with error set.
    MemoryInputStream(const void* data, u64 n);

    void seek(u64 offset) override;
    u32 fill(u32 minimum) override;
    bool poll() override { return true; }
};

} // namespace korvalin

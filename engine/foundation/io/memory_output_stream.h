// MemoryOutputStream: an OutputStream that keeps everything written in memory, as an ordered
// list of chunks. Seeking back and writing replaces bytes in place; seeking past the end writes
// at the end (no gap is filled).
//
// The stream owns its chunks and its 32 KB staging buffer, both from the allocator it was given,
// which must outlive it. One thread at a time. Failure: when memory runs out the bytes concerned
// are dropped and error is set.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/output_stream.h"

namespace korvalin {

class MemoryOutputStream final : public OutputStream {
public:
    static constexpr u32 buffer_size = 0x8000;

    explicit MemoryOutputStream(Allocator& allocator);
    ~MemoryOutputStream() override;

    void seek(u64 offset) override;
    u64 flush() override;

    // Bytes of content; flushes first.
    u64 length();
    // Flushes, then copies the whole content in order; destination holds length() bytes.
    void copy_to(void* destination);
    u32 chunk_count() const { return chunks_.size(); }

private:
    void write_chunk(const u8* data, u32 n);
    void split_at(u64 offset);

    Allocator* allocator_;
    Array<PodArray<u8>> chunks_;
    // The chunk before which flushed bytes go; the number of chunks when writing at the end.
    u32 current_ = 0;
};

} // namespace korvalin

// CompressedOutputStream: an OutputStream that writes a compressed block stream into an
// OutputArchive: a u64 total, then the bytes written in blocks of 65536, each deflated on its own
// (or stored raw when it does not shrink); the last block is padded with zero bytes.
//
// The target archive belongs to the caller and must outlive the stream; its stream must be able to
// seek back, as the total is written over its placeholder when the stream is destroyed, which
// finishes the stream. Buffers come from the allocator given. One thread at a time.
// Failure: every block is written, raw when zlib cannot deflate it, so the stream always decodes.
// When the stream's own buffers cannot be had it writes nothing further and marks the target's
// stream failed, which the caller sees through the target archive.
#pragma once

#include "foundation/io/output_archive.h"
#include "resource/compressed_block.h"

namespace korvalin {

class CompressedOutputStream final : public OutputStream {
public:
    static constexpr u32 buffer_size = 0x8000;

    // Writes the placeholder of the total at the target's current position.
    CompressedOutputStream(OutputArchive* target, Allocator& allocator);
    ~CompressedOutputStream() override;

    // Blocks are written in order only: seek does nothing.
    void seek(u64 offset) override { (void)offset; }
    u64 flush() override;

private:
    // Writes the slot's block when one is waiting.
    void emit_block();

    OutputArchive* target_;
    Allocator& allocator_;
    u64 start_offset_;
    u32 block_fill_ = 0;
    u64 total_ = 0;
    BlockDeflater deflater_;
};

} // namespace korvalin

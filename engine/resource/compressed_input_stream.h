// CompressedInputStream: an InputStream over a compressed block stream read from an InputArchive.
// The stream is a u64 total of uncompressed bytes (in the archive's byte order) and then blocks of
// 65536 uncompressed bytes, each a u32 stored size and that many bytes: a raw block when the size
// is 65536, else a zlib stream. The stream hands out the first total bytes of the blocks.
//
// The stream keeps its own copy of the source archive (sharing the source's stream) and reads it
// strictly forward, one block ahead, inflating on the reading thread inside fill; nobody else may
// move the source's stream while this one lives. Its buffers come from the allocator it was
// given. One thread reads at a time; source_position may be asked from any thread meanwhile.
//
// Failure: a block with a stored size outside 1..65536, undecodable data, or fewer bytes than the
// stream still needs from it is corrupt. CorruptBlock::fatal writes the crash report and ends the
// process naming the data; CorruptBlock::fail sets error and hands out no byte from that block
// on. A source that ends before the blocks do, or a total the source cannot hold, also sets error
// and ends the bytes handed out there; never a byte beyond the last intact block or beyond total.
#pragma once

#include "foundation/io/input_archive.h"
#include "resource/compressed_block.h"

#include <atomic>

namespace korvalin {

enum class CorruptBlock { fatal, fail };

class CompressedInputStream final : public InputStream {
public:
    static constexpr u32 buffer_size = 0x8000;

    // Reads the total at the source's position and inflates the first two blocks. name (copied,
    // cut to 63 bytes) says in the fatal message which data is damaged.
    CompressedInputStream(const InputArchive& source, Allocator& allocator, const char* name,
                          CorruptBlock on_corrupt = CorruptBlock::fatal);
    ~CompressedInputStream() override;

    // Moves forward by reading; a position behind the current one is ignored.
    void seek(u64 offset) override;
    // The buffer keeps its size.
    void set_read_size(u32 bytes) override { (void)bytes; }
    u32 fill(u32 minimum) override;
    // Inflation is done inside fill, never in the background.
    bool poll() override { return false; }

    // Bytes of the source's stream consumed so far, counted from its start.
    u64 source_position() const { return source_position_.load(std::memory_order_relaxed); }

private:
    // Reads and inflates the next block of the stream into slot; leaves it free when the stream
    // has no more blocks or the source ended.
    void load_block(u32 slot);
    void corrupt_block(u32 slot, u32 stored_size, i32 result);

    InputArchive source_;
    Allocator& allocator_;
    char name_[64];
    CorruptBlock on_corrupt_;
    u8* buffer_ = nullptr;
    u32 slot_ = 0;
    u32 slot_offset_ = 0;
    u64 block_count_ = 0;
    u64 blocks_loaded_ = 0;
    BlockInflater inflater_;
    std::atomic<u64> source_position_{0};
};

} // namespace korvalin

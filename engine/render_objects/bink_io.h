// The video layer's movie I/O: the open function the video player installs with bink::set_io,
// and the seven callbacks it puts into the layer's I/O structure. They read the movie through
// the player's InputArchive (the "name" open is given) and keep a read-ahead ring in the buffer
// the layer hands to set_info: idle fills it in 128 KB blocks aligned to 128 KB file offsets,
// frame reads are served from it and fall back to reading the archive directly when it runs
// dry, header reads bypass it.
//
// Ownership: the archive stays the player's; the ring buffer is the layer's; the callbacks'
// own state lives in the structure's private area (BinkIoData).
//
// Threads: the callbacks run on whatever thread the layer calls them from (the decode thread
// reads frames, the layer's I/O thread idles). The archive and the producer side of the ring
// change only under the structure's lock hook (idle takes the try-lock and gives up rather than
// wait); the counters both sides change (bytes held, free bytes, ring read offset) go through
// the atomic-add hook, and frame reads served from the ring take no lock.
//
// Failure: a read that passes the end of the archive delivers what is there and sets the
// structure's read-error flag, after which frame reads and idles deliver nothing. Open fails for
// the name -1 and for a movie of 4 GB or more (file offsets are 32-bit), with a message.
#pragma once

#include "foundation/types.h"
#include "platform/bink/bink.h"

namespace korvalin {

class InputArchive;

// The callbacks' state in the I/O structure's private area.
struct BinkIoData {
    u64 base_offset; // archive position at which the movie starts
    InputArchive* archive;
    u32 consumer_offset; // file offset of the next byte the decoder receives
    u8* ring_base;
    u8* ring_end;
    u32 file_handle;
    u32 file_size;
    u32 ring_read_offset; // consumer position in the ring
    u32 producer_offset;  // file offset of the next byte read from the archive
    u32 ring_free;
    u8* ring_write; // start of the next block to fill
    u32 pending_flag_clear;
};
static_assert(sizeof(BinkIoData) <= sizeof(bink::BinkIo::iodata));

inline BinkIoData& bink_io_data(bink::BinkIo* io) {
    return *reinterpret_cast<BinkIoData*>(io->iodata);
}

constexpr u32 bink_io_block = 0x20000;

i32 bink_io_open(bink::BinkIo* io, const char* name, u32 flags);
u32 bink_io_read_header(bink::BinkIo* io, i32 offset, void* destination, u32 size);
u32 bink_io_read_frame(bink::BinkIo* io, u32 frame, i32 offset, void* destination, u32 size);
u32 bink_io_buffer_size(bink::BinkIo* io, u32 size);
void bink_io_set_info(bink::BinkIo* io, void* buffer, u32 buffer_size, u32 file_size,
                      u32 simulate);
// Bytes read into the ring, 0, or 0xffffffff when the lock was not free.
u32 bink_io_idle(bink::BinkIo* io);
void bink_io_close(bink::BinkIo* io);
u32 bink_io_bg_control(bink::BinkIo* io, u32 control);

} // namespace korvalin

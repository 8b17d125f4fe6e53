/*
 * Feeds movie bytes to the video layer through a ring tracked both as file offsets and as ring
 * positions. Opening installs the callbacks and set_info lays out the ring; then idle appends
 * blocks at the producer end while frame reads drain the consumer end. At rest the producer offset
 * minus the consumer offset equals the bytes held, so a read that bypasses the ring moves both. A
 * read error stops both sides, and nothing here clears it.
 */
#include "render_objects/bink_io.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"

#include <atomic>
#include <cstring>
#include <new>

namespace korvalin {

using bink::BinkIo;

namespace {

// The counters the decoder and the idle side share: read whole, changed through the hook.
u32 load(const u32& counter) {
    return std::atomic_ref<const u32>(counter).load(std::memory_order_acquire);
}
void store(u32& counter, u32 value) {
    std::atomic_ref<u32>(counter).store(value, std::memory_order_release);
}
// Negative deltas work through unsigned wrap-around: 0x30000 plus -0x20000 gives 0x10000. Without
// the hook the addition is not atomic.
void add(BinkIo* io, u32& counter, i32 delta) {
    if (io->atomic_add)
        io->atomic_add(&counter, delta);
    else
        counter += u32(delta);
}

void lock(BinkIo* io) {
    if (io->lock)
        io->lock(io);
}
void unlock(BinkIo* io) {
    if (io->unlock)
        io->unlock(io);
}
u32 now(BinkIo* io) {
    return io->timer ? io->timer() : 0;
}

// Reads what the archive still holds of size bytes; fewer than asked sets the read error.
u32 read_archive(BinkIo* io, void* destination, u32 size) {
    InputArchive& archive = *bink_io_data(io).archive;
    u64 left = archive.bytes_left();
    // With 100 bytes left and 300 asked, n is 100 and the error is set; ending exactly at the
    // archive's end is no error. A failed read counts as 0 bytes.
    u32 n = left < size ? u32(left) : size;
    if (n && !archive.read(destination, n))
        n = 0;
    if (n < size)
        store(io->read_error, 1);
    return n;
}

u32 ring_size(BinkIo* io) {
    BinkIoData& data = bink_io_data(io);
    return u32(data.ring_end - data.ring_base);
}

void clear_preload_flag(BinkIo* io) {
    if (io->movie)
        io->movie->flags &= ~bink::bink_flag_preload_first;
}

} // namespace

i32 bink_io_open(BinkIo* io, const char* name, u32 flags) {
    BinkIoData& data = *new (io->iodata) BinkIoData{};
    auto* archive = reinterpret_cast<InputArchive*>(const_cast<char*>(name));
    if (flags & bink::bink_open_file_handle) {
        data.archive = archive;
        data.file_handle = 1;
        if (!(flags & bink::bink_open_file_offset))
            data.base_offset = archive->position;
    } else {
        if (u32(reinterpret_cast<uintptr_t>(name)) == 0xFFFFFFFFu || !archive)
            return 0;
        data.archive = archive;
    }
    if (!data.archive)
        return 0;
    if (data.archive->size >= (u64(1) << 32)) {
        log_info("video", "A movie of %llu bytes cannot be read: movies are limited to 4 GB",
                 (unsigned long long)data.archive->size);
        return 0;
    }
    if ((flags & bink::bink_open_file_offset) && io->movie) {
        data.base_offset = io->movie->file_offset;
        if (data.base_offset != 0)
            data.archive->position = data.base_offset;
    }
    // Set only once the checks have passed, so a refused open leaves the structure's callbacks as
    // they were.
    io->read_header = bink_io_read_header;
    io->read_frame = bink_io_read_frame;
    io->buffer_size = bink_io_buffer_size;
    io->set_info = bink_io_set_info;
    io->idle = bink_io_idle;
    io->close = bink_io_close;
    io->bg_control = bink_io_bg_control;
    return 1;
}

u32 bink_io_read_header(BinkIo* io, i32 offset, void* destination, u32 size) {
    BinkIoData& data = bink_io_data(io);
    lock(io);
    if (offset != -1 && u32(offset) != data.producer_offset) {
        data.archive->position = data.base_offset + u32(offset);
        data.producer_offset = u32(offset);
    }
    u32 n = read_archive(io, destination, size);
    data.producer_offset += n;
    data.consumer_offset = data.producer_offset;
    u32 left = data.file_size > data.producer_offset ? data.file_size - data.producer_offset : 0;
    store(io->current_buffer_size, left < ring_size(io) ? left : ring_size(io));
    unlock(io);
    if (io->data_delivered)
        io->data_delivered(destination, n);
    return n;
}

u32 bink_io_read_frame(BinkIo* io, u32, i32 offset, void* destination, u32 size) {
    BinkIoData& data = bink_io_data(io);
    if (load(io->read_error))
        return 0;
    u32 start = now(io);
    // The lock is taken at most once, on a seek or when the ring runs dry, and released at the
    // end.
    bool locked = false;
    u32 ring = ring_size(io);
    if (offset != -1 && u32(offset) != data.consumer_offset) {
        lock(io);
        locked = true;
        u32 to = u32(offset);
        if (data.consumer_offset < to && to <= data.producer_offset) {
            // Already in the ring: skip forward to it.
            u32 skip = to - data.consumer_offset;
            // With the consumer at 1000, the producer at 5000 and a target of 3000, 2000 bytes are
            // dropped and 2000 stay held. The skip can't exceed the bytes held, so one wrap below
            // is enough.
            data.consumer_offset = to;
            add(io, data.ring_free, i32(skip));
            add(io, io->buffer_bytes_held, -i32(skip));
            add(io, data.ring_read_offset, i32(skip));
            if (load(data.ring_read_offset) >= ring)
                add(io, data.ring_read_offset, -i32(ring));
        } else {
            data.archive->position = data.base_offset + to;
            data.producer_offset = to;
            data.consumer_offset = to;
            store(data.ring_free, ring);
            store(io->buffer_bytes_held, 0);
            store(data.ring_read_offset, 0);
            data.ring_write = data.ring_base;
        }
    }
    auto* out = static_cast<u8*>(destination);
    u32 wanted = size;
    u32 total = 0;
    for (;;) {
        for (u32 held = load(io->buffer_bytes_held); held && wanted;
             held = load(io->buffer_bytes_held)) {
            u32 t = held < wanted ? held : wanted;
            data.consumer_offset += t;
            u32 at = load(data.ring_read_offset);
            u32 to_end = ring - at;
            // The run reaches the ring's end and is split. With a ring of 0x40000, a read offset
            // of 0x3F000 and 0x3000 to take, 0x1000 bytes come from the end and 0x2000 from the
            // base.
            if (t >= to_end) {
                std::memcpy(out, data.ring_base + at, to_end);
                out += to_end;
                wanted -= to_end;
                total += to_end;
                t -= to_end;
                add(io, data.ring_read_offset, -i32(at));
                add(io, io->buffer_bytes_held, -i32(to_end));
                add(io, data.ring_free, i32(to_end));
                at = 0;
            }
            std::memcpy(out, data.ring_base + at, t);
            out += t;
            wanted -= t;
            total += t;
            add(io, data.ring_read_offset, i32(t));
            add(io, io->buffer_bytes_held, -i32(t));
            // Free space grows only after the copy, since idle may overwrite a block once it
            // counts as free.
            add(io, data.ring_free, i32(t));
        }
        if (!wanted)
            break;
        // Idle may have added bytes just before the lock was gained, and a direct read would jump
        // over them. With the lock held it can't add more, so the second look at the count is
        // final.
        if (!locked) {
            lock(io);
            locked = true;
            if (load(io->buffer_bytes_held))
                continue; // idle filled the ring meanwhile
        }
        if (data.pending_flag_clear) {
            clear_preload_flag(io);
            data.pending_flag_clear = 0;
        }
        u32 read_start = now(io);
        u32 n = read_archive(io, out, wanted);
        if (io->read_done)
            io->read_done(io, n, read_start);
        data.producer_offset += n;
        data.consumer_offset += n;
        io->bytes_read += n;
        total += n;
        io->total_time += now(io) - read_start;
        break;
    }
    io->foreground_time += now(io) - start;
    u32 left = data.file_size > data.consumer_offset ? data.file_size - data.consumer_offset : 0;
    u32 current = left < ring ? left : ring;
    u32 held = load(io->buffer_bytes_held);
    // Written by both sides: the reader here, idle under the lock.
    store(io->current_buffer_size, u64(held) + bink_io_block > current ? held : current);
    if (locked)
        unlock(io);
    if (io->data_delivered)
        io->data_delivered(destination, total);
    return total;
}

u32 bink_io_buffer_size(BinkIo*, u32 size) {
    // The extra 4 KB covers what set_info loses to page alignment, and the floor leaves room for
    // two whole blocks. A request of 100000 rounds to 0x20000, becomes 0x21000 and is raised to
    // 0x41000.
    u64 rounded = (u64(size) + bink_io_block - 1) / bink_io_block * bink_io_block + 0x1000;
    if (rounded < 0x41000)
        rounded = 0x41000;
    return rounded > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(rounded);
}

void bink_io_set_info(BinkIo* io, void* buffer, u32 buffer_size, u32 file_size, u32) {
    BinkIoData& data = bink_io_data(io);
    lock(io);
    uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t base = (address + 4095) & ~uintptr_t(4095);
    u32 skipped = u32(base - address);
    // Whole blocks only, as idle's write position moves and wraps by full blocks. A 0x41000 buffer
    // at an address ending in 0x010 loses 0xFF0 bytes to alignment and keeps 0x40000.
    u32 size = buffer_size > skipped ? (buffer_size - skipped) & ~(bink_io_block - 1) : 0;
    data.ring_base = reinterpret_cast<u8*>(base);
    data.ring_end = data.ring_base + size;
    store(data.ring_read_offset, 0);
    data.ring_write = data.ring_base;
    store(data.ring_free, size);
    store(io->buffer_bytes_held, 0);
    io->buffer_size_total = size;
    data.file_size = file_size;
    unlock(io);
}

u32 bink_io_idle(BinkIo* io) {
    BinkIoData& data = bink_io_data(io);
    if (load(io->read_error) || load(io->suspended))
        return 0;
    if (!io->try_lock || !io->try_lock(io)) {
        if (io->lock_failed)
            io->lock_failed(io);
        return 0xFFFFFFFFu;
    }
    bool working = io->working != 0;
    u32 left = data.file_size > data.producer_offset ? data.file_size - data.producer_offset : 0;
    if (left == 0 && !data.pending_flag_clear && io->movie &&
        (io->movie->flags & bink::bink_flag_preload_first)) {
        // The whole file is read ahead: fetch the bytes just before the first frame again, so
        // that a loop back to the start finds them read.
        data.pending_flag_clear = 1;
        clear_preload_flag(io);
        io->doing_read = 1;
        u8 scratch[32];
        // A first frame offset of 0x1235 loses its low bit and the read starts at 0x1214. The
        // producer offset stays as it was, so it and the archive's position disagree until a seek
        // sets both.
        data.archive->position =
            data.base_offset + (io->movie->frame_offsets[0] & ~1u) - sizeof scratch;
        read_archive(io, scratch, sizeof scratch);
        io->doing_read = 0;
    }
    u32 n = 0;
    // A whole block must be free because the write position advances by a block however few bytes
    // arrive.
    if (load(data.ring_free) >= bink_io_block && left > 0) {
        u32 chunk = left < bink_io_block ? left : bink_io_block;
        u32 start = now(io);
        // Re-aligns the producer to block boundaries after a seek.
        u32 skip = data.producer_offset % bink_io_block;
        // With the producer at 0x25000 the skip is 0x5000: 0x1B000 bytes land 0x5000 into the
        // block, and the next read starts at 0x40000. The read offset jumps the gap too, or frame
        // reads would copy stale bytes.
        if (skip && skip <= chunk && chunk != left) {
            add(io, data.ring_read_offset, i32(skip));
            chunk -= skip;
        } else {
            skip = 0;
        }
        if (data.pending_flag_clear) {
            clear_preload_flag(io);
            data.pending_flag_clear = 0;
        }
        io->doing_read = 1;
        n = read_archive(io, data.ring_write + skip, chunk);
        io->doing_read = 0;
        if (io->read_done)
            io->read_done(io, n, start);
        if (n) {
            io->bytes_read += n;
            data.producer_offset += n;
            data.ring_write += bink_io_block;
            if (data.ring_write >= data.ring_end)
                data.ring_write = data.ring_base;
            add(io, data.ring_free, -i32(n));
            // Frame reads look at this count without the lock, so it rises only once the bytes are
            // in the ring.
            add(io, io->buffer_bytes_held, i32(n));
            u32 held = load(io->buffer_bytes_held);
            if (held > io->buffer_high_water)
                io->buffer_high_water = held;
            u32 elapsed = now(io) - start;
            io->total_time += elapsed;
            if (working || io->working)
                io->thread_time += elapsed;
            else
                io->idle_time += elapsed;
        }
    } else {
        store(io->current_buffer_size, load(io->buffer_bytes_held));
    }
    unlock(io);
    return n;
}

void bink_io_close(BinkIo* io) {
    // Waits for whoever holds the lock, such as an idle read under way; the archive is not closed
    // here.
    lock(io);
    unlock(io);
}

u32 bink_io_bg_control(BinkIo* io, u32 control) {
    if (control & bink::bink_bg_suspend) {
        // Set before the wait, so idles that start later turn back while the lock waits out a read
        // under way.
        store(io->suspended, 1);
        if (control & bink::bink_bg_wait) {
            lock(io);
            unlock(io);
        }
    } else if (control & bink::bink_bg_resume) {
        if (load(io->suspended) == 1)
            store(io->suspended, 0);
        if (control & bink::bink_bg_wait)
            bink_io_idle(io);
    }
    if (!(control & bink::bink_bg_query_lock))
        return load(io->suspended);
    if (!io->try_lock || !io->try_lock(io))
        return 0;
    unlock(io);
    return 1;
}

} // namespace korvalin

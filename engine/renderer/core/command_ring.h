// CommandRing: the ring of RenderCommand records through which the game side hands work to the
// render thread, in the order it was written.
//
// Every record is preceded by an 8-byte link word holding the record's address. A record that
// does not fit before the end of the buffer is placed at its start instead, and the link word at
// the old write position points there; the 8 spare bytes past the capacity hold a link word
// written at the very end. All comparisons are strict, so the writer never catches the reader up
// from behind and an empty ring is exactly read == write.
//
// Two manual-reset events tell the threads about each other: work is set while the ring holds
// records (the reader sleeps on it), idle while it is empty (a writer that found no room sleeps
// on it). Both change under the lock, so no wake-up is lost: a writer sets work whenever it writes
// into an empty ring, and the reader resets work only when it finds the ring empty.
//
// Ownership: the ring owns its buffer, from the allocator it was built with.
// Threads: any number of writers and one reader; the lock is held only while a record is copied
// in or out.
// Failure: write reports a record that does not fit; post waits until it does, so no command is
// ever lost. A record longer than max_record_size, or a capacity too small to take one, is a
// programming error that ends the process.
#pragma once

#include "foundation/threads/event.h"
#include "foundation/threads/mutex.h"

#include <atomic>

namespace korvalin {

class Allocator;

// One record: the opcode, the size of the whole record with this header, then the payload.
struct RenderCommand {
    u32 opcode;
    u32 size;
};

class CommandRing {
public:
    static constexpr u32 default_capacity = 0x40000;
    // The render thread copies each record into a scratch record of this size.
    static constexpr u32 max_record_size = 2056;
    // Rounds the reader polls for work before it sleeps (a few microseconds): commands often come
    // in bursts, and a sleep and wake-up per record would cost more than the record.
    static constexpr u32 reader_spins = 256;

    // name is the debug name of both events and must outlive the ring. capacity must take two of
    // the largest records with their link words, so that an empty ring always takes one.
    CommandRing(Allocator& allocator, u32 capacity, const char* name);
    ~CommandRing();
    CommandRing(const CommandRing&) = delete;
    CommandRing& operator=(const CommandRing&) = delete;

    // Appends one record (command->size bytes); false, and the ring unchanged, when it does not
    // fit.
    bool write(const RenderCommand* command);
    // Writes, waiting for the ring to drain each time the record does not fit. Never call it from
    // the reading thread.
    void post(const RenderCommand* command);

    // The reader: copies the next record into out (max_record_size bytes of room) and returns
    // true; when the ring is empty, marks it idle, clears work and returns false.
    bool read(RenderCommand* out);
    // Polls work for up to spins rounds before the reader goes to sleep on it: a writer that
    // follows at once then costs no sleep and wake-up. True when work was set meanwhile.
    bool spin_for_work(u32 spins);
    // After the last record: rewinds both positions to the start and marks the ring idle.
    void reset();

    // Set while the ring holds records; the reader waits on it.
    Event& work() { return work_; }
    // Set while the ring is empty.
    Event& idle() { return idle_; }
    // How many times a post has found no room and waited; wakes its waiters (atomic wait) as it
    // counts, so a test can tell when a poster has started waiting.
    const std::atomic<u32>& stalls() const { return stalls_; }

    u32 capacity() const { return capacity_; }
    // Positions as offsets from the start, for tests that arrange a wrap.
    u32 write_offset() const { return u32(write_ - buffer_); }
    u32 read_offset() const { return u32(read_ - buffer_); }

private:
    Allocator* allocator_;
    u8* buffer_;
    u32 capacity_;
    u8* write_;
    u8* read_;
    Mutex lock_;
    Event idle_;
    Event work_;
    std::atomic<u32> stalls_{0};
};

} // namespace korvalin

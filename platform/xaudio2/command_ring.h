// A single-producer single-consumer ring of fixed-size records: the way the engine's calling
// thread hands changes to the mixing thread without a lock and without allocating on either side.
//
// The producer fills slots (reserve, then stage) and makes everything staged visible at once
// (publish), so a group of records (the starts of one commit) is drained in the same pass. The
// consumer drains what was published. Positions count records since the ring was made and never
// wrap, so a position taken when a record was written tells later whether the consumer is past it.
//
// Ownership: the ring owns its records, allocated when it is made (on the producer's thread).
// Threads: reserve, stage, publish, staged_position and discard are the producer's; drain is the
// consumer's; read_position may be read by either. Failure: reserve returns null while the ring
// is full; the producer waits for the consumer (the mixer drains every quantum) and retries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace korvalin::xaudio2 {

template <class Record, uint32_t Capacity> class CommandRing {
    static_assert((Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    CommandRing() : records_(new Record[Capacity]) {}

    // The next free slot, or null while Capacity records are unread.
    Record* reserve() {
        if (staged_ - read_.load(std::memory_order_acquire) >= Capacity)
            return nullptr;
        return &records_[staged_ & (Capacity - 1)];
    }
    // The reserved slot is written; the consumer sees it after the next publish.
    void stage() { ++staged_; }
    void publish() { written_.store(staged_, std::memory_order_release); }
    uint64_t staged_position() const { return staged_; }
    // Forgets every unread record; only while no consumer can run.
    void discard() {
        publish();
        read_.store(staged_, std::memory_order_release);
    }

    // Calls apply on each published record in order, then frees their slots.
    template <class Apply> void drain(Apply&& apply) {
        uint64_t end = written_.load(std::memory_order_acquire);
        uint64_t at = read_.load(std::memory_order_relaxed);
        for (; at != end; ++at)
            apply(records_[at & (Capacity - 1)]);
        read_.store(end, std::memory_order_release);
    }
    uint64_t read_position() const { return read_.load(std::memory_order_acquire); }

private:
    std::unique_ptr<Record[]> records_;
    uint64_t staged_ = 0;
    // Apart, so the two threads' stores do not share a cache line.
    alignas(64) std::atomic<uint64_t> written_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
};

} // namespace korvalin::xaudio2

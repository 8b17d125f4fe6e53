// The render interface's command ring against the queues a programmer would reach for instead:
// Boost.Lockfree's spsc_queue and a bounded std::deque under a mutex. Each carries the records
// the game side posts (12 to 80 bytes, the sizes the renderer uses, in turn) from one or two
// producer threads to a consumer that does nothing with them, as a render thread with no work
// would. Throughput: producers post as fast as they can (records per second). Latency: each
// producer posts one record at a time and waits until the consumer has read everything posted;
// the counter latency_ns is the mean time from a record's post to its read.
//
// The ring writes each record at its own size; its reader polls briefly, then sleeps on an event,
// as the render thread does. The other two carry fixed 80-byte slots; the spsc_queue's reader
// spins (with a yield), as that queue offers no wait, and two producers share it under a lock of
// their own. Every queue holds as many 80-byte records as the ring's 256 KB.
#include "foundation/memory/memory_globals.h"
#include "renderer/core/command_ring.h"

#include "bench/bench_ratios.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <immintrin.h>
#include <memory>
#include <mutex>
#include <thread>

namespace korvalin {
namespace {

constexpr u32 record_sizes[] = {12, 16, 24, 32, 40, 48, 80};
constexpr u32 records_per_iteration = 1024;
constexpr u32 ring_capacity = CommandRing::default_capacity;
constexpr u32 slot_count = ring_capacity / 80;
constexpr u32 stop_opcode = 0xFFFFFFFFu;

struct Slot {
    u8 bytes[80];
};

u64 now_ns() {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count());
}

// Builds record i: its opcode, its size, and, where it has room, the time of its post.
void make_record(u8* out, u32 i) {
    u32 size = record_sizes[i % std::size(record_sizes)];
    RenderCommand header{i & 0xFFFF, size};
    std::memcpy(out, &header, sizeof(header));
    if (size >= 16) {
        u64 stamp = now_ns();
        std::memcpy(out + 8, &stamp, sizeof(stamp));
    } else {
        std::memset(out + 8, 0, size - 8);
    }
}

// What the consumer saw; only it writes.
struct Consumed {
    std::atomic<u64> records{0};
    std::atomic<u64> latency_ns{0};
    std::atomic<u64> stamped{0};

    // Returns false for the stop record.
    bool take(const u8* record) {
        RenderCommand header;
        std::memcpy(&header, record, sizeof(header));
        if (header.opcode == stop_opcode)
            return false;
        if (header.size >= 16) {
            u64 stamp;
            std::memcpy(&stamp, record + 8, sizeof(stamp));
            latency_ns.fetch_add(now_ns() - stamp, std::memory_order_relaxed);
            stamped.fetch_add(1, std::memory_order_relaxed);
        }
        records.fetch_add(1, std::memory_order_release);
        return true;
    }
};

class RingChannel {
public:
    explicit RingChannel(bool) : ring_(default_allocator(), ring_capacity, "benchmark ring") {}

    void push(const u8* record) { ring_.post(reinterpret_cast<const RenderCommand*>(record)); }

    void consume(Consumed& consumed) {
        alignas(16) u8 scratch[CommandRing::max_record_size];
        auto* out = reinterpret_cast<RenderCommand*>(scratch);
        for (;;) {
            if (!ring_.read(out)) {
                if (!ring_.spin_for_work(CommandRing::reader_spins))
                    ring_.work().wait();
                continue;
            }
            if (!consumed.take(scratch))
                break;
        }
        ring_.reset();
    }

private:
    CommandRing ring_;
};

class SpscChannel {
public:
    explicit SpscChannel(bool shared) : shared_(shared), queue_(slot_count) {}

    void push(const u8* record) {
        Slot slot;
        std::memcpy(slot.bytes, record, sizeof(slot.bytes));
        std::unique_lock<std::mutex> hold(producers_, std::defer_lock);
        if (shared_)
            hold.lock();
        while (!queue_.push(slot))
            std::this_thread::yield();
    }

    void consume(Consumed& consumed) {
        Slot slot;
        for (;;) {
            if (!queue_.pop(slot)) {
                std::this_thread::yield();
                continue;
            }
            if (!consumed.take(slot.bytes))
                break;
        }
    }

private:
    bool shared_;
    std::mutex producers_;
    boost::lockfree::spsc_queue<Slot> queue_;
};

class DequeChannel {
public:
    explicit DequeChannel(bool) {}

    void push(const u8* record) {
        Slot slot;
        std::memcpy(slot.bytes, record, sizeof(slot.bytes));
        std::unique_lock<std::mutex> hold(lock_);
        not_full_.wait(hold, [&] { return queue_.size() < slot_count; });
        queue_.push_back(slot);
        if (queue_.size() == 1)
            not_empty_.notify_one();
    }

    void consume(Consumed& consumed) {
        for (;;) {
            Slot slot;
            {
                std::unique_lock<std::mutex> hold(lock_);
                not_empty_.wait(hold, [&] { return !queue_.empty(); });
                slot = queue_.front();
                queue_.pop_front();
                if (queue_.size() == slot_count - 1)
                    not_full_.notify_all();
            }
            if (!consumed.take(slot.bytes))
                break;
        }
    }

private:
    std::mutex lock_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Slot> queue_;
};

// Shared by the producer threads of one benchmark run: made by thread 0 before the timed loop,
// drained and stopped by it after (the library holds every thread at both points).
template <class Channel> struct Run {
    explicit Run(bool shared) : channel(shared), consumer([this] { channel.consume(consumed); }) {}

    Channel channel;
    Consumed consumed;
    std::thread consumer;
};

// Producers post records_per_iteration records per iteration, or, for latency, one record and
// then wait until the consumer has read every record posted so far.
template <class Channel> void run_channel(benchmark::State& state, bool latency) {
    static std::unique_ptr<Run<Channel>> run;
    static std::atomic<u64> posted{0};
    if (state.thread_index() == 0) {
        run = std::make_unique<Run<Channel>>(state.threads() > 1);
        posted = 0;
    }
    alignas(16) u8 record[80];
    u32 next = u32(state.thread_index());
    u32 per_iteration = latency ? 1 : records_per_iteration;
    for (auto _ : state) {
        for (u32 i = 0; i < per_iteration; ++i) {
            make_record(record, next++);
            run->channel.push(record);
        }
        if (latency) {
            u64 target = posted.fetch_add(1) + 1;
            while (run->consumed.records.load(std::memory_order_acquire) < target)
                _mm_pause();
        }
    }
    state.SetItemsProcessed(i64(state.iterations()) * per_iteration);
    if (state.thread_index() == 0) {
        u8 stop[80] = {};
        RenderCommand header{stop_opcode, 16};
        std::memcpy(stop, &header, sizeof(header));
        run->channel.push(stop);
        run->consumer.join();
        if (latency) {
            u64 stamped = run->consumed.stamped.load();
            state.counters["latency_ns"] =
                stamped ? double(run->consumed.latency_ns.load()) / double(stamped) : 0.0;
        }
        run.reset();
    }
}

void BM_command_ring(benchmark::State& state) {
    run_channel<RingChannel>(state, state.range(0) != 0);
}
void BM_spsc_queue(benchmark::State& state) {
    run_channel<SpscChannel>(state, state.range(0) != 0);
}
void BM_mutex_deque(benchmark::State& state) {
    run_channel<DequeChannel>(state, state.range(0) != 0);
}

// Argument 0: throughput; 1: latency.
BENCHMARK(BM_command_ring)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_spsc_queue)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_mutex_deque)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

const bool ratios = bench::add_ratio_rules({
    {"BM_spsc_queue/", "BM_command_ring/"},
    {"BM_mutex_deque/", "BM_command_ring/"},
});

} // namespace
} // namespace korvalin

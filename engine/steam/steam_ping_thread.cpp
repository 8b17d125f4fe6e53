/*
 * Measures round trips by sending numbered probes and timing the answers that repeat the number.
 * The thread's loop alternates send_step and receive_step on a clock it sums up itself, while
 * other threads add, remove and query peers under the exchange's lock. A record has at most one
 * probe in flight: it ends either as a round trip in receive_step or as a 0 sample when send_step
 * finds the next probe due.
 */
#include "steam/steam_ping_thread.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "platform/os/process.h"
#include "platform/steamworks/steam_api.h"

#include <cfloat>

namespace korvalin {

namespace {

constexpr u8 probe_kind = 0;
constexpr u8 answer_kind = 1;

u32 packet_sequence(const u8* packet) {
    // Each byte is widened to u32 first, since a plain u8 would be promoted to int and a shift by
    // 24 could reach its sign bit. Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
    return u32(packet[4]) | u32(packet[5]) << 8 | u32(packet[6]) << 16 | u32(packet[7]) << 24;
}

void write_packet(u8* packet, u8 kind, u32 sequence) {
    packet[0] = kind;
    packet[1] = packet[2] = packet[3] = 0;
    for (u32 i = 0; i < 4; ++i)
        packet[4 + i] = u8(sequence >> (8 * i));
}

// The oldest sample falls out; sample becomes the newest.
void push_sample(PingRecord& record, f32 sample) {
    // Runs from the old end so that each sample is copied before it is overwritten.
    for (u32 i = 4; i > 0; --i)
        record.samples[i] = record.samples[i - 1];
    record.samples[0] = sample;
}

} // namespace

PingExchange::PingExchange(Allocator& allocator, steamworks::SteamNetworkingApi* networking)
    : networking_(networking), records_(allocator) {}

void PingExchange::add_peer(PeerId peer) {
    ScopedLock hold(lock_);
    for (const PingRecord& record : records_) {
        if (record.peer == peer)
            return;
    }
    PingRecord record;
    record.peer = peer;
    records_.push_back(record);
}

void PingExchange::remove_peer(PeerId peer) {
    ScopedLock hold(lock_);
    for (PingRecord& record : records_) {
        if (record.peer == peer) {
            // The last record takes the removed one's place; the order of records carries no
            // meaning.
            record = records_.back();
            records_.resize(records_.size() - 1);
            return;
        }
    }
}

f32 PingExchange::ping(PeerId peer) {
    // Under the lock: the thread shifts these samples while it takes an answer.
    ScopedLock hold(lock_);
    for (const PingRecord& record : records_) {
        if (record.peer != peer)
            continue;
        // Zeros are skipped, or one lost probe would win as the minimum: samples 0.05, 0, 0.08,
        // 0.03, 0 give 0.03. FLT_MAX left over means that no probe was answered.
        f32 best = FLT_MAX;
        for (f32 sample : record.samples) {
            if (sample != 0 && sample < best)
                best = sample;
        }
        return best == FLT_MAX ? 0 : best;
    }
    return 0;
}

void PingExchange::send_step(f64 now) {
    if (!networking_)
        return;
    ScopedLock hold(lock_);
    for (PingRecord& record : records_) {
        if (record.next_send_time > now)
            continue;
        // A probe counts as lost only when the next one is due, so an answer has the whole
        // interval to arrive. One that comes later no longer matches the pending number.
        if (record.pending_sequence != 0) {
            push_sample(record, 0);
            record.pending_sequence = 0;
        }
        record.send_time = now;
        record.pending_sequence = record.next_sequence++;
        u8 probe[packet_size];
        write_packet(probe, probe_kind, record.pending_sequence);
        networking_->send_p2p_packet(record.peer, probe, packet_size, steamworks::p2p_unreliable,
                                     channel);
        // Counted from now and not from the missed due time, so a stalled thread sends one probe
        // afterwards, not a burst.
        record.next_send_time = now + probe_interval;
    }
}

void PingExchange::receive_step(f64 now) {
    if (!networking_)
        return;
    ScopedLock hold(lock_);
    u8 packet[packet_size];
    u32 size = 0;
    u64 sender = 0;
    while (networking_->read_p2p_packet(packet, packet_size, size, sender, channel)) {
        if (size < packet_size) {
            ++short_packets_;
            continue;
        }
        u32 sequence = packet_sequence(packet);
        if (packet[0] == probe_kind) {
            u8 answer[packet_size];
            write_packet(answer, answer_kind, sequence);
            networking_->send_p2p_packet(sender, answer, packet_size, steamworks::p2p_unreliable,
                                         channel);
        } else if (packet[0] == answer_kind && sequence != 0) {
            for (PingRecord& record : records_) {
                // The sender must match as well as the number: every record counts from 1, so
                // several peers can be awaiting the same sequence. A repeated answer finds the
                // pending number cleared and adds no second sample.
                if (record.peer == sender && record.pending_sequence == sequence) {
                    // Subtracted in f64 and narrowed afterwards, which keeps short round trips
                    // exact however long the thread has run.
                    push_sample(record, f32(now - record.send_time));
                    record.pending_sequence = 0;
                    break;
                }
            }
        }
    }
}

u64 PingExchange::short_packets() {
    ScopedLock hold(lock_);
    return short_packets_;
}

SteamPingThread::SteamPingThread(ThreadRegistry& registry,
                                 steamworks::SteamNetworkingApi* networking)
    : allocator_("ping_thread", default_allocator()), exchange_(allocator_, networking) {
    // Started in the constructor's body, when the members run reads are already initialised.
    u32 id = registry.create_thread("ping_thread", run, this, thread_priority);
    // Id 0 means no thread was made; the handle then stays invalid and running() is false.
    if (id != 0)
        thread_ = registry.thread_handle(id);
}

SteamPingThread::~SteamPingThread() {
    // The join must finish before the members are destroyed, since the thread uses the exchange
    // until its pass ends.
    running_.store(false, std::memory_order_release);
    ThreadRegistry::join(thread_);
}

void SteamPingThread::run(void* data) {
    auto* self = static_cast<SteamPingThread*>(data);
    u64 stamp = 0;
    // Sets the stamp only; the result is dropped so that now starts from 0.
    timer_elapsed_seconds(stamp);
    f64 now = 0;
    while (self->running_.load(std::memory_order_acquire)) {
        now += timer_elapsed_seconds(stamp);
        self->exchange_.send_step(now);
        // The clock is read again so that the time spent sending counts towards the round trips
        // taken in this step.
        now += timer_elapsed_seconds(stamp);
        self->exchange_.receive_step(now);
        self->passes_.fetch_add(1, std::memory_order_acq_rel);
        // Gives up the core between passes; a waiting answer may be read a millisecond or so late,
        // which adds to its round trip.
        os::sleep_milliseconds(1);
    }
}

} // namespace korvalin

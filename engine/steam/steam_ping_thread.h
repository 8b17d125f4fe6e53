// SteamPingThread: round trips to a set of Steam peers, measured on a thread of its own so that
// neither the frame rate nor the connection's traffic bends them. Every two seconds each peer gets
// an 8-byte probe on peer-to-peer channel 3; the thread answers every probe it reads (from any
// sender) and keeps the last five round trips per peer, 0 standing for a probe that got no answer.
// Both ends of a measurement must run a ping thread, since the answers come from the peer's.
//
// Probe and answer: byte 0 is 0 for a probe and 1 for an answer, bytes 1-3 are not read, bytes 4-7
// the sequence number (little-endian) that an answer repeats. A packet shorter than 8 bytes is
// ignored and counted; an answer is never larger than the probe it answers, so answering strangers
// amplifies nothing.
//
// Ownership: PingExchange owns its records; SteamPingThread owns its exchange and its thread, made
// from the registry it is given, which must outlive it. Time is read through the engine's tick
// source (foundation/stopwatch.h), so a test steps it. Threads: add_peer, remove_peer and ping
// belong to the owner's thread (the main thread); the ping thread runs the send and receive steps;
// one lock guards the records, held for a whole step and for each call. The networking interface
// is used on channel 3 only, which the services allow from another thread. Failure: without a
// networking interface (a game server that has not run an update yet) nothing is measured; when
// the thread could not be made (the registry logs it), ping answers 0 for every peer.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/thread_registry.h"
#include "network/peer_id.h"

#include <atomic>

namespace korvalin {

namespace steamworks {
class SteamNetworkingApi;
}

struct PingRecord {
    PeerId peer = 0;
    // Thread time (seconds) of the next probe.
    f64 next_send_time = 0;
    // One probe every two seconds: it wraps after 272 years, and answers match it only by equality.
    u32 next_sequence = 1;
    f64 send_time = 0;
    // The probe awaiting its answer, 0 for none.
    u32 pending_sequence = 0;
    // Newest first; 0 for no answer (and an empty slot).
    f32 samples[5] = {};
};

// The records and the two steps of a ping thread's pass, at thread times the caller gives.
class PingExchange {
public:
    static constexpr i32 channel = 3;
    static constexpr u32 packet_size = 8;
    static constexpr f64 probe_interval = 2.0;

    PingExchange(Allocator& allocator, steamworks::SteamNetworkingApi* networking);
    PingExchange(const PingExchange&) = delete;
    PingExchange& operator=(const PingExchange&) = delete;

    // Nothing for a peer already listed; its first probe goes in the next send step.
    void add_peer(PeerId peer);
    // Nothing for a peer not listed.
    void remove_peer(PeerId peer);
    // The smallest recent round trip in seconds; 0 when there is none or the peer is not listed.
    f32 ping(PeerId peer);

    // Probes every peer whose time has come; a probe still unanswered counts as a 0 sample.
    void send_step(f64 now);
    // Reads every waiting channel-3 packet: answers probes, takes the answers that match a pending
    // probe of their sender.
    void receive_step(f64 now);
    // Packets shorter than a probe, read and dropped.
    u64 short_packets();

private:
    steamworks::SteamNetworkingApi* networking_;
    Array<PingRecord> records_;
    Mutex lock_;
    u64 short_packets_ = 0;
};

class SteamPingThread {
public:
    // Starts the thread "ping_thread" at the highest priority.
    SteamPingThread(ThreadRegistry& registry, steamworks::SteamNetworkingApi* networking);
    // Stops the thread after its current pass and waits for it.
    ~SteamPingThread();
    SteamPingThread(const SteamPingThread&) = delete;
    SteamPingThread& operator=(const SteamPingThread&) = delete;

    void add_peer(PeerId peer) { exchange_.add_peer(peer); }
    void remove_peer(PeerId peer) { exchange_.remove_peer(peer); }
    f32 ping(PeerId peer) { return exchange_.ping(peer); }

    bool running() const { return thread_ != os::invalid_thread_handle; }
    // Passes the thread has finished; lets a test wait for the thread without sleeping.
    u64 completed_passes() const { return passes_.load(std::memory_order_acquire); }
    u64 short_packets() { return exchange_.short_packets(); }

    static constexpr i32 thread_priority = 2;

private:
    static void run(void* self);

    ProxyAllocator allocator_;
    PingExchange exchange_;
    std::atomic<bool> running_{true};
    std::atomic<u64> passes_{0};
    ThreadHandle thread_ = os::invalid_thread_handle;
};

} // namespace korvalin

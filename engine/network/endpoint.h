// Endpoint: the connection's state for one peer: its handshake, the numbering, acknowledgement
// and resending of its datagrams, the reliable message queue, the held-back packets that came
// early, and the measures of its link (pings, loss, received bytes) and its rate buckets.
//
// The wire (every datagram at most max_datagram_size bytes):
// - handshake datagram, 2 bytes: 0 (connect request) or 1 (connect reply), the sender's own id;
// - data datagram: the receiver's own id (2 to 255); 7 header bytes packed least significant bit
//   first (a reserved 0 bit, the packet number mod 16384 in 14 bits, the acknowledgement, the
//   sender's next expected packet mod 16384, in 14, the reliable section's length in 11, the
//   sender's millisecond clock in 16); the reliable section; then the control section, where the
//   connection's control messages (250 to 255) stand among the user's unreliable messages.
//
// Ownership: the Connection makes and frees endpoints; an endpoint owns its rings, its heap and
// its authentication session, all from the connection's allocator. Threads: one thread at a time:
// the main thread, or the one transmit task that works on it; its rate buckets are its own, and
// the only thing it shares with other endpoints is the transport, whose sends go under send_lock
// when it has one.
// Failure: trouble is a state: broken, terminal, reported by Connection::is_broken.
#pragma once

#include "foundation/running_clock.h"
#include "network/connection_settings.h"
#include "network/network_transport.h"
#include "network/peer_id.h"
#include "network/qos_controller.h"
#include "network/record_ring.h"

namespace korvalin {

class Allocator;
class BitStream;
class Mutex;
class NetworkTransport;
class PacketWriter;
class PeerAuthSession;

// Packet tables cover this many packets (and messages); a held-back packet lies within it.
constexpr u32 packet_window = 4096;
// A reliable section never exceeds this (a datagram less its id, header and a resend's head).
constexpr u32 max_reliable_section = 1142;
constexpr u32 data_header_size = 8;
// The pending replies to NACKs never take more than this of a datagram.
constexpr u32 max_resend_output = 1128;
constexpr u32 max_pong_size = 15;
// The shortest resend timeout: on a fast link the measured round trip says little about the
// jitter of a busy frame.
constexpr f32 least_resend_time = 0.01f;
// The longest wait that timed rounds left unanswered stretch the resend timeout to (a resend
// time set longer bounds it instead): a peer that comes back is mended within seconds.
constexpr f32 longest_resend_wait = 3.0f;

// Datagrams an endpoint counted and did nothing with.
struct EndpointDrops {
    u32 ignored = 0; // a handshake after data, data before the handshake or to another id
    u32 late = 0;    // packets too far behind (or ahead) of the window, acknowledgements too old
    u32 no_room = 0; // early sections the receive store had no room for: the peer resends them
    u32 broke = 0;   // the datagram that broke the endpoint
};

// The delay of the peer's datagrams: how much later each came than the fastest of the last few
// seconds. A datagram's offset is our millisecond clock less the peer's stamp on it (both wrap at
// 16 bits); the least offset is the fastest trip. The two machines' clocks drift apart (PCs run
// up to 50 ppm apart), so a least offset kept for good would make every later datagram look
// later by the drift since; kept per slot of a few seconds for the last few slots only, it
// follows the drift, which within the window stays under a millisecond.
struct PeerClockWindow {
    static constexpr u32 slots = 4;
    // The window spans three to four slots, 12 to 16 seconds: 0.8 ms of drift at 50 ppm.
    static constexpr f32 slot_seconds = 4;

    u16 least[slots] = {};
    u8 current = 0;
    u8 filled = 0; // a bit per slot that holds an offset
    f32 slot_age = 0;

    // Seconds by which the datagram with this offset came later than the fastest in the window;
    // 0 for the first after a silence as long as the window.
    f32 delay(u16 offset);
    void advance(f32 dt);
};

struct HeldPacket {
    u32 packet;
    bool has_reliable;
};

struct Endpoint {
    // identity
    Allocator* allocator = nullptr;
    PeerId peer = 0;
    NetworkTransport* transport = nullptr;
    Mutex* send_lock = nullptr; // the connection's, for a transport whose sends may not overlap
    ConnectionSettings settings;
    i32 serial = 0;
    u8 own_id = 0;
    u8 peer_id_byte = 0;
    bool data_received = false;
    bool broken = false;
    bool used = true;
    bool lingering = false;
    f64 linger_seconds = 0; // grows for good once set: f64 keeps its steps
    PeerAuthSession* auth = nullptr;
    PacketWriter* packet_writer = nullptr;
    void* writer_handle = nullptr;

    // sending
    // Packet numbers and message ids are u32 counts that wrap (a busy link sends a thousand
    // datagrams a second: seven weeks). They are compared over the wrap (wrapping_counter.h);
    // those compared lie within a window or two of each other, far less than half the range.
    u32 next_message = 1; // 0 is never an id: send_reliable's refusal
    u32 next_packet = 0;
    u16 message_packet[packet_window];
    u32 last_message_packet = 0;
    u32 last_message_id = 0;
    // The newest message id moved into a packet up to each packet (last_message_id after it), and
    // the newest the peer acknowledged: acknowledgements are cumulative, so every older id is
    // acknowledged too, however long ago it went.
    u32 packet_last_message[packet_window];
    u32 acked_message = 0;
    RecordRing message_queue;
    RecordRing resend_store;
    u32 first_unacked = 0;
    u32 store_next = 0;
    f32 resend_timer = 0;
    u8 packet_state[packet_window];
    u32 packets_sent = 0;
    u32 acked_mark = 0;
    u32 highest_ack = 0;
    u8 resend_output[max_resend_output];
    u32 resend_output_length = 0;
    // Loss recovery, the sender's own (nothing of it travels): when each packet was last sent, on
    // the endpoint's microsecond clock; the round trip smoothed from acknowledgements of packets
    // sent once, and its mean deviation (seconds, 0 before the first sample); the timed rounds
    // since the peer's acknowledgement last moved, each of which doubles the resend timeout;
    // whether an acknowledgement showed the oldest unacknowledged packet lost, so that it goes
    // again at once; and the round of resends under way, which may take several datagrams: the
    // next packet it looks at.
    u32 sent_at[packet_window];
    u32 clock_us = 0; // wraps every 71 minutes: only ages of seconds are taken of it
    f32 smoothed_rtt = 0;
    f32 rtt_deviation = 0;
    u32 unanswered_rounds = 0;
    bool resend_now = false;
    bool resend_round = false;
    u32 resend_next = 0;

    // receiving
    u32 next_expected = 0;
    HeldPacket* held = nullptr; // min-heap by packet, at most packet_window entries
    u32 held_count = 0;
    u64 held_bits[packet_window / 64]; // packet mod packet_window is in the heap
    RecordRing receive_store;
    // A resend of the next expected packet that finds the receive store full waits here: the
    // packet that lets the held ones go always has a place, so a store filled by held packets
    // (and by dead records not yet at its front) never stalls or breaks the endpoint.
    u8 due_section[max_reliable_section];
    u32 due_length = 0;
    u32 due_packet = 0;
    bool due_held = false;
    bool ack_needed = false;
    u32 nack_mark = 0;
    u32 expected_mark = 0;

    // timing
    f32 connect_timer = 0;
    f32 since_transmit = 0;
    f32 since_ping = 0;
    f32 since_pong = 0;
    // Seconds since the endpoint was made, in f64 so that the stamps taken of it keep time however
    // long it lives: the millisecond stamp datagrams carry and the microsecond clock; both wrap.
    RunningClock clock;
    u16 clock_ms = 0;
    PeerClockWindow peer_clock;

    // statistics
    // {0, 0} is an empty record.
    struct PingRecord {
        u16 number;
        u32 packets; // packets_out when the ping was written, packets_in when it was read
    };
    PingRecord sent_pings[20];
    u16 ping_counter = 0;
    PingRecord received_pings[10];
    u16 received_counter = 0;
    u8 pings_outstanding = 0;
    f32 loss = 0;
    bool ping_due = false;
    bool pong_due = false;
    u64 ping_timer = 0;
    f32 rtt_history[8];
    i32 rtt_index = -1;
    u32 packets_out = 0;
    u32 packets_in = 0;
    u32 received_bytes[10]; // one slot per second of clock, by its whole seconds mod 10
    bool has_buckets = false;
    TokenBucket reliable_bucket;
    TokenBucket message_bucket;
    EndpointDrops drops;

    TokenBucket* reliable_primary() { return has_buckets ? &reliable_bucket : nullptr; }
    TokenBucket* message_primary() { return has_buckets ? &message_bucket : nullptr; }

    // Statistics: a received ping or pong (reader after the type byte), the pong this endpoint
    // owes, written at out (at most max_pong_size bytes) and returning its length, and the
    // history of received bytes, whose seconds the clock passed since before are cleared.
    void read_ping(BitStream& reader);
    // False when the pong ran past the end of its section.
    bool read_pong(BitStream& reader);
    u32 write_pong(u8* out);
    void count_received(u32 size);
    void clear_received_seconds(f64 before);

    bool is_held(u32 packet) const {
        return (held_bits[(packet % packet_window) / 64] >> (packet % 64)) & 1;
    }
    // Pushes the packet unless it is held already or lies outside the window ahead; false when
    // it was not pushed.
    bool hold(u32 packet, bool has_reliable);
    HeldPacket pop_held();

    // The wait before a timed resend: four deviations above the smoothed round trip, at least
    // least_resend_time and at most settings.resend_time (which is also the wait before the first
    // round trip is measured); doubled for every unanswered round, up to the larger of
    // longest_resend_wait and settings.resend_time.
    f32 resend_timeout() const;
    f32 longest_resend_timeout() const;
    // A round-trip sample in seconds, from the acknowledgement of a packet sent once.
    void add_rtt_sample(f32 seconds);

    // Whether the heap stays within the window, the rings are consistent and the packet counters
    // index their tables in range. For tests and fuzzing.
    bool verify() const;
};

} // namespace korvalin

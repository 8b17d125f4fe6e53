/*
 * Keeps one endpoint per remote peer and runs the receiving side of a reliable, ordered packet
 * protocol over datagrams. receive pulls datagrams from the transport, and receive_data checks the
 * header, applies the acknowledgement, delivers reliable sections in packet order and hands over
 * the control part at once. handle_control_message answers requests for missing packets and holds
 * resent or skipped ones, which the loop in receive_data then drains. update advances the clocks,
 * timers and send budgets. Packet numbers wrap, so they are compared through the counter helpers
 * and looked up modulo packet_window. A protocol violation marks the endpoint broken, and its
 * later datagrams are not processed.
 */
#include "network/connection.h"

#include "foundation/log.h"
#include "foundation/math/random.h"
#include "foundation/wrapping_counter.h"
#include "network/bit_stream.h"
#include "network/network_transport.h"
#include "network/peer_auth_session.h"

#include <atomic>
#include <cstring>

namespace korvalin {

namespace {

// Serials are told apart by equality alone; at an endpoint a second they last 68 years.
std::atomic<i32> endpoint_serials{0};

// The first byte of a datagram is either one of these two kinds or the receiver's id, which starts
// at 2, so a single byte tells handshakes from data.
constexpr u8 connect_request = 0;
constexpr u8 connect_reply = 1;

// A packet number from its modular form of bits bits, the one nearest the reference; the count
// wraps at a multiple of the field's period, so this holds across its wrap too.
u32 unwrap(u32 field, u32 bits, u32 reference) {
    // With 14 bits the period is 16384. For reference 16380 and field 3, d is -16377, below -8192,
    // so it becomes 7 and the result is 16387.
    i32 period = i32(1) << bits;
    i32 d = i32(field) - i32(reference % u32(period));
    if (d < -period / 2)
        d += period;
    if (d > period / 2)
        d -= period;
    // A negative d becomes a large unsigned number, and the addition wraps back to a value behind
    // the reference.
    return reference + u32(d);
}

void deliver(ReceiveCallback& callback, PeerId peer, u32 packet, const u8* bytes, u32 size,
             f32 delay) {
    if (callback.function)
        callback.function(callback.context, peer, packet, bytes, size, delay);
}

// Pops the top of the held-back heap and takes its section, if it has one, out of the receive
// store into section; returns the section's length (0 without one).
u32 take_held(Endpoint& endpoint, u8* section) {
    // The entry is copied and popped first; section must have room for the longest section that
    // can be held.
    HeldPacket top = endpoint.pop_held();
    if (!top.has_reliable)
        return 0;
    // The due slot holds a resent section that found no room in the store, so it is looked at
    // before the store is searched.
    if (endpoint.due_held && endpoint.due_packet == top.packet) {
        endpoint.due_held = false;
        std::memcpy(section, endpoint.due_section, endpoint.due_length);
        return endpoint.due_length;
    }
    RecordRing& store = endpoint.receive_store;
    RecordRing::Record record;
    for (bool more = store.first(record); more; more = store.next(record)) {
        if (record.key == top.packet && !store.dead(record)) {
            std::memcpy(section, record.bytes, record.length);
            // The record may lie in the middle of the ring, so it is only marked dead here. The
            // search above skips dead records, whose number could otherwise match again.
            store.kill(record);
            return record.length;
        }
    }
    return 0;
}

} // namespace

// The connection is itself the allocator its endpoints and array draw from, so the allocator base
// has to be built before the members that receive *this.
Connection::Connection(NetworkTransport& transport, JobDispatcher& dispatcher,
                       u32 reliable_buffer_size, u32 receive_buffer_size,
                       bool explicit_connections, Allocator& backing)
    : ProxyAllocator("connection", backing), transport_(&transport), dispatcher_(&dispatcher),
      endpoints_(*this), reliable_buffer_size_(reliable_buffer_size),
      receive_buffer_size_(receive_buffer_size), explicit_connections_(explicit_connections) {
    transmit_job_.init("network_transmit");
}

Connection::~Connection() {
    // Freed directly rather than through remove_endpoint, which would erase from the array during
    // the walk.
    for (Endpoint* endpoint : endpoints_)
        free_endpoint(endpoint);
    endpoints_.clear();
    delete_object(*this, qos_);
}

// Does not look for an existing endpoint of the peer: find_or_make does that first, other callers
// must know there is none. Gives null when the transport does not know the peer or memory runs
// out. The buffers come before open_peer, so a failed allocation leaves nothing to undo in the
// transport.
Endpoint* Connection::make_endpoint(PeerId peer, const char* reason) {
    if (!transport_->has_peer(peer))
        return nullptr;
    Endpoint* endpoint = make_object<Endpoint>(*this);
    if (!endpoint)
        return nullptr;
    endpoint->allocator = this;
    endpoint->held = static_cast<HeldPacket*>(
        allocate(sizeof(HeldPacket) * packet_window, alignof(HeldPacket)).pointer);
    // The chain stops at the first failure, so free_endpoint can meet a null held array and stores
    // that were never initialised.
    bool made = endpoint->held && endpoint->message_queue.init(*this, reliable_buffer_size_) &&
                endpoint->resend_store.init(*this, reliable_buffer_size_) &&
                endpoint->receive_store.init(*this, receive_buffer_size_);
    if (!made) {
        free_endpoint(endpoint);
        return nullptr;
    }
    transport_->open_peer(peer);
    log_info("Network", "Creating endpoint %llx - %s", (unsigned long long)peer, reason);
    endpoint->peer = peer;
    endpoint->transport = transport_;
    endpoint->settings = default_settings_;
    // The low 15 bits of an entry hold a packet number, so the top bit is free to mean that no
    // packet carries the message yet; message_status reads it as queued.
    for (u16& entry : endpoint->message_packet)
        entry = 0x8000;
    endpoint->serial = endpoint_serials.fetch_add(1) + 1;
    // One step of a linear congruential generator spreads the seed over all 32 bits.
    u32 x = random_seed() * 1664525u + 1013904223u;
    // Maps x to 2 through 255, since 0 and 1 are handshake kinds and 0 also means an unknown peer
    // id. The f64 matters: as f32 the largest x would round up to 2^32 and give 256.
    endpoint->own_id = u8(f64(x) / 4294967296.0 * 254.0 + 2.0);
    endpoint->auth = transport_->create_auth_session(*this, peer);
    endpoint->packet_writer = packet_writer_;
    // Endpoints share one lock unless the transport can send from several threads at once; null
    // means that no lock is needed.
    endpoint->send_lock = transport_->sends_concurrently() ? nullptr : &send_lock_;
    endpoints_.push_back(endpoint);
    if (qos_)
        qos_->add_peer(peer);
    return endpoint;
}

// Serves finished endpoints and those make_endpoint gave up on halfway. What the endpoint owns
// goes first, because the pointers to it live in the endpoint.
void Connection::free_endpoint(Endpoint* endpoint) {
    if (endpoint->auth) {
        endpoint->auth->~PeerAuthSession();
        deallocate(endpoint->auth);
    }
    deallocate(endpoint->held);
    endpoint->message_queue.destroy();
    endpoint->resend_store.destroy();
    endpoint->receive_store.destroy();
    delete_object(*this, endpoint);
}

// The endpoint is freed last because its peer id is still needed on the way. Later endpoints move
// down one index, so a loop over indices must look at the same index again.
void Connection::remove_endpoint(u32 index) {
    Endpoint* endpoint = endpoints_[index];
    endpoints_.erase(endpoints_.begin() + index);
    transport_->remove_peer(endpoint->peer);
    if (qos_)
        qos_->remove_peer(endpoint->peer);
    free_endpoint(endpoint);
}

Endpoint* Connection::find(PeerId peer) {
    for (Endpoint* endpoint : endpoints_)
        if (endpoint->peer == peer)
            return endpoint;
    return nullptr;
}

Endpoint* Connection::find_or_make(PeerId peer, const char* reason) {
    Endpoint* endpoint = find(peer);
    return endpoint ? endpoint : make_endpoint(peer, reason);
}

// Gives 0 for a packet not sent yet, the entry of the state table for one of the last
// packet_window packets, and message_too_old otherwise, also for an unknown or broken endpoint.
u32 Connection::packet_status(PeerId peer, u32 packet) {
    Endpoint* endpoint = find(peer);
    if (!endpoint || endpoint->broken)
        return message_too_old;
    // Callers ask of packets sent within half the range of the count: one further back reads as
    // not sent yet.
    if (!counter_before(packet, endpoint->packets_sent))
        return 0;
    // The unsigned difference holds across the wrap of the count. Beyond the window the slot
    // already belongs to a newer packet.
    if (endpoint->packets_sent - packet <= packet_window)
        return endpoint->packet_state[packet % packet_window];
    return message_too_old;
}

u32 Connection::message_status(PeerId peer, u32 id) {
    Endpoint* endpoint = find(peer);
    if (!endpoint || endpoint->broken)
        return message_unknown;
    // An id ahead of the last moved into a packet is still queued; callers ask of ids within half
    // the range of the count.
    if (counter_distance(endpoint->last_message_id, id) >= i32(packet_window))
        return message_too_old;
    u16 entry = endpoint->message_packet[id % packet_window];
    if (entry & 0x8000)
        return message_queued;
    // The entry keeps only 15 bits of the number, so the full one is rebuilt as the nearest to the
    // last packet that carried a message.
    u32 packet = unwrap(entry, 15, endpoint->last_message_packet);
    // An acknowledgement is one past the last packet received in order: 10 covers packet 9 but not
    // packet 10.
    return counter_after(endpoint->highest_ack, packet) ? message_acknowledged : message_sent;
}

bool Connection::is_acknowledged(PeerId peer, u32 id) {
    u32 status = message_status(peer, id);
    if (status != message_too_old)
        return status == message_acknowledged;
    // The table no longer knows so old an id, but acked_message, the last message id of the newest
    // acknowledged packet, still settles it: everything up to that id has arrived.
    Endpoint* endpoint = find(peer);
    return endpoint && !counter_before(endpoint->acked_message, id);
}

void Connection::update(f32 dt) {
    for (Endpoint* endpoint : endpoints_) {
        // Counted before the test for broken endpoints, so that their lingering time runs as well.
        if (endpoint->lingering)
            endpoint->linger_seconds += dt;
        if (endpoint->broken)
            continue;
        if (endpoint->auth) {
            endpoint->auth->update(dt);
            if (endpoint->auth->state() == auth_failed) {
                endpoint->broken = true;
                continue;
            }
        }
        if (endpoint->has_buckets) {
            bucket_refill(endpoint->reliable_bucket, dt);
            bucket_refill(endpoint->message_bucket, dt);
        }
        // The resend timer runs only while something may need resending: a stored reliable
        // section, or more than 128 unacknowledged packet numbers even if none of them has one.
        if (!endpoint->resend_store.empty() ||
            endpoint->store_next - endpoint->first_unacked > 128)
            endpoint->resend_timer += dt;
        endpoint->since_transmit += dt;
        endpoint->since_ping += dt;
        endpoint->since_pong += dt;
        // Kept so that clear_received_seconds can tell which stretch of time the clock has just
        // passed over.
        f64 before = endpoint->clock.now;
        if (dt > 0)
            endpoint->clock.step(dt);
        // The wire clock wraps every 65.536 seconds and the microsecond clock after about 71.6
        // minutes, so both are used only through unsigned differences. The step through u64 is
        // needed because converting a floating value too large for the target type is undefined.
        endpoint->clock_ms = u16(u64(endpoint->clock.now * 1000));
        endpoint->clock_us = u32(u64(endpoint->clock.now * 1e6));
        endpoint->peer_clock.advance(dt);
        // Runs only until the peer's id is known, that is, until a handshake datagram has arrived.
        if (endpoint->peer_id_byte == 0)
            endpoint->connect_timer -= dt;
        endpoint->clear_received_seconds(before);
        if (qos_) {
            // With 5 pings outstanding the loss figure is passed on as not valid.
            bool valid = endpoint->pings_outstanding != 5;
            qos_->report_loss(endpoint->peer, valid, endpoint->loss);
            give_buckets(*endpoint, qos_->rate(endpoint->peer) * 125.0f);
        }
    }
    // Runs after the loop, once the loss of each unbroken endpoint has been reported.
    if (qos_)
        qos_->update(dt);
}

// Splits the rate evenly between reliable data and messages. A controller rate of 256 arrives as
// 32000 bytes per second, 16000 for each bucket.
void Connection::give_buckets(Endpoint& endpoint, f32 bytes_per_second) {
    f32 half = bytes_per_second / 2;
    if (!endpoint.has_buckets) {
        // The first fill is one second's worth but at least 4096 bytes: a half of 2000 still
        // starts with 4096.
        f32 start = half > 4096.0f ? half : 4096.0f;
        endpoint.reliable_bucket = {start, start, half};
        endpoint.message_bucket = {start, start, half};
        endpoint.has_buckets = true;
        return;
    }
    // Only the rate changes afterwards, so what a bucket has saved up or spent is kept.
    endpoint.reliable_bucket.rate = half;
    endpoint.message_bucket.rate = half;
}

// A sender without an endpoint gets one here, whether or not connections are explicit; if that
// fails, its datagram is dropped.
void Connection::receive(ReceiveCallback& callback) {
    const u8* data;
    u32 size;
    PeerId sender;
    while (transport_->receive(data, size, sender)) {
        Endpoint* endpoint = find_or_make(sender, "inbound message");
        if (endpoint && !endpoint->broken)
            receive_datagram(*endpoint, data, size, callback);
    }
    // Authentication messages are read after the data, so data read above while the session was
    // still open has been dropped even if the session completes here.
    while (transport_->receive_auth_message(data, size, sender)) {
        Endpoint* endpoint = find_or_make(sender, "inbound message");
        if (endpoint && !endpoint->broken && endpoint->auth)
            endpoint->auth->receive(data, size);
    }
}

void Connection::receive_datagram(Endpoint& endpoint, const u8* data, u32 size,
                                  ReceiveCallback& callback) {
    if (size == 0)
        return;
    // Until the session is authenticated, data and handshakes are ignored without a drop being
    // counted; the bytes still enter the received total.
    bool gated = endpoint.auth && endpoint.auth->state() != auth_authenticated;
    // The endpoint was not broken on entry, so this counts the datagrams that broke it, not those
    // merely ignored or late.
    if (!gated && !receive_data(endpoint, data, size, callback) && endpoint.broken)
        ++endpoint.drops.broke;
    endpoint.count_received(size);
}

// False when the datagram was ignored, dropped, or broke the endpoint (each counted).
bool Connection::receive_data(Endpoint& endpoint, const u8* data, u32 size,
                              ReceiveCallback& callback) {
    u8 kind = data[0];
    if (kind == connect_request || kind == connect_reply) {
        // Once data has flowed, a delayed or repeated handshake can no longer change anything.
        if (endpoint.data_received) {
            ++endpoint.drops.ignored;
            return false;
        }
        if (size != 2) {
            endpoint.broken = true;
            return false;
        }
        // An id below 2 would make our data datagrams look like handshakes.
        if (data[1] < 2) {
            ++endpoint.drops.ignored;
            return false;
        }
        // The first id stands: a repeated handshake does not replace it.
        if (endpoint.peer_id_byte == 0)
            endpoint.peer_id_byte = data[1];
        // Only a request is answered. Answering replies too would keep both sides replying to each
        // other without end.
        if (kind == connect_request) {
            // The reply draws on the same send budget as other traffic. Without room for its 2
            // bytes it is left out, though the peer's id has been taken by now.
            if (bucket_allowance(endpoint.message_primary(), endpoint.reliable_primary()) >= 2) {
                bucket_charge(endpoint.message_primary(), endpoint.reliable_primary(), 2);
                const u8 reply[2] = {connect_reply, endpoint.own_id};
                if (!transport_->send(endpoint.peer, reply, 2))
                    endpoint.broken = true;
                ++endpoint.packets_out;
            }
        }
        return true;
    }
    // A data datagram must start with the id this endpoint chose, which turns away most of those
    // meant for an earlier endpoint of the same peer.
    if (kind != endpoint.own_id || endpoint.peer_id_byte == 0) {
        ++endpoint.drops.ignored;
        return false;
    }
    endpoint.data_received = true;

    BitStream reader;
    // The cast is needed because init takes a writable buffer; the stream is only read from.
    reader.init(const_cast<u8*>(data + 1), size - 1);
    // The fields take 1 + 14 + 14 + 11 + 16 = 56 bits, exactly 7 bytes after the id, so the
    // payload starts on a byte boundary. The 11 bits allow a reliable section of up to 2047 bytes.
    u32 reserved = reader.read_bits(1);
    u32 packet_field = reader.read_bits(14);
    u32 ack_field = reader.read_bits(14);
    u32 reliable = reader.read_bits(11);
    u16 clock = u16(reader.read_bits(16));
    if (reader.overflowed() || reserved != 0) {
        endpoint.broken = true;
        return false;
    }
    // Numbers wrap, so one behind next_expected is late, never before the first.
    u32 p = unwrap(packet_field, 14, endpoint.next_expected);
    i32 ahead = counter_distance(p, endpoint.next_expected);
    // Beyond the window nothing can be held; the sender resends it when the window reaches it.
    if (ahead <= -i32(packet_window) || ahead >= i32(packet_window)) {
        ++endpoint.drops.late;
        return false;
    }
    // An acknowledgement somewhat behind highest_ack passes, since datagrams can arrive out of
    // order; it just brings no news below.
    u32 ack = unwrap(ack_field, 14, endpoint.highest_ack);
    if (counter_distance(ack, endpoint.highest_ack) <= -i32(packet_window)) {
        ++endpoint.drops.late;
        return false;
    }
    // The two clocks need not share a zero. Their difference is taken modulo 65536, so a wrap of
    // either one does no harm.
    f32 delay = endpoint.peer_clock.delay(u16(endpoint.clock_ms - clock));
    // Has to come before the subtraction below, which would wrap to a huge control length.
    if (size < data_header_size + reliable) {
        endpoint.broken = true;
        return false;
    }
    u32 control = size - data_header_size - reliable;
    // Only a datagram with content asks for an acknowledgement, so bare acknowledgements do not
    // set each other off.
    if (reliable > 0 || control > 0)
        endpoint.ack_needed = true;

    if (counter_after(ack, endpoint.highest_ack)) {
        // An acknowledgement equal to packets_sent covers all that was sent; a higher one names a
        // packet that never left.
        if (counter_after(ack, endpoint.packets_sent)) {
            endpoint.broken = true;
            return false;
        }
        endpoint.highest_ack = ack;
        // Starts where the last acknowledgement ended, but no further back than the table reaches,
        // so that no slot is taken for an older packet.
        u32 start = endpoint.acked_mark;
        if (endpoint.packets_sent - start > packet_window)
            start = endpoint.packets_sent - packet_window;
        bool resent = false;
        for (u32 p = start; counter_before(p, ack); ++p) {
            u8& state = endpoint.packet_state[p % packet_window];
            resent |= state == 3;
            // A packet the peer asked for again keeps its 3, so packet_status still tells it from
            // one that arrived the first time.
            if (state == 1)
                state = 2;
        }
        // A range that a resend completed was held at the peer for a while: its time says
        // nothing of the round trip.
        if (!resent && counter_before(start, ack))
            endpoint.add_rtt_sample(
                f32(endpoint.clock_us - endpoint.sent_at[(ack - 1) % packet_window]) * 1e-6f);
        endpoint.acked_mark = ack;
        // The table still holds the acknowledged packet unless a window of packets went since.
        if (endpoint.packets_sent - (ack - 1) <= packet_window)
            endpoint.acked_message = endpoint.packet_last_message[(ack - 1) % packet_window];
        // Records lie in packet order, so the acknowledged ones are all at the front.
        while (!endpoint.resend_store.empty() &&
               counter_before(endpoint.resend_store.front().key, ack))
            endpoint.resend_store.pop_front();
        if (counter_before(endpoint.first_unacked, ack))
            endpoint.first_unacked = ack;
        // Any progress restarts the timeout and clears the count of unanswered rounds.
        endpoint.resend_timer = 0;
        endpoint.unanswered_rounds = 0;
        // The peer still misses the oldest packet, though it was sent more than a round trip
        // before this acknowledgement left: it was lost (or its resend was), and waiting for the
        // timeout would stall every message behind it.
        u32 oldest = endpoint.first_unacked;
        f32 age = f32(endpoint.clock_us - endpoint.sent_at[oldest % packet_window]) * 1e-6f;
        bool resendable = !endpoint.resend_store.empty() || endpoint.store_next - oldest > 128;
        // With a smoothed round trip of 0.1 s and a deviation of 0.02 s, the oldest packet is
        // resent once it is older than 0.14 s. Before the first sample there is no measure, and
        // the timeout alone decides.
        endpoint.resend_now = resendable && endpoint.smoothed_rtt > 0 &&
                              age > endpoint.smoothed_rtt + 2 * endpoint.rtt_deviation;
        // Nothing left to resend ends the round under way; the next starts afresh.
        if (!resendable)
            endpoint.resend_round = false;
    }

    const u8* reliable_bytes = data + data_header_size;
    PeerId peer = endpoint.peer;
    // Reused for each held packet, so a callback must copy any bytes it wants to keep beyond its
    // call.
    u8 section[max_datagram_size];
    // A packet behind next_expected takes neither branch: its reliable section was delivered
    // before, but its control part still goes out at the end.
    if (p == endpoint.next_expected) {
        // A skip or a resend may have held this packet already; the packet itself counts.
        if (endpoint.is_held(p))
            take_held(endpoint, section);
        // Moved on before the delivery, so that a resend of this packet inside it is skipped.
        ++endpoint.next_expected;
        if (reliable > 0)
            deliver(callback, peer, p, reliable_bytes, reliable, delay);
    } else if (counter_after(p, endpoint.next_expected) && !endpoint.is_held(p)) {
        // Without room the early section is not kept, as if it were lost: the peer resends it.
        if (reliable > 0 && !endpoint.receive_store.push(p, reliable_bytes, reliable))
            ++endpoint.drops.no_room;
        else
            endpoint.hold(p, reliable > 0);
    }

    // Held packets never lie behind next_expected, so the due one is at the top.
    while (!endpoint.broken && endpoint.held_count > 0 &&
           endpoint.held[0].packet == endpoint.next_expected) {
        // The conditions are tested anew each round, since a delivery can hold more packets or
        // break the endpoint. With 6 and 7 held, the arrival of 5 delivers 5, 6 and 7 and leaves
        // next_expected at 8.
        HeldPacket due = endpoint.held[0];
        u32 length = take_held(endpoint, section);
        ++endpoint.next_expected;
        if (due.has_reliable)
            deliver(callback, peer, due.packet, section, length, delay);
    }
    // Reached whichever path above moved next_expected: a new gap starts with a cleared nack_mark.
    if (endpoint.next_expected != endpoint.expected_mark) {
        endpoint.nack_mark = 0;
        endpoint.expected_mark = endpoint.next_expected;
    }
    // Control bytes are not ordered: they go out even when the packet is early or repeated, and
    // after any reliable sections it released.
    if (control > 0 && !endpoint.broken)
        deliver(callback, peer, p, reliable_bytes + reliable, control, delay);
    return true;
}

// Handles the connection's own messages: 251 and 252 are ping and pong, 253 asks for a missing
// packet, 254 skips packets without a reliable section and 255 brings a resent section. It can run
// inside a delivery, so it only marks packets as held and leaves their delivery to the loop in
// receive_data. Other types are ignored.
void Connection::handle_control_message(PeerId peer, u8 type, BitStream& reader) {
    Endpoint* found = find_or_make(peer, "connection packet");
    if (!found || found->broken)
        return;
    Endpoint& endpoint = *found;
    switch (type) {
    case 251:
        endpoint.read_ping(reader);
        return;
    case 252:
        if (!endpoint.read_pong(reader))
            endpoint.broken = true;
        return;
    case 253: {
        u16 field = reader.read_u16();
        if (reader.overflowed()) {
            endpoint.broken = true;
            return;
        }
        u32 packet = unwrap(field, 16, endpoint.highest_ack);
        if (counter_after(packet, endpoint.next_packet)) {
            endpoint.broken = true;
            return;
        }
        // The packet has been acknowledged since the request was sent, so there is nothing to
        // answer.
        if (counter_after(endpoint.highest_ack, packet))
            return;
        if (!counter_before(packet, endpoint.packets_sent)) {
            endpoint.broken = true;
            return;
        }
        // An answer already on its way makes another one useless: the prompt resend of the
        // oldest packet, or a resend of it less than a round trip ago.
        bool answered = (endpoint.resend_now && packet == endpoint.first_unacked) ||
                        (endpoint.packets_sent - packet <= packet_window &&
                         endpoint.packet_state[packet % packet_window] == 3 &&
                         f32(endpoint.clock_us - endpoint.sent_at[packet % packet_window]) * 1e-6f <
                             endpoint.smoothed_rtt);
        if (!answered && !counter_before(packet, endpoint.first_unacked) &&
            counter_before(packet, endpoint.store_next)) {
            // Records are in packet order, so the search ends at the first number past the wanted
            // one. No match means that the packet had no reliable section, and a skip is sent in
            // its place.
            RecordRing::Record record;
            bool stored = false;
            for (bool more = endpoint.resend_store.first(record);
                 more && !counter_after(record.key, packet);
                 more = endpoint.resend_store.next(record)) {
                if (record.key == packet) {
                    stored = true;
                    break;
                }
            }
            // Both answers start with a type byte and two 16-bit fields, 5 bytes; a stored section
            // of 100 bytes needs 105. An answer that does not fit is left out, and the peer has to
            // ask again.
            u32 need = stored ? 5 + record.length : 5;
            if (endpoint.resend_output_length + need <= max_resend_output) {
                u8* out = endpoint.resend_output + endpoint.resend_output_length;
                BitStream writer;
                writer.init(out, need);
                writer.write_u8(stored ? 255 : 254);
                writer.write_u16(u16(packet));
                if (stored) {
                    writer.write_u16(u16(record.length));
                    writer.write_bytes(record.bytes, record.length);
                } else {
                    // The end of the range is exclusive, so a single packet is skipped by naming
                    // it and its successor.
                    writer.write_u16(u16(packet + 1));
                }
                endpoint.resend_output_length += need;
                // Restarts the packet's age, by which the test above recognises a recent answer.
                endpoint.sent_at[packet % packet_window] = endpoint.clock_us;
            }
        }
        // Marked even when no answer was written: the peer held later packets back meanwhile, so
        // the acknowledgement of this range must not count as a round-trip sample.
        if (endpoint.packets_sent - packet <= packet_window)
            endpoint.packet_state[packet % packet_window] = 3;
        return;
    }
    case 254: {
        u16 first_field = reader.read_u16();
        u16 end_field = reader.read_u16();
        if (reader.overflowed()) {
            endpoint.broken = true;
            return;
        }
        u32 first = unwrap(first_field, 16, endpoint.next_expected);
        u32 end = unwrap(end_field, 16, endpoint.next_expected);
        // A skip past the window would hold packets no table can tell apart.
        if (!counter_before(first, end) ||
            counter_distance(end, endpoint.next_expected) > i32(packet_window)) {
            endpoint.broken = true;
            return;
        }
        // The part already received is passed over: for 10 to 14 with next_expected at 12, only 12
        // and 13 are held.
        u32 x = counter_after(first, endpoint.next_expected) ? first : endpoint.next_expected;
        for (; counter_before(x, end); ++x)
            endpoint.hold(x, false);
        return;
    }
    case 255: {
        u16 field = reader.read_u16();
        u16 length = reader.read_u16();
        if (reader.overflowed() || length > reader.bytes_left()) {
            endpoint.broken = true;
            return;
        }
        u32 packet = unwrap(field, 16, endpoint.next_expected);
        i32 ahead = counter_distance(packet, endpoint.next_expected);
        // A section that is not wanted is still skipped, so that the reader stands at the next
        // message. The limit on length also keeps a section within the due slot used below.
        if (ahead < 0 || ahead >= i32(packet_window) || endpoint.is_held(packet) ||
            length > max_reliable_section) {
            reader.skip(length);
            return;
        }
        // Reserves room and returns where the bytes go; null means the store is full.
        u8* stored = endpoint.receive_store.push(packet, length);
        // Only the packet that all others wait for may use the spare slot. Without it, a store
        // full of later sections could never drain, since they leave only after this one is
        // delivered.
        if (!stored && ahead == 0 && !endpoint.due_held) {
            stored = endpoint.due_section;
            endpoint.due_held = true;
            endpoint.due_packet = packet;
            endpoint.due_length = length;
        }
        if (!stored) {
            ++endpoint.drops.no_room;
            reader.skip(length);
            return;
        }
        reader.read_bytes(stored, length);
        // Held only once its bytes are in place, since the entry promises a section to take_held.
        endpoint.hold(packet, true);
        return;
    }
    default:
        return;
    }
}

// Serials start at 1, so -1 cannot be mistaken for one. A peer whose endpoint was destroyed and
// made again gets a new serial.
i32 Connection::endpoint_id(PeerId peer) {
    Endpoint* endpoint = find(peer);
    return endpoint ? endpoint->serial : -1;
}

Connection::PeerOfEndpoint Connection::peer_of_endpoint(i32 serial) {
    for (Endpoint* endpoint : endpoints_)
        if (endpoint->serial == serial)
            return {true, endpoint->peer};
    return {false, 0};
}

void Connection::ensure_endpoint(PeerId peer) {
    find_or_make(peer, "ensure_endpoint");
}

// Appends to out without clearing it first.
void Connection::peers(Array<PeerId>& out) {
    for (Endpoint* endpoint : endpoints_)
        out.push_back(endpoint->peer);
}

Endpoint* Connection::create_endpoint(PeerId peer) {
    return make_endpoint(peer, "explicit request");
}

void Connection::destroy_endpoint(PeerId peer) {
    for (u32 i = 0; i < endpoints_.size(); ++i) {
        if (endpoints_[i]->peer == peer) {
            log_info("Network", "Destroying endpoint %llx - explicit request",
                     (unsigned long long)peer);
            // The array has changed after this, so the loop must end here.
            remove_endpoint(i);
            return;
        }
    }
}

bool Connection::is_used(PeerId peer) {
    Endpoint* endpoint = find(peer);
    return endpoint && endpoint->used;
}

bool Connection::is_broken(PeerId peer) {
    Endpoint* endpoint = find(peer);
    return endpoint && endpoint->broken;
}

void Connection::mark_broken(PeerId peer) {
    if (Endpoint* endpoint = find(peer))
        endpoint->broken = true;
}

// Endpoints hold their own copy of the pointer, so existing ones are updated here; later ones take
// it when they are made.
void Connection::set_packet_writer(PacketWriter* writer) {
    packet_writer_ = writer;
    for (Endpoint* endpoint : endpoints_)
        endpoint->packet_writer = writer;
}

// Refreshes the used flags, then, unless connections are explicit, retires endpoints nobody uses.
// An unused one stays until its reliable data is acknowledged, it breaks, or its linger time is
// over.
void Connection::update_usage(const PeerIdSet& in_use) {
    for (Endpoint* endpoint : endpoints_)
        endpoint->used = in_use.find(endpoint->peer) != hash_no_entry;
    if (explicit_connections_)
        return;
    for (u32 i = 0; i < endpoints_.size();) {
        Endpoint* endpoint = endpoints_[i];
        if (endpoint->used) {
            ++i;
            continue;
        }
        endpoint->lingering = true;
        bool done = endpoint->broken ||
                    (endpoint->resend_store.empty() && endpoint->message_queue.empty());
        // The index stays put after a removal because the next endpoint has moved into this place.
        if (done || endpoint->linger_seconds >= endpoint->settings.linger_time)
            remove_endpoint(i);
        else
            ++i;
    }
}

f32 Connection::ping(PeerId peer) {
    Endpoint* endpoint = find(peer);
    // A negative index means no round trip has been measured, so 0 stands for unknown as well.
    if (!endpoint || endpoint->rtt_index < 0)
        return 0;
    f32 sum = 0;
    for (f32 rtt : endpoint->rtt_history)
        sum += rtt;
    // Averages eight samples.
    return sum * 0.125f;
}

f32 Connection::packet_loss(PeerId peer) {
    Endpoint* endpoint = find(peer);
    return endpoint ? endpoint->loss : 0;
}

// The fuller of two measures: queued and unacknowledged bytes together against the configured
// size, capped at 1, and the resend store against its own capacity. With a size and capacity of
// 1000, 300 queued and 400 unacknowledged give 0.7.
f32 Connection::reliable_buffer_fill(PeerId peer) {
    Endpoint* endpoint = find(peer);
    if (!endpoint || reliable_buffer_size_ == 0)
        return 0;
    f32 queued = f32(endpoint->message_queue.used() + endpoint->resend_store.used()) /
                 f32(reliable_buffer_size_);
    f32 stored = endpoint->resend_store.capacity()
                     ? f32(endpoint->resend_store.used()) / f32(endpoint->resend_store.capacity())
                     : 0;
    f32 fill = queued < 1 ? queued : 1;
    return fill > stored ? fill : stored;
}

u32 Connection::reliable_send_buffer_left(PeerId peer) {
    Endpoint* endpoint = find(peer);
    if (!endpoint)
        return 0;
    u32 queued = endpoint->message_queue.used() + endpoint->resend_store.used();
    // Queue and resend store may each grow to the full size, so their sum can exceed it; the
    // subtraction below would then wrap.
    if (queued > reliable_buffer_size_)
        return 0;
    u32 left = reliable_buffer_size_ - queued;
    u32 store_free = endpoint->resend_store.free_bytes();
    // The resend store can have less room than the shared budget leaves, so the smaller one
    // counts.
    return left < store_free ? left : store_free;
}

bool Connection::has_endpoint(PeerId peer) {
    return find(peer) != nullptr;
}

// Replaces a previous controller. If the new one cannot be made, qos_ is null and existing buckets
// keep their last rate.
void Connection::enable_qos(f32 min_rate, f32 initial_rate, f32 total_rate) {
    delete_object(*this, qos_);
    qos_ = make_object<QosController>(*this, *this, min_rate, initial_rate, total_rate);
    if (!qos_)
        return;
    // Peers are all added before any rate is read, since the controller is given one total for
    // them together.
    for (Endpoint* endpoint : endpoints_)
        qos_->add_peer(endpoint->peer);
    for (Endpoint* endpoint : endpoints_)
        give_buckets(*endpoint, qos_->rate(endpoint->peer) * 125.0f);
}

ConnectionSettings Connection::default_settings() {
    return default_settings_;
}

ConnectionSettings Connection::endpoint_settings(PeerId peer) {
    Endpoint* endpoint = find(peer);
    return endpoint ? endpoint->settings : default_settings_;
}

// Affects only endpoints made from now on; existing ones keep the copy they took.
void Connection::set_default_settings(const ConnectionSettings& settings) {
    default_settings_ = settings;
}

void Connection::set_endpoint_settings(PeerId peer, const ConnectionSettings& settings) {
    if (Endpoint* endpoint = find(peer))
        endpoint->settings = settings;
}

} // namespace korvalin

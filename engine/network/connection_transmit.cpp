// The sending half of the connection: queueing reliable messages, the transmit job that decides
// for each endpoint when to send, how one data datagram is filled, and the flush at shutdown.
#include "network/connection.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/stopwatch.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/mutex.h"
#include "foundation/wrapping_counter.h"
#include "network/bit_stream.h"
#include "network/network_transport.h"
#include "network/peer_auth_session.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u8 connect_request = 0;
constexpr f32 least_connect_timeout = 20.0f;

// The datagram being written: its two sections and the room left in it.
struct PacketBuild {
    u8* reliable;
    u8* control;
    u32 reliable_length = 0;
    u32 messages = 0; // moved into the reliable section, empty ones included
    u32 control_length = 0;
    u32 space = max_datagram_size;
};

enum class PacketResult { sent, nothing, error };

u32 smaller(u32 a, u32 b) {
    return a < b ? a : b;
}

// Sends one datagram and counts it; a refused send breaks the endpoint.
void send_datagram(Endpoint& endpoint, const u8* bytes, u32 size) {
    bool sent;
    if (endpoint.send_lock) {
        ScopedLock hold(*endpoint.send_lock);
        sent = endpoint.transport->send(endpoint.peer, bytes, size);
    } else {
        sent = endpoint.transport->send(endpoint.peer, bytes, size);
    }
    if (!sent)
        endpoint.broken = true;
    ++endpoint.packets_out;
}

void append_control(PacketBuild& build, const u8* bytes, u32 n) {
    std::memcpy(build.control + build.control_length, bytes, n);
    build.control_length += n;
    build.space -= n;
}

// Pong, ping and NACK, each within the message bucket's allowance and charged to it first.
void write_control_messages(Endpoint& endpoint, PacketBuild& build) {
    TokenBucket* message = endpoint.message_primary();
    TokenBucket* reliable = endpoint.reliable_primary();
    auto budget = [&] { return smaller(build.space, bucket_allowance(message, reliable)); };
    if (endpoint.pong_due && budget() >= max_pong_size) {
        u32 n = endpoint.write_pong(build.control + build.control_length);
        build.control_length += n;
        build.space -= n;
        bucket_charge(message, reliable, n);
        endpoint.pong_due = false;
    }
    if (endpoint.ping_due && budget() >= 3) {
        ++endpoint.ping_counter;
        if (endpoint.pings_outstanding != 5)
            ++endpoint.pings_outstanding;
        const u8 ping[3] = {251, u8(endpoint.ping_counter >> 8), u8(endpoint.ping_counter)};
        append_control(build, ping, 3);
        bucket_charge(message, reliable, 3);
        endpoint.sent_pings[endpoint.ping_counter % 20] = {endpoint.ping_counter,
                                                           endpoint.packets_out};
        endpoint.since_ping = 0;
        timer_elapsed_seconds(endpoint.ping_timer);
        endpoint.ping_due = false;
    }
    if (endpoint.held_count > endpoint.nack_mark + 5 && budget() >= 3) {
        u16 wanted = u16(endpoint.next_expected);
        const u8 nack[3] = {253, u8(wanted >> 8), u8(wanted)};
        append_control(build, nack, 3);
        bucket_charge(message, reliable, 3);
        endpoint.nack_mark = endpoint.held_count;
    }
}

// Whether the packet went out within the last window of packets, whose tables still hold it.
bool in_sent_window(const Endpoint& endpoint, u32 packet) {
    return endpoint.packets_sent - packet - 1 < packet_window;
}

void mark_resent(Endpoint& endpoint, u32 packet) {
    if (in_sent_window(endpoint, packet)) {
        endpoint.packet_state[packet % packet_window] = 3;
        endpoint.sent_at[packet % packet_window] = endpoint.clock_us;
    }
}

// Starts a round of resends over the unacknowledged range, or carries on with the one under way.
// A round the timer forced found the link silent: the next waits twice as long. One that an
// acknowledgement asked for says nothing of the timeout. True when the round may take one
// datagram only: the timer forced it after an earlier round went unanswered, and a peer that
// does not answer would otherwise get the whole window at every timeout; the oldest sections,
// which the datagram carries, are what its acknowledgement waits for, and once it moves the
// prompt resends take the rest.
bool begin_resend_round(Endpoint& endpoint) {
    if (endpoint.resend_round)
        return false;
    bool probe = false;
    if (!endpoint.resend_now) {
        probe = endpoint.unanswered_rounds > 0;
        if (!probe || endpoint.resend_timeout() < endpoint.longest_resend_timeout())
            ++endpoint.unanswered_rounds;
    }
    endpoint.resend_now = false;
    endpoint.resend_timer = 0;
    endpoint.resend_round = true;
    endpoint.resend_next = endpoint.first_unacked;
    return probe;
}

// Writes the round's resends into at most budget bytes of the control section, oldest first: the
// stored reliable sections, and skips over the packets between them that carried none. The
// acknowledgement only tells the first packet the peer misses, so every section sent at least a
// round trip ago goes again, not the first alone: with several losses in flight, mending one per
// round trip would stall the stream for as many round trips. Sections sent more recently are
// still on their way. The range stops at the window ahead of the oldest unacknowledged packet,
// beyond which the peer holds nothing. False when the round needs another datagram.
bool write_timed_resends(Endpoint& endpoint, PacketBuild& build, u32 budget) {
    u32 written = 0;
    u32 a = endpoint.first_unacked;
    if (endpoint.resend_next - a < packet_window)
        a = endpoint.resend_next;
    u32 last = endpoint.store_next;
    if (last - endpoint.first_unacked > packet_window)
        last = endpoint.first_unacked + packet_window;
    u32 recent_us = u32(endpoint.smoothed_rtt * 1e6f);
    RecordRing::Record record;
    bool more = endpoint.resend_store.first(record);
    bool complete = true;
    u8* out = build.control + build.control_length;
    while (counter_before(a, last)) {
        u32 e = more ? record.key : endpoint.store_next;
        if (counter_before(e, a)) { // acknowledged meanwhile, or passed in an earlier datagram
            more = endpoint.resend_store.next(record);
            continue;
        }
        if (a == e) {
            bool recent = in_sent_window(endpoint, a) &&
                          endpoint.clock_us - endpoint.sent_at[a % packet_window] < recent_us;
            if (!recent) {
                u32 n = 5 + record.length;
                if (written + n > budget) {
                    complete = false;
                    break;
                }
                out[written] = 255;
                out[written + 1] = u8(a >> 8);
                out[written + 2] = u8(a);
                out[written + 3] = u8(record.length >> 8);
                out[written + 4] = u8(record.length);
                std::memcpy(out + written + 5, record.bytes, record.length);
                written += n;
                mark_resent(endpoint, a);
            }
            ++a;
            more = endpoint.resend_store.next(record);
        } else {
            u32 end = counter_before(e, last) ? e : last;
            if (written + 5 > budget) {
                complete = false;
                break;
            }
            const u8 skip[5] = {254, u8(a >> 8), u8(a), u8(end >> 8), u8(end)};
            std::memcpy(out + written, skip, 5);
            written += 5;
            for (; counter_before(a, end); ++a)
                mark_resent(endpoint, a);
        }
    }
    build.control_length += written;
    build.space -= written;
    endpoint.resend_next = a;
    if (complete)
        endpoint.resend_round = false;
    return complete;
}

// Moves queued reliable messages into the reliable section, within budget bytes and what the
// resend store can keep: a section the store could not keep would break the endpoint once sent,
// while messages left in the queue wait for acknowledgements to make room.
void move_reliable_messages(Endpoint& endpoint, PacketBuild& build, u32 budget, bool rate_limited) {
    budget = smaller(smaller(budget, max_reliable_section), endpoint.resend_store.largest_fit());
    while (!endpoint.message_queue.empty()) {
        RecordRing::Record entry = endpoint.message_queue.front();
        u32 n = entry.length;
        if (n > budget)
            break;
        u32 id = entry.key;
        std::memcpy(build.reliable + build.reliable_length, entry.bytes, n);
        endpoint.message_queue.pop_front();
        build.reliable_length += n;
        ++build.messages;
        build.space -= n;
        budget -= n;
        if (rate_limited)
            bucket_charge(endpoint.reliable_primary(), endpoint.message_primary(), n);
        endpoint.message_packet[id % packet_window] = u16(endpoint.next_packet % 32768);
        endpoint.last_message_packet = endpoint.next_packet;
        endpoint.last_message_id = id;
    }
}

// Writes the header and sections into datagram, sends it and records it. False when the resend
// store had no room for its reliable section (the datagram went out all the same).
bool finish_packet(Endpoint& endpoint, PacketBuild& build, u8* datagram) {
    datagram[0] = endpoint.peer_id_byte;
    BitStream header;
    header.init(datagram + 1, data_header_size - 1);
    header.write_bits(0, 1);
    header.write_bits(endpoint.next_packet % 16384, 14);
    header.write_bits(endpoint.next_expected % 16384, 14);
    header.write_bits(build.reliable_length, 11);
    header.write_bits(endpoint.clock_ms, 16);
    header.flush();
    std::memcpy(datagram + data_header_size, build.reliable, build.reliable_length);
    std::memcpy(datagram + data_header_size + build.reliable_length, build.control,
                build.control_length);
    send_datagram(endpoint, datagram,
                  data_header_size + build.reliable_length + build.control_length);
    bool stored =
        build.reliable_length == 0 ||
        endpoint.resend_store.push(endpoint.next_packet, build.reliable, build.reliable_length);
    ++endpoint.store_next;
    endpoint.packet_state[endpoint.next_packet % packet_window] = 1;
    endpoint.packet_last_message[endpoint.next_packet % packet_window] = endpoint.last_message_id;
    endpoint.sent_at[endpoint.next_packet % packet_window] = endpoint.clock_us;
    ++endpoint.packets_sent;
    ++endpoint.next_packet;
    endpoint.ack_needed = false;
    return stored;
}

// Due when the resend timeout passed without progress, at once when an acknowledgement showed
// the oldest packet lost, and while a round of resends is under way.
bool timed_resend_due(const Endpoint& endpoint) {
    return (!endpoint.resend_store.empty() || endpoint.store_next - endpoint.first_unacked > 128) &&
           (endpoint.resend_round || endpoint.resend_now ||
            endpoint.resend_timer > endpoint.resend_timeout());
}

PacketResult write_packet(Endpoint& endpoint, u8* scratch) {
    PacketBuild build;
    build.reliable = scratch;
    build.control = scratch + max_datagram_size;
    u8* datagram = scratch + 2 * max_datagram_size;
    TokenBucket* reliable = endpoint.reliable_primary();
    TokenBucket* message = endpoint.message_primary();

    // The header's 8 bytes come from whichever bucket holds them whole.
    TokenBucket* header_bucket = nullptr;
    if (reliable) {
        if (reliable->tokens >= f32(data_header_size))
            header_bucket = reliable;
        else if (message->tokens >= f32(data_header_size))
            header_bucket = message;
        else
            return PacketResult::nothing;
        header_bucket->tokens -= f32(data_header_size);
    }
    build.space -= data_header_size;

    write_control_messages(endpoint, build);

    // Answers to NACKs the budget cannot pay for yet wait for a datagram it can.
    bool resends = false;
    if (endpoint.resend_output_length != 0) {
        u32 n = endpoint.resend_output_length;
        if (n <= build.space && bucket_allowance(reliable, message) >= n) {
            append_control(build, endpoint.resend_output, n);
            bucket_charge(reliable, message, n);
            endpoint.resend_output_length = 0;
            resends = true;
        }
    }

    bool new_data = true;
    if (timed_resend_due(endpoint)) {
        bool probe = begin_resend_round(endpoint);
        u32 before = build.control_length;
        new_data = write_timed_resends(endpoint, build,
                                       smaller(build.space, bucket_allowance(reliable, message)));
        if (probe)
            endpoint.resend_round = false;
        bucket_charge(reliable, message, build.control_length - before);
        resends |= build.control_length != before;
    }

    if (new_data) {
        // The writer's bytes: a tenth of the room before the reliable messages, all that is left
        // after them.
        PacketWriter* writer = endpoint.packet_writer;
        auto write_user_bytes = [&](u32 room) {
            u32 most = smaller(room, bucket_allowance(message, reliable));
            u32 n =
                smaller(writer->write(endpoint.peer, endpoint.writer_handle, endpoint.next_packet,
                                      build.control + build.control_length, most),
                        most);
            build.control_length += n;
            build.space -= n;
            bucket_charge(message, reliable, n);
        };
        if (writer)
            write_user_bytes(build.space / 10);
        move_reliable_messages(endpoint, build,
                               smaller(build.space, bucket_allowance(reliable, message)), true);
        if (writer) {
            write_user_bytes(build.space);
            writer->end_packet(endpoint.peer);
        }
    }

    if (build.messages == 0 && build.control_length == 0 && !endpoint.ack_needed) {
        bucket_refund(header_bucket, data_header_size);
        return PacketResult::nothing;
    }
    bool stored = finish_packet(endpoint, build, datagram);
    // The peer holds what a resend brings until its next datagram from us arrives, which would
    // wait for the next message or timeout when the window is full: another datagram, if only a
    // header, follows at once.
    if (resends)
        endpoint.ack_needed = true;
    return stored ? PacketResult::sent : PacketResult::error;
}

// The job's function: one endpoint per task.
void transmit_task(const JobDecl* slice) {
    Endpoint** endpoints = slice->argument<Endpoint*>(0);
    Connection* connection = slice->argument<Connection>(1);
    for (u32 i = 0; i < slice->count; ++i)
        if (!endpoints[i]->broken)
            connection->transmit_endpoint(*endpoints[i]);
}

} // namespace

u32 Connection::send_reliable(PeerId peer, const u8* bytes, u32 size) {
    Endpoint* endpoint = find_or_make(peer, "reliable message sent");
    // A message longer than a reliable section could never leave the queue.
    if (!endpoint || endpoint->broken || size > max_reliable_section)
        return 0;
    u32 id = endpoint->next_message++;
    // A message id 0 never exists: ids wrap past it.
    if (endpoint->next_message == 0)
        endpoint->next_message = 1;
    endpoint->message_packet[id % packet_window] = 0x8001;
    if (!endpoint->message_queue.push(id, bytes, size))
        endpoint->broken = true;
    return id;
}

void Connection::transmit() {
    if (endpoints_.empty())
        return;
    transmit_job_.init("network_transmit");
    transmit_job_.set_function(transmit_task);
    transmit_job_.set_count(endpoints_.size());
    transmit_job_.set_argument(0, endpoints_.begin(), sizeof(Endpoint*), 2);
    transmit_job_.set_argument(1, this, 0, 3);
    dispatcher_->run(transmit_job_, BatchPolicy{0, 1, 1});
}

void Connection::transmit_endpoint(Endpoint& endpoint) {
    if (endpoint.auth && endpoint.auth->state() != auth_authenticated)
        return;
    f32 timeout = endpoint.settings.pong_timeout;
    if (endpoint.peer_id_byte == 0 && timeout < least_connect_timeout)
        timeout = least_connect_timeout;
    if (endpoint.since_pong > timeout) {
        endpoint.broken = true;
        return;
    }
    TokenBucket* message = endpoint.message_primary();
    TokenBucket* reliable = endpoint.reliable_primary();
    if (endpoint.peer_id_byte == 0) {
        if (endpoint.connect_timer <= 0) {
            if (bucket_allowance(message, reliable) >= 2) {
                bucket_charge(message, reliable, 2);
                const u8 request[2] = {connect_request, endpoint.own_id};
                send_datagram(endpoint, request, 2);
            }
            endpoint.connect_timer = endpoint.settings.resend_time;
        }
        return;
    }
    if (endpoint.settings.transmit_interval > endpoint.since_transmit)
        return;
    endpoint.since_transmit = 0;
    if (endpoint.since_pong > endpoint.settings.ping_send_time &&
        endpoint.since_ping > endpoint.settings.ping_resend_time)
        endpoint.ping_due = true;

    ScopedTempAllocator temporary(thread_temp_pool());
    bool writer_data = false;
    if (endpoint.packet_writer) {
        endpoint.writer_handle = endpoint.packet_writer->begin(temporary, endpoint.peer);
        writer_data = endpoint.packet_writer->has_data(endpoint.writer_handle, endpoint.peer);
    }
    bool work = endpoint.ping_due || writer_data || endpoint.pong_due ||
                endpoint.held_count > endpoint.nack_mark + 5 || timed_resend_due(endpoint) ||
                endpoint.resend_output_length != 0 || !endpoint.message_queue.empty() ||
                endpoint.ack_needed;
    if (work) {
        u8 scratch[3 * max_datagram_size];
        for (;;) {
            PacketResult result = write_packet(endpoint, scratch);
            if (result == PacketResult::error)
                endpoint.broken = true;
            if (result != PacketResult::sent || endpoint.broken)
                break;
        }
    }
    endpoint.writer_handle = nullptr;
}

void Connection::flush_reliable() {
    u8 scratch[3 * max_datagram_size];
    for (Endpoint* endpoint : endpoints_) {
        // Without a handshake there is nobody to send to.
        while (!endpoint->broken && endpoint->peer_id_byte != 0 &&
               !endpoint->message_queue.empty()) {
            PacketBuild build;
            build.reliable = scratch;
            build.control = scratch + max_datagram_size;
            build.space -= data_header_size;
            move_reliable_messages(*endpoint, build, build.space, false);
            if (build.messages == 0)
                break;
            if (!finish_packet(*endpoint, build, scratch + 2 * max_datagram_size))
                endpoint->broken = true;
        }
    }
}

} // namespace korvalin

/*
 * Orders packets that came early, times resends and measures the link for one peer. hold and
 * pop_held share a min-heap and a bitmap that must change together, so that duplicates are found
 * without searching the heap. add_rtt_sample maintains the mean and deviation from which
 * resend_timeout derives its wait. On the ping side, read_ping snapshots packets_in, write_pong
 * reports the difference between two snapshots, and read_pong sets that against the packets sent
 * between the same two pings to get the loss.
 */
#include "network/endpoint.h"

#include "foundation/stopwatch.h"
#include "foundation/wrapping_counter.h"
#include "network/bit_stream.h"

#include <cmath>
#include <utility>

namespace korvalin {

namespace {

// Held packets lie within the window ahead of next_expected.
bool heap_less(const HeldPacket& a, const HeldPacket& b) {
    // A plain < would misplace packets once the numbers wrap: 2 must come after 4294967295.
    return counter_before(a.packet, b.packet);
}

} // namespace

f32 PeerClockWindow::delay(u16 offset) {
    u8 bit = u8(1u << current);
    // The first offset in a slot replaces whatever its cleared bit left behind. Storing before the
    // search means a new fastest datagram is compared with itself and gives 0.
    if (!(filled & bit) || counter_before(offset, least[current])) {
        least[current] = offset;
        filled = u8(filled | bit);
    }
    u16 fastest = offset;
    for (u32 slot = 0; slot < slots; ++slot)
        if ((filled >> slot) & 1 && counter_before(least[slot], fastest))
            fastest = least[slot];
    // The distance is taken over the 16-bit wrap: offset 4 against a least of 65530 is 10 ms, so
    // 0.01 s.
    return f32(counter_distance(offset, fastest)) * 0.001f;
}

void PeerClockWindow::advance(f32 dt) {
    // Written as a negation so that a NaN is turned away along with zero and negative steps.
    if (!(dt > 0))
        return;
    slot_age += dt;
    if (slot_age < slot_seconds)
        return;
    // One long step may pass several slots: 9 s from age 0 gives 2 turns and leaves an age of 1 s.
    // Four turns already empty the whole window, so the loop stops there.
    f32 turns = std::floor(slot_age / slot_seconds);
    slot_age = std::fmod(slot_age, slot_seconds);
    for (u32 turn = 0; turn < slots && f32(turn) < turns; ++turn) {
        current = u8((current + 1) % slots);
        filled = u8(filled & ~(1u << current));
    }
}

bool Endpoint::hold(u32 packet, bool has_reliable) {
    // Behind next_expected the distance wraps to far beyond the window.
    if (packet - next_expected >= packet_window || is_held(packet))
        return false;
    // Packets in one window differ mod 4096, so no two share a bit; since 64 divides 4096, packet
    // % 64 is the bit within the word. Packet 4100 is word 0, bit 4.
    held_bits[(packet % packet_window) / 64] |= u64(1) << (packet % 64);
    u32 i = held_count++;
    held[i] = {packet, has_reliable};
    while (i > 0) {
        u32 parent = (i - 1) / 2;
        if (!heap_less(held[i], held[parent]))
            break;
        std::swap(held[i], held[parent]);
        i = parent;
    }
    return true;
}

// Removes the lowest packet in counter order. The heap must not be empty: the root is read and
// held_count lowered without a check.
HeldPacket Endpoint::pop_held() {
    HeldPacket top = held[0];
    held_bits[(top.packet % packet_window) / 64] &= ~(u64(1) << (top.packet % 64));
    // The last entry fills the root and sinks below any smaller child, which restores the heap
    // order.
    held[0] = held[--held_count];
    u32 i = 0;
    for (;;) {
        u32 smallest = i;
        u32 left = 2 * i + 1, right = left + 1;
        if (left < held_count && heap_less(held[left], held[smallest]))
            smallest = left;
        if (right < held_count && heap_less(held[right], held[smallest]))
            smallest = right;
        if (smallest == i)
            break;
        std::swap(held[i], held[smallest]);
        i = smallest;
    }
    return top;
}

f32 Endpoint::resend_timeout() const {
    f32 wait = settings.resend_time;
    if (smoothed_rtt > 0) {
        // A mean of 0.05 s and a deviation of 0.01 s give 0.09 s, used if resend_time is longer.
        // Two unanswered rounds make that 0.36 s; six would make 5.76 s, which is cut to the
        // longest timeout.
        f32 measured = smoothed_rtt + 4 * rtt_deviation;
        measured = measured > least_resend_time ? measured : least_resend_time;
        wait = measured < wait ? measured : wait;
    }
    if (unanswered_rounds == 0)
        return wait;
    // A resend time set below the least timeout would leave nothing to double.
    wait = std::ldexp(wait > least_resend_time ? wait : least_resend_time, int(unanswered_rounds));
    // The cap also catches an infinite result when the count of rounds is large.
    f32 longest = longest_resend_timeout();
    return wait < longest ? wait : longest;
}

f32 Endpoint::longest_resend_timeout() const {
    return settings.resend_time > longest_resend_wait ? settings.resend_time : longest_resend_wait;
}

void Endpoint::add_rtt_sample(f32 seconds) {
    if (smoothed_rtt <= 0) {
        // Zero stands for no sample yet, so a first sample of zero is stored as a tiny positive
        // value.
        smoothed_rtt = seconds > 0 ? seconds : 1e-6f;
        rtt_deviation = seconds / 2;
        return;
    }
    // With a mean of 0.1, a deviation of 0.05 and a sample of 0.14, the error is 0.04: the
    // deviation becomes 0.0475 and the mean 0.105.
    f32 error = seconds - smoothed_rtt;
    rtt_deviation += ((error < 0 ? -error : error) - rtt_deviation) * 0.25f;
    smoothed_rtt += error * 0.125f;
}

void Endpoint::read_ping(BitStream& reader) {
    // A ping cut short is answered all the same; its number does not matter to the peer.
    u16 number = reader.read_u16();
    // Advanced before the store, so received_counter % 10 is the newest ping's slot, where
    // write_pong looks for it.
    ++received_counter;
    received_pings[received_counter % 10] = {number, packets_in};
    pong_due = true;
}

bool Endpoint::read_pong(BitStream& reader) {
    reader.read_varint(32); // the bytes the peer received from us: not used here
    u32 received = reader.read_varint(32);
    reader.align();
    u16 old_number = reader.read_u16();
    u16 new_number = reader.read_u16();
    // Checked before any state changes, so a truncated pong leaves loss and round-trip history as
    // they were.
    if (reader.overflowed())
        return false;
    // Equal numbers span no interval, as when the peer has recorded a single ping; the loss then
    // keeps its last value.
    if (counter_before(old_number, new_number)) {
        const PingRecord* old_ping = nullptr;
        const PingRecord* new_ping = nullptr;
        for (const PingRecord& ping : sent_pings) {
            if (ping.number == 0 && ping.packets == 0)
                continue;
            if (ping.number == old_number && !old_ping)
                old_ping = &ping;
            if (ping.number == new_number && !new_ping)
                new_ping = &ping;
        }
        if (old_ping && new_ping) {
            pings_outstanding = 0;
            // 200 packets sent between the two pings and 190 received give a loss of 0.05. The
            // clamp keeps the loss at 0 when more arrived than were counted as sent.
            u32 sent = new_ping->packets - old_ping->packets;
            loss = sent == 0 ? 0.0f
                             : std::fmin(1.0f, std::fmax(0.0f, 1.0f - f32(received) / f32(sent)));
        }
    }
    f32 sample = f32(timer_elapsed_seconds(ping_timer));
    // The first sample fills the whole history, so no entry is left without a measurement.
    if (rtt_index < 0) {
        for (f32& rtt : rtt_history)
            rtt = sample;
        rtt_index = 0;
    } else {
        rtt_history[rtt_index] = sample;
    }
    rtt_index = (rtt_index + 1) % 8;
    since_pong = 0;
    return true;
}

u32 Endpoint::write_pong(u8* out) {
    // The current second is still filling, so it is left out and the sum covers the nine seconds
    // before it.
    u32 current = u32(u64(clock.now) % 10);
    u32 bytes = 0;
    for (u32 slot = 0; slot < 10; ++slot)
        if (slot != current)
            bytes += received_bytes[slot];
    // The oldest recorded ping less than ten numbers older than the newest.
    const PingRecord& newest = received_pings[received_counter % 10];
    const PingRecord* oldest = &newest;
    for (const PingRecord& ping : received_pings) {
        if (ping.number == 0 && ping.packets == 0)
            continue;
        // With 57 as the newest, 48 qualifies and 47 does not. This keeps out records left in the
        // ring from before a gap in the numbers.
        if (counter_before(ping.number, oldest->number) &&
            counter_after(u16(ping.number + 10), newest.number))
            oldest = &ping;
    }
    BitStream writer;
    writer.init(out, max_pong_size);
    writer.write_u8(252);
    writer.write_varint(bytes, 32);
    writer.write_varint(newest.packets - oldest->packets, 32);
    // Ends the bit-packed part on a byte boundary, matching the align in read_pong before the two
    // ping numbers.
    writer.flush();
    writer.write_u16(oldest->number);
    writer.write_u16(newest.number);
    return writer.bytes_used();
}

void Endpoint::count_received(u32 size) {
    received_bytes[u64(clock.now) % 10] += size;
    ++packets_in;
}

// Call after the clock has moved and before count_received adds to the new second, or that count
// is erased. From 12.7 to 15.1 it clears slots 3, 4 and 5; ten steps or more clear the whole ring.
void Endpoint::clear_received_seconds(f64 before) {
    u64 old_whole = u64(before);
    u64 steps = u64(clock.now) - old_whole;
    for (u64 i = 1; i <= steps && i <= 10; ++i)
        received_bytes[(old_whole + i) % 10] = 0;
}

bool Endpoint::verify() const {
    if (held_count > packet_window)
        return false;
    u32 bits = 0;
    for (u64 word : held_bits)
        bits += u32(__builtin_popcountll(word));
    // A bit left set after its packet was popped would make hold refuse that number, so the totals
    // must agree.
    if (bits != held_count)
        return false;
    for (u32 i = 0; i < held_count; ++i) {
        const HeldPacket& entry = held[i];
        if (entry.packet - next_expected >= packet_window || !is_held(entry.packet))
            return false;
        if (i > 0 && heap_less(entry, held[(i - 1) / 2]))
            return false;
    }
    if (!message_queue.verify() || !resend_store.verify() || !receive_store.verify())
        return false;
    // Resend records are in packet order within the unacknowledged range.
    RecordRing::Record record;
    // The first record may equal first_unacked, which is why equality is rejected only once a
    // record has been seen; after that the keys must strictly rise.
    u32 previous = first_unacked;
    bool any = false;
    for (bool more = resend_store.first(record); more; more = resend_store.next(record)) {
        if (counter_before(record.key, previous) || (any && record.key == previous) ||
            !counter_before(record.key, store_next) || record.length > max_reliable_section)
            return false;
        previous = record.key;
        any = true;
    }
    // In counter order, acked_mark, highest_ack and packets_sent may not decrease, and sending,
    // numbering and storing must all stand at the same packet. An rtt_index of -1 passes, being
    // the state before the first pong.
    return !counter_after(acked_mark, highest_ack) && !counter_after(highest_ack, packets_sent) &&
           packets_sent == next_packet && !counter_after(first_unacked, store_next) &&
           store_next == next_packet && counter_before(last_message_id, next_message) &&
           resend_output_length <= max_resend_output && rtt_index < 8 &&
           held_count <= packet_window;
}

} // namespace korvalin

/*
 * Carries voice between users who share a room. Captured voice goes into one ring of numbered
 * packets, which send_to passes to each selected peer, repeating what is not acknowledged.
 * Incoming packets are decoded into one ring per peer, from which playback feeds the streams of
 * the room members. Peers are shared by the joined rooms, so someone met in two of them gets one
 * voice stream, not two. update drives all this in a fixed order: peers, receiving, playback,
 * rooms and clients, capture, sending.
 */
#include "steam/steam_voip.h"

#include "foundation/math/random.h"
#include "foundation/stopwatch.h"
#include "foundation/wrapping_counter.h"
#include "platform/steamworks/steam_api.h"
#include "sound/stream_source.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_voip_client.h"
#include "steam/steam_voip_room.h"

#include <algorithm>

namespace korvalin {

namespace {

using steamworks::SteamUserApi;

// Whether sequence a is above b, where b may be "none" (which counts as everything).
bool above_acknowledged(u32 sequence, u32 acknowledged) {
    return acknowledged != voice_no_acknowledgement && counter_after(sequence, acknowledged);
}

void raise_acknowledged(VoiceReceiveRing& ring, u32 value) {
    if (value == voice_no_acknowledgement)
        return;
    // An older acknowledgement that arrives late must not lower the value. The comparison works
    // over the wrap, where 2 comes after 0xFFFFFFFE.
    if (ring.acknowledged == voice_no_acknowledgement || counter_after(value, ring.acknowledged))
        ring.acknowledged = value;
}

// The highest sequence held decoded, or none. Once per wrap that is the sequence 0xFFFFFFFF,
// which reads as none: it goes unacknowledged (and may be sent once more) until a later one is
// held.
u32 highest_decoded(const VoiceReceiveRing& ring) {
    // The end is one past the newest sequence, so s steps down before each look: first 10 and end
    // 13 test 12, 11, 10. Gaps below the result are not reported.
    for (u32 s = ring.end; s != ring.first;) {
        --s;
        if (ring.slots[s % voice_ring_slots].valid)
            return s;
    }
    return voice_no_acknowledgement;
}

} // namespace

SteamVoip::SteamVoip(Allocator& parent, u32 first_sequence)
    : allocator_("voip", parent), rooms_(allocator_), clients_(allocator_), peers_(allocator_),
      last_update_(tick_source().ticks()), doomed_(allocator_), retired_rooms_(allocator_) {
    capture_.first = capture_.next = first_sequence;
}

SteamVoip::~SteamVoip() {
    for (SteamVoipRoom* room : rooms_)
        delete_object(allocator_, room);
    free_retired_rooms();
    for (SteamVoipClient* client : clients_)
        delete_object(allocator_, client);
    for (auto& entry : peers_)
        delete_object(allocator_, entry.value);
    if (capture_count_ != 0)
        if (SteamUserApi* user = steamworks::steam_user())
            user->stop_voice_recording();
}

u64 SteamVoip::create_room(SteamP2PTransport* transport) {
    transport_ = transport;
    u64 high = global_random();
    u64 id = high << 32 | global_random();
    rooms_.push_back(make_object<SteamVoipRoom>(allocator_, *this, transport, id));
    return id;
}

void SteamVoip::destroy_room(u64 id) {
    for (u32 i = 0; i < rooms_.size(); ++i) {
        if (rooms_[i]->id() == id) {
            // An event's receiver may end the room the update is still walking: it leaves the
            // list at once, so nothing finds it, and is freed when the update returns.
            if (updating_)
                retired_rooms_.push_back(rooms_[i]);
            else
                delete_object(allocator_, rooms_[i]);
            rooms_.erase(rooms_.begin() + i);
            return;
        }
    }
}

void SteamVoip::free_retired_rooms() {
    for (SteamVoipRoom* room : retired_rooms_)
        delete_object(allocator_, room);
    retired_rooms_.clear();
}

SteamVoipRoom* SteamVoip::room(u64 id) {
    for (SteamVoipRoom* each : rooms_)
        if (each->id() == id)
            return each;
    return nullptr;
}

SteamVoipClient* SteamVoip::join_room(SteamP2PTransport* transport, PeerId own, PeerId host,
                                      u64 room) {
    transport_ = transport;
    auto* client = make_object<SteamVoipClient>(allocator_, *this, transport, own, host, room);
    if (client)
        clients_.push_back(client);
    return client;
}

// The pointer is compared before it is followed, so a client already freed may be asked about. One
// marked as leaving no longer counts as joined.
bool SteamVoip::joined(const SteamVoipClient* client) const {
    for (const SteamVoipClient* each : clients_)
        if (each == client)
            return !each->leaving;
    return false;
}

void SteamVoip::leave_room(SteamVoipClient* client) {
    if (!joined(client))
        return;
    if (updating_) {
        // The update may be inside this very client or walking clients_, so it is only marked here
        // and freed when the update ends.
        client->leaving = true;
        return;
    }
    free_client(client);
}

void SteamVoip::free_client(SteamVoipClient* client) {
    clients_.erase(std::find(clients_.begin(), clients_.end(), client));
    delete_object(allocator_, client);
}

const VoicePeer* SteamVoip::peer(PeerId id) const {
    VoicePeer* const* found = peers_.get(id);
    return found ? *found : nullptr;
}

VoicePeer* SteamVoip::find_peer(PeerId id) {
    VoicePeer** found = peers_.get(id);
    return found ? *found : nullptr;
}

// Counts the users of the recording: the first one starts it, and only the release of the last
// stops it.
void SteamVoip::take_capture() {
    if (capture_count_++ == 0)
        if (SteamUserApi* user = steamworks::steam_user())
            user->start_voice_recording();
}

void SteamVoip::release_capture() {
    if (capture_count_ == 0)
        return;
    if (--capture_count_ == 0)
        if (SteamUserApi* user = steamworks::steam_user())
            user->stop_voice_recording();
}

void SteamVoip::deliver(VoipEvent& event) {
    if (receiver_ && receiver_->function)
        receiver_->function(receiver_->context, event);
}

void SteamVoip::update(SteamP2PTransport* transport, const VoipEventReceiver& receiver) {
    // An event's receiver may call update again; the outer call is still inside a client then.
    if (!transport || updating_)
        return;
    transport_ = transport;
    // A pause of 5 seconds counts as 1, which bounds how far one update moves the silence, resend
    // and acknowledgement timers.
    f32 dt = std::min(f32(timer_elapsed_seconds(last_update_)), 1.0f);
    for (SteamVoipRoom* room : rooms_)
        room->set_transport(transport);
    for (SteamVoipClient* client : clients_)
        client->set_transport(transport);
    updating_ = true;
    receiver_ = &receiver;

    // This must come before receiving: receive_packet drops voice from a sender without a peer
    // entry, and receive_voice goes by the decode flag set here.
    synchronise_peers();
    const u8* bytes;
    u32 size;
    PeerId sender;
    while (transport_->receive_voice(bytes, size, sender))
        receive_packet(sender, bytes, size);
    for (SteamVoipClient* client : clients_)
        if (!client->leaving)
            playback(*client, dt);
    // An event may have joined or left a room: the arrays are walked by index.
    for (u32 i = 0; i < rooms_.size(); ++i)
        rooms_[i]->update(dt);
    for (u32 i = 0; i < clients_.size(); ++i)
        if (!clients_[i]->leaving)
            clients_[i]->update(dt);
    // Capture comes before sending, so that a packet recorded now can go out in this same update.
    capture();
    for (auto& entry : peers_)
        send_to(entry.key, *entry.value, dt);

    receiver_ = nullptr;
    updating_ = false;
    free_retired_rooms();
    // Erasing moves the next client into place i, so i advances only when nothing was freed.
    for (u32 i = 0; i < clients_.size();) {
        if (clients_[i]->leaving)
            free_client(clients_[i]);
        else
            ++i;
    }
}

// Rebuilds the peers from the clients' member lists. Each run takes a new generation number; a
// peer not stamped with it is in none of the lists any more and is deleted.
void SteamVoip::synchronise_peers() {
    ++generation_;
    for (SteamVoipClient* client : clients_) {
        for (const VoipClientMember& member : client->members()) {
            if (member.id == client->own())
                continue;
            VoicePeer* peer = find_peer(member.id);
            if (!peer) {
                peer = make_object<VoicePeer>(allocator_);
                if (!peer || !peers_.set(member.id, peer)) {
                    delete_object(allocator_, peer);
                    continue;
                }
            }
            // The first member found for a peer clears both flags and the rest are added by or:
            // with select_out 0 in one room and 1 in another, send ends as 1.
            if (peer->seen != generation_) {
                peer->seen = generation_;
                peer->send = 0;
                peer->receive.decode = 0;
            }
            peer->send |= member.select_out;
            peer->receive.decode |= member.select_in;
        }
    }
    doomed_.clear();
    for (auto& entry : peers_) {
        if (entry.value->seen != generation_)
            doomed_.push_back(entry.key);
        entry.value->window_first = capture_.first;
        entry.value->window_end = capture_.next;
    }
    for (PeerId id : doomed_) {
        delete_object(allocator_, find_peer(id));
        peers_.erase(id);
    }
}

// The first byte holds one bit of direction and three of kind. Voice kinds are matched to a peer
// by the sender alone; the other kinds carry a room id and go to the client or room that has it. A
// packet that is too short or finds no taker is counted in dropped_packets_.
void SteamVoip::receive_packet(PeerId sender, const u8* bytes, u32 size) {
    if (size < 1) {
        ++dropped_packets_;
        return;
    }
    BitStream in;
    in.init(const_cast<u8*>(bytes), 1);
    u32 direction = in.read_bits(1);
    u32 kind = in.read_bits(3);
    if (kind > u32(VoicePacketKind::voice_data)) {
        ++dropped_packets_;
        return;
    }
    if (kind == u32(VoicePacketKind::voice_data) || kind == u32(VoicePacketKind::voice_ack)) {
        VoicePeer* peer = direction == voice_to_member ? find_peer(sender) : nullptr;
        // One header byte and a four-byte acknowledgement make 5; voice data adds a four-byte
        // sequence, which makes 9.
        u32 least = kind == u32(VoicePacketKind::voice_data) ? 9 : 5;
        if (!peer || size < least) {
            ++dropped_packets_;
            return;
        }
        if (kind == u32(VoicePacketKind::voice_ack))
            raise_acknowledged(peer->receive, load_voice_u32(bytes + 1));
        else
            receive_voice(*peer, bytes, size);
        return;
    }
    if (size < 9) {
        ++dropped_packets_;
        return;
    }
    u64 room = load_voice_u64(bytes + 1);
    if (direction == voice_to_member) {
        for (SteamVoipClient* client : clients_) {
            if (client->room_id() == room && !client->leaving) {
                client->receive(sender, kind, bytes, size);
                return;
            }
        }
    } else if (SteamVoipRoom* target = this->room(room)) {
        target->receive(sender, kind, bytes, size);
        return;
    }
    ++dropped_packets_;
}

void SteamVoip::receive_voice(VoicePeer& peer, const u8* bytes, u32 size) {
    VoiceReceiveRing& ring = peer.receive;
    // Taken before the age check, since a packet too old to play can still bring a newer
    // acknowledgement.
    raise_acknowledged(ring, load_voice_u32(bytes + 1));
    u32 sequence = load_voice_u32(bytes + 5);
    // A ring that has held nothing yet takes the peer's voice wherever its sequence has got to.
    bool empty = ring.first == ring.end;
    if (counter_before(sequence, ring.first) && !empty)
        return;
    // When the sequence is further ahead than the ring is long, nothing held could stay in the
    // window, so it restarts here.
    if (counter_distance(sequence, ring.end) > i32(voice_ring_slots) ||
        counter_before(sequence, ring.first)) {
        for (VoiceReceiveSlot& slot : ring.slots)
            slot.valid = 0;
        ring.first = sequence;
        ring.end = sequence + 1;
    }
    // Opens a slot for each sequence up to this one and marks it missing: with end 12 and sequence
    // 14, slots open for 12, 13 and 14 and end becomes 15. A late or repeated sequence below end
    // opens none.
    while (!counter_before(sequence, ring.end)) {
        if (ring.end - ring.first == voice_ring_slots)
            ++ring.first;
        ring.slots[ring.end % voice_ring_slots].valid = 0;
        ++ring.end;
    }
    // The window has moved on even so; a newly opened slot stays invalid, so it is not played and
    // highest_decoded passes over it.
    if (!ring.decode)
        return;
    VoiceReceiveSlot& slot = ring.slots[sequence % voice_ring_slots];
    SteamUserApi* user = steamworks::steam_user();
    u32 written = 0;
    if (user && user->decompress_voice(bytes + voice_data_header, size - voice_data_header,
                                       slot.data, voice_decoded_size, written,
                                       SteamUserApi::voice_sample_rate) == SteamUserApi::voice_ok) {
        slot.size = written;
        slot.valid = 1;
    }
}

// Members of several rooms can share one peer's ring, so each keeps its own position in next.
void SteamVoip::playback(SteamVoipClient& client, f32 dt) {
    for (VoipClientMember& member : client.members()) {
        if (member.id == client.own())
            continue;
        VoicePeer* peer = find_peer(member.id);
        if (!peer)
            continue;
        const VoiceReceiveRing& ring = peer->receive;
        member.silence += dt;
        // Also a next sequence far from the ring: a member that starts at 1 while the peer's
        // voice has run on for half the sequences' range.
        if (counter_before(member.next, ring.first) || counter_after(member.next, ring.end)) {
            for (u32 s = ring.first; s != ring.end; ++s) {
                if (ring.slots[s % voice_ring_slots].valid) {
                    member.next = s;
                    break;
                }
            }
        }
        while (!counter_before(member.next, ring.first) && counter_before(member.next, ring.end) &&
               member.stream) {
            const VoiceReceiveSlot& slot = ring.slots[member.next % voice_ring_slots];
            // A missing packet holds playback until it arrives, or until the ring's start passes
            // it and the jump above skips the gap.
            if (!slot.valid)
                break;
            // After more than a second of silence the first packet is held for about 0.1 s, so
            // that more can gather behind it. With frames of 0.04 s, wait goes 0.04, 0.08, 0.12
            // and the fourth frame plays.
            if (member.stream->queued_bytes() == 0 && member.silence > 1.0f && member.wait < 0.1f) {
                member.wait += dt;
                break;
            }
            if (slot.size != 0)
                member.stream->feed(slot.data, slot.size);
            member.wait = 0;
            ++member.next;
            member.silence = 0;
        }
    }
}

void SteamVoip::capture() {
    if (capture_count_ == 0)
        return;
    SteamUserApi* user = steamworks::steam_user();
    if (!user)
        return;
    VoiceCaptureSlot& slot = capture_.slots[capture_.next % voice_ring_slots];
    // At most one packet is taken per update, and the front of the slot is left free for the
    // header that send_to writes. Without new voice next stays as it is, so the sequences have no
    // gaps.
    u32 written = 0;
    if (user->get_voice(slot.packet + voice_data_header, voice_payload_size, written) !=
            SteamUserApi::voice_ok ||
        written > voice_payload_size)
        return;
    if (capture_.next - capture_.first == voice_ring_slots)
        ++capture_.first;
    slot.size = written;
    ++capture_.next;
}

void SteamVoip::send_to(PeerId id, VoicePeer& peer, f32 dt) {
    // The peer's acknowledgement is compared with our sequences over their wrap, which needs them
    // less than half the range apart: one left over 2^30 behind (a peer that decoded none of
    // those packets) is kept that far behind, still older than every packet we hold.
    u32& acknowledged = peer.receive.acknowledged;
    if (acknowledged != voice_no_acknowledgement &&
        counter_distance(capture_.next, acknowledged) > (i32(1) << 30))
        acknowledged = capture_.next - (u32(1) << 30);
    if (!peer.queued) {
        // Voice captured before the peer appeared is not sent; the first capture is awaited.
        peer.last_queued = capture_.next - 1;
        peer.queued = peer.last_queued != 0;
    }
    for (u32 s = peer.last_queued + 1; counter_before(s, capture_.next); ++s) {
        // Below zero means never sent, so the loop further down sends it without waiting for a
        // timer.
        peer.resend[s % voice_ring_slots] = -1.0f;
        if (peer.window_end - peer.window_first == voice_ring_slots)
            ++peer.window_first;
        ++peer.window_end;
        peer.last_queued = s;
    }
    // The queueing above is done either way, so packets captured while send is off still go out if
    // it turns on before they leave the capture ring.
    if (!peer.send)
        return;
    peer.acknowledgement_timer += dt;
    u32 held = highest_decoded(peer.receive);
    for (u32 s = peer.window_first; counter_before(s, peer.window_end); ++s) {
        if (counter_before(s, capture_.first) || !counter_before(s, capture_.next))
            continue;
        f32& timer = peer.resend[s % voice_ring_slots];
        // A packet sent before is repeated only when it is above the peer's acknowledgement and
        // over 0.25 s have passed. With 20 acknowledged, 22 sent 0.3 s ago goes again and 19 does
        // not; before the first acknowledgement nothing is repeated.
        if (timer >= 0) {
            timer += dt;
            if (!above_acknowledged(s, peer.receive.acknowledged) || timer <= 0.25f)
                continue;
        }
        VoiceCaptureSlot& slot = capture_.slots[s % voice_ring_slots];
        // The slot serves all peers, so the header is written anew for each send, with the
        // acknowledgement meant for this peer.
        slot.packet[0] = voice_packet_byte(voice_to_member, VoicePacketKind::voice_data);
        store_voice_u32(slot.packet + 1, held);
        store_voice_u32(slot.packet + 5, s);
        // A refused send leaves the timer as it was, so the next update tries again.
        if (transport_->send_voice(id, slot.packet, slot.size + voice_data_header, true))
            timer = 0;
    }
    // Voice data carries the acknowledgement too, but flows only while something is captured; this
    // packet keeps the peer informed in between.
    if (peer.acknowledgement_timer > 0.15f && held != voice_no_acknowledgement) {
        u8 packet[5];
        packet[0] = voice_packet_byte(voice_to_member, VoicePacketKind::voice_ack);
        store_voice_u32(packet + 1, held);
        if (transport_->send_voice(id, packet, 5, true))
            peer.acknowledgement_timer = 0;
    }
}

} // namespace korvalin

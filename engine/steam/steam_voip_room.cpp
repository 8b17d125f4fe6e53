/*
 * Holds a room's authoritative member list on the hosting peer and brings the live members' copies
 * into line with it. Adding or removing a member recomputes hash_; receive stores the hash a
 * member reports, and update keeps resending the list to that member until the two agree. The same
 * update sends host_alive packets and stops serving members that have been silent for 30 s.
 */
#include "steam/steam_voip_room.h"

#include "foundation/log.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_voip.h"

#include <algorithm>
#include <cinttypes>

namespace korvalin {

namespace {

// One buffer for every room's packets: voice work runs on the main thread only.
u8 room_packet[voice_packet_size];

bool by_id(const VoipRoomMember& a, const VoipRoomMember& b) {
    return a.id < b.id;
}

} // namespace

SteamVoipRoom::SteamVoipRoom(SteamVoip& voip, SteamP2PTransport* transport, u64 id)
    : transport_(transport), id_(id), members_(voip.allocator()) {}

bool SteamVoipRoom::add_member(PeerId member) {
    if (members_.size() >= voice_max_members) {
        log_info("SteamVoip", "Room %" PRIx64 " is full (%u members); %" PRIx64 " not added", id_,
                 voice_max_members, member);
        return false;
    }
    VoipRoomMember entry;
    entry.id = member;
    // Placed after equal ids, so the list stays sorted as a re-sort would leave it.
    VoipRoomMember* at = std::upper_bound(members_.begin(), members_.end(), entry, by_id);
    members_.insert(at, entry);
    hash_ = voice_member_list_hash(members_.begin(), members_.size());
    return true;
}

void SteamVoipRoom::remove_member(PeerId member) {
    VoipRoomMember key;
    key.id = member;
    VoipRoomMember* at = std::lower_bound(members_.begin(), members_.end(), key, by_id);
    if (at == members_.end() || at->id != member)
        return;
    // For an id added twice, one call removes one entry.
    members_.erase(at);
    hash_ = voice_member_list_hash(members_.begin(), members_.size());
    // Makes the list due at once: the next update adds dt to 5.0 and sends to the live members
    // whose reported hash differs, without waiting out the interval.
    for (VoipRoomMember& each : members_)
        each.list_timer = 5.0f;
}

bool SteamVoipRoom::send_list(PeerId member) {
    room_packet[0] = voice_packet_byte(voice_to_member, VoicePacketKind::member_list);
    store_voice_u64(room_packet + 1, id_);
    BitStream count;
    count.init(room_packet + 9, 1);
    count.write_bits(members_.size(), 5);
    count.flush();
    // Kind byte, room id and count byte take 10 bytes, then 8 per id: 3 members make 34 bytes, 31
    // make 258.
    u32 size = 10;
    for (const VoipRoomMember& each : members_) {
        store_voice_u64(room_packet + size, each.id);
        size += 8;
    }
    return transport_->send_voice(member, room_packet, size, false);
}

void SteamVoipRoom::update(f32 dt) {
    for (VoipRoomMember& member : members_) {
        if (!member.alive)
            continue;
        if (member.reported_hash != hash_) {
            member.list_timer += dt;
            // A failed send leaves the timer at 5 or more, so the next update tries again. After a
            // success the member has 5 s to report the new hash, longer than its 2 s keepalive
            // interval.
            if (member.list_timer >= 5.0f && send_list(member.id))
                member.list_timer = 0;
        }
        member.reply_timer += dt;
        member.silence += dt;
        if (member.reply_timer >= 2.0f) {
            room_packet[0] = voice_packet_byte(voice_to_member, VoicePacketKind::host_alive);
            store_voice_u64(room_packet + 1, id_);
            if (transport_->send_voice(member.id, room_packet, 9, false))
                member.reply_timer = 0;
        }
        // The entry stays in the list and in the hash; update merely skips it while alive is 0,
        // and receive does not set alive again.
        if (member.silence >= 30.0f)
            member.alive = 0;
    }
}

void SteamVoipRoom::receive(PeerId sender, u32 kind, const u8* bytes, u32 size) {
    if (kind != u32(VoicePacketKind::member_alive) || size < 17)
        return;
    VoipRoomMember key;
    key.id = sender;
    // A peer added twice has two entries: both hear from it.
    u64 reported = load_voice_u64(bytes + 9);
    for (VoipRoomMember* at = std::lower_bound(members_.begin(), members_.end(), key, by_id);
         at != members_.end() && at->id == sender; ++at) {
        at->reported_hash = reported;
        at->silence = 0;
    }
}

} // namespace korvalin

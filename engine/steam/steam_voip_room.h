// SteamVoipRoom: a voice room hosted here. It keeps the authoritative member list (sorted by id;
// a peer added twice is listed twice), sends it to each member whose reported list differs (at
// once to a new member, after 5 s to the others, at the next update to all after a removal),
// answers keepalives every 2 s, and marks a member broken after 30 s without one. Its id is
// random; at most voice_max_members members.
//
// Ownership: owned by its SteamVoip, which frees it in destroy_room or its own end. Main thread
// only. Failure: add_member refuses the 32nd member (logged); sends that fail are retried by the
// timers.
#pragma once

#include "foundation/containers/array.h"
#include "network/peer_id.h"

namespace korvalin {

class SteamP2PTransport;
class SteamVoip;

struct VoipRoomMember {
    PeerId id = 0;
    // The hash of the list the member last reported; 0 before any.
    u64 reported_hash = 0;
    f32 list_timer = 5.0f;
    f32 reply_timer = 0;
    // Seconds since the member's last keepalive.
    f32 silence = 0;
    u8 alive = 1;
};

class SteamVoipRoom {
public:
    SteamVoipRoom(SteamVoip& voip, SteamP2PTransport* transport, u64 id);

    // False (logged) when the room is full.
    bool add_member(PeerId member);
    // Removes one entry of the member; nothing for a peer that is not one.
    void remove_member(PeerId member);
    u64 id() const { return id_; }
    const PodArray<VoipRoomMember>& members() const { return members_; }
    u64 hash() const { return hash_; }

    void set_transport(SteamP2PTransport* transport) { transport_ = transport; }
    void update(f32 dt);
    // A packet of this room from sender; only member keepalives count.
    void receive(PeerId sender, u32 kind, const u8* bytes, u32 size);

private:
    bool send_list(PeerId member);

    SteamP2PTransport* transport_;
    u64 id_;
    PodArray<VoipRoomMember> members_;
    u64 hash_ = 0;
};

} // namespace korvalin

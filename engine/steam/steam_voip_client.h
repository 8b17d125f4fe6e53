// SteamVoipClient: this peer's membership of a room hosted by another peer (or by itself). It
// keeps the host's member list (own id included, sorted by id), sends the host a keepalive with
// the list's hash every 2 s, and counts the host broken after 30 s without a reply. Each member
// it learns of is announced to the script's event receiver, which names a sound world, an event
// and a source; the member's voice then plays through a new FeedStreamSource there, and the
// client holds one unit of the SteamVoip's capture count while any member has a source. Select
// out decides whether our voice goes to a member, select in whether its voice is decoded.
//
// Ownership: owned by its SteamVoip (join_room to leave_room or its end). A member's source
// belongs to its sound world; the release callback the client sets clears the member's pointer
// before the source goes, and teardown ends every source and removes those callbacks. Main thread
// only.
#pragma once

#include "foundation/containers/array.h"
#include "network/peer_id.h"

namespace korvalin {

class FeedStreamSource;
class OrvellaWorld;
class SteamP2PTransport;
class SteamVoip;
class StreamSource;

struct VoipClientMember {
    PeerId id = 0;
    OrvellaWorld* world = nullptr;
    u32 sound_event = 0;
    u32 source = 0xFFFFFFFFu;
    FeedStreamSource* stream = nullptr;
    u32 next = 1;
    // Seconds held back before speech resumes after a pause.
    f32 wait = 0;
    // Seconds since voice was last fed.
    f32 silence = 0;
    u8 select_out = 0;
    u8 select_in = 0;
};

class SteamVoipClient {
public:
    SteamVoipClient(SteamVoip& voip, SteamP2PTransport* transport, PeerId own, PeerId host,
                    u64 room);
    ~SteamVoipClient();
    SteamVoipClient(const SteamVoipClient&) = delete;
    SteamVoipClient& operator=(const SteamVoipClient&) = delete;

    u64 room_id() const { return room_; }
    PeerId host() const { return host_; }
    PeerId own() const { return own_; }
    PodArray<VoipClientMember>& members() { return members_; }
    const PodArray<VoipClientMember>& members() const { return members_; }
    VoipClientMember* member(PeerId id);
    u64 hash() const { return hash_; }
    bool active() const { return active_ != 0; }
    bool capturing() const { return capturing_ != 0; }
    // Every member's flag (the own entry too), or that member's; nothing for a non-member.
    void select_out(bool on, const PeerId* member);
    void select_in(bool on, const PeerId* member);
    // A member whose voice was fed less than 0.5 s ago.
    bool receiving(PeerId member) const;

    void set_transport(SteamP2PTransport* transport) { transport_ = transport; }
    void update(f32 dt);
    void receive(PeerId sender, u32 kind, const u8* bytes, u32 size);
    // Inactive from now on: the capture unit goes back, every member's source ends.
    void tear_down();

    // Left while an update delivered an event: freed when the update returns.
    bool leaving = false;

private:
    void apply_list(const u8* bytes, u32 size);
    void add_playback(PeerId id);
    void end_source(VoipClientMember& member);
    static void on_source_released(void* context, StreamSource* source, u64 member);

    SteamVoip* voip_;
    SteamP2PTransport* transport_;
    PeerId host_;
    PeerId own_;
    u64 room_;
    PodArray<VoipClientMember> members_;
    u64 hash_ = 0;
    f32 keepalive_timer_ = 0;
    f32 host_silence_ = 0;
    u8 active_ = 1;
    u8 capturing_ = 0;
    PodArray<PeerId> listed_;
    PodArray<PeerId> added_;
    PodArray<PeerId> removed_;
};

} // namespace korvalin

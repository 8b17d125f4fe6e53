// SteamVoip: voice chat between the peers of a game over the Steam client backend, organised in
// rooms. A room (SteamVoipRoom) belongs to the peer that hosts it and holds the authoritative
// member list; a participant joins it as a client (SteamVoipClient), captures the local user's
// voice and talks directly to every other member it selects (a full mesh that never passes
// through the host). A peer in several rooms keeps one VoicePeer per distinct remote peer, so
// each captured packet goes to a peer once. All traffic is peer-to-peer channel 2 of the
// SteamP2PTransport (steam_voip_wire.h); voice is captured and decoded by the services' user
// interface (16-bit mono PCM at 11025 Hz) and played through a FeedStreamSource in the sound
// world the script's event receiver names.
//
// The capture ring keeps the last 4 captured packets with their header room in front of them, so
// a packet is sent without copying; each VoicePeer keeps the window of those it may still send
// (resent after 0.25 s while the peer has not acknowledged them) and a ring of the peer's last 4
// packets, decoded. Nothing is allocated per voice packet.
//
// Ownership: made by steam_init (always, also without Steam) and destroyed first by
// steam_shutdown; it owns its rooms, clients and peers (from its "voip" proxy allocator). The
// transport is the running Steam backend's: update takes it anew each time, because a script may
// shut a backend down and start another between two updates. A member's FeedStreamSource belongs
// to the sound world it plays in; its release callback clears the member's pointer first.
//
// Threads: main thread only; update runs inside the script's update, and event receivers run
// inside it. The control packets are built in static buffers, safe only because of that.
//
// Failure: sends that fail are retried by the timers; GetVoice or DecompressVoice results other
// than OK leave a slot unpushed or invalid; packets too short for their kind, of kinds 5 to 7,
// for rooms or clients that do not exist here, or voice from peers without a VoicePeer are
// dropped and counted. A room refuses a 32nd member (logged: the list's count has 5 bits). A
// client left or a room destroyed while an update delivers an event is freed when the update
// returns.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/peer_id.h"
#include "steam/steam_voip_wire.h"

namespace korvalin {

class OrvellaWorld;
class SteamP2PTransport;
class SteamVoipClient;
class SteamVoipRoom;

constexpr u32 voice_ring_slots = 4;
constexpr u32 voice_decoded_size = 8192;
constexpr u32 voice_no_source = 0xFFFFFFFFu;

enum class VoipEventKind : i32 { member_added = 0, member_removed = 1, sound_event_triggered = 2 };

// What an update tells the script. For member_added the receiver fills world, sound_event and
// source; a member added without a world or an event plays nothing.
struct VoipEvent {
    VoipEventKind kind = VoipEventKind::member_added;
    PeerId member = 0;
    u64 room = 0;
    u32 playing = voice_no_source;
    OrvellaWorld* world = nullptr;
    u32 sound_event = 0;
    u32 source = voice_no_source;
};

struct VoipEventReceiver {
    void (*function)(void* context, VoipEvent& event) = nullptr;
    void* context = nullptr;
};

struct VoiceCaptureSlot {
    u32 size = 0;
    // The voice data header, then the compressed voice.
    u8 packet[voice_data_header + voice_payload_size];
};

// Holds the sequences first to next - 1, at most 4; sequence s lives in slot s mod 4.
struct VoiceCaptureRing {
    u32 first = 1;
    u32 next = 1;
    VoiceCaptureSlot slots[voice_ring_slots];
};

struct VoiceReceiveSlot {
    u32 size = 0;
    u8 valid = 0;
    u8 data[voice_decoded_size];
};

// The peer's voice: sequences first to end - 1, at most 4.
struct VoiceReceiveRing {
    u32 first = 1;
    u32 end = 1;
    // The highest sequence of our own voice the peer holds decoded; only grows.
    u32 acknowledged = voice_no_acknowledgement;
    u8 decode = 0;
    VoiceReceiveSlot slots[voice_ring_slots];
};

// Sequences are compared over their wrap (2^32 captures, some months at a high frame rate).
struct VoicePeer {
    u32 last_queued = 0;
    // Whether last_queued holds a queued sequence: after the wrap 0 is one.
    u8 queued = 0;
    u32 window_first = 0;
    u32 window_end = 0;
    f32 acknowledgement_timer = 0;
    u8 send = 1;
    // Seconds since each window slot was sent; -1 not sent yet.
    f32 resend[voice_ring_slots] = {};
    VoiceReceiveRing receive;
    // The update that last found the peer in a client's list.
    u32 seen = 0;
};

class SteamVoip {
public:
    // first_sequence: the sequence of the first voice captured, 1 in a new process (a test starts
    // it where a long run leaves it).
    explicit SteamVoip(Allocator& parent, u32 first_sequence = 1);
    // Frees the rooms, tears every client down and stops the microphone.
    ~SteamVoip();
    SteamVoip(const SteamVoip&) = delete;
    SteamVoip& operator=(const SteamVoip&) = delete;

    // A new room hosted here with no members; its id is two draws of the global random
    // generator, the first the high half.
    u64 create_room(SteamP2PTransport* transport);
    // Nothing for an id that matches no room. Inside an update (from an event's receiver) the
    // room is gone for every lookup at once and freed when the update returns.
    void destroy_room(u64 room);
    SteamVoipRoom* room(u64 room);
    // Null only without memory.
    SteamVoipClient* join_room(SteamP2PTransport* transport, PeerId own, PeerId host, u64 room);
    // Nothing for a client that is not joined; deferred to the end of a running update.
    void leave_room(SteamVoipClient* client);
    // Joined and not left.
    bool joined(const SteamVoipClient* client) const;

    // One voice step over the running backend's transport (null: nothing happens; nor when
    // called from one of its own events).
    void update(SteamP2PTransport* transport, const VoipEventReceiver& receiver);
    // One channel-2 packet from sender, as update reads them (outside an update its events go
    // nowhere).
    void receive_packet(PeerId sender, const u8* bytes, u32 size);

    u32 capture_count() const { return capture_count_; }
    u32 peer_count() const { return peers_.size(); }
    const VoicePeer* peer(PeerId id) const;
    u32 dropped_packets() const { return dropped_packets_; }
    const PodArray<SteamVoipRoom*>& rooms() const { return rooms_; }
    const PodArray<SteamVoipClient*>& clients() const { return clients_; }

    // For rooms and clients.
    Allocator& allocator() { return allocator_; }
    void take_capture();
    void release_capture();
    void deliver(VoipEvent& event);
    VoicePeer* find_peer(PeerId id);

private:
    void synchronise_peers();
    void receive_voice(VoicePeer& peer, const u8* bytes, u32 size);
    void playback(SteamVoipClient& client, f32 dt);
    void capture();
    void send_to(PeerId id, VoicePeer& peer, f32 dt);
    void free_client(SteamVoipClient* client);
    void free_retired_rooms();

    ProxyAllocator allocator_;
    SteamP2PTransport* transport_ = nullptr;
    PodArray<SteamVoipRoom*> rooms_;
    PodArray<SteamVoipClient*> clients_;
    HashMap<PeerId, VoicePeer*, PeerIdHash> peers_;
    u64 last_update_;
    u32 capture_count_ = 0;
    VoiceCaptureRing capture_;
    u32 generation_ = 0;
    u32 dropped_packets_ = 0;
    bool updating_ = false;
    const VoipEventReceiver* receiver_ = nullptr;
    PodArray<PeerId> doomed_;
    // Rooms ended during the running update, freed when it returns.
    PodArray<SteamVoipRoom*> retired_rooms_;
};

} // namespace korvalin

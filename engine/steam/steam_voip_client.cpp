/*
 * Keeps one peer's copy of a room's member list in step with the host and turns its changes into
 * script events and playback streams. update sends the host a keepalive with the current list
 * hash; the host's member_list packets arrive through receive, and apply_list compares them with
 * members_, which stays sorted by id for the binary searches. For a new id other than the own one,
 * add_playback asks the event receiver where to play and starts a stream there. Timeout and
 * destruction both end in tear_down.
 */
#include "steam/steam_voip_client.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_world.h"
#include "sound/stream_source.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_voip.h"

#include <algorithm>
#include <cinttypes>

namespace korvalin {

namespace {

// The client keepalive's own buffer: voice work runs on the main thread only.
u8 keepalive_packet[voice_packet_size];

bool by_id(const VoipClientMember& a, const VoipClientMember& b) {
    return a.id < b.id;
}

bool listed(const PodArray<PeerId>& ids, PeerId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

SteamVoipClient::SteamVoipClient(SteamVoip& voip, SteamP2PTransport* transport, PeerId own,
                                 PeerId host, u64 room)
    : voip_(&voip), transport_(transport), host_(host), own_(own), room_(room),
      members_(voip.allocator()), listed_(voip.allocator()), added_(voip.allocator()),
      removed_(voip.allocator()) {}

SteamVoipClient::~SteamVoipClient() {
    tear_down();
}

// Binary search over members_. The pointer holds only until the next insert or erase, so
// add_playback looks the id up after its event, not before.
VoipClientMember* SteamVoipClient::member(PeerId id) {
    VoipClientMember key;
    key.id = id;
    VoipClientMember* at = std::lower_bound(members_.begin(), members_.end(), key, by_id);
    return at != members_.end() && at->id == id ? at : nullptr;
}

void SteamVoipClient::select_out(bool on, const PeerId* id) {
    for (VoipClientMember& each : members_)
        if (!id || each.id == *id)
            each.select_out = on;
}

void SteamVoipClient::select_in(bool on, const PeerId* id) {
    for (VoipClientMember& each : members_)
        if (!id || each.id == *id)
            each.select_in = on;
}

bool SteamVoipClient::receiving(PeerId id) const {
    for (const VoipClientMember& each : members_)
        if (each.id == id)
            return each.silence < 0.5f;
    return false;
}

void SteamVoipClient::update(f32 dt) {
    if (!active_)
        return;
    keepalive_timer_ += dt;
    host_silence_ += dt;
    if (keepalive_timer_ >= 2.0f) {
        keepalive_packet[0] = voice_packet_byte(voice_to_host, VoicePacketKind::member_alive);
        store_voice_u64(keepalive_packet + 1, room_);
        store_voice_u64(keepalive_packet + 9, hash_);
        // The timer restarts only after a successful send, so a failed keepalive is tried again on
        // the next update, not 2 s later. The 17 bytes are the kind byte, the room id and the
        // hash.
        if (transport_->send_voice(host_, keepalive_packet, 17, false))
            keepalive_timer_ = 0;
    }
    if (host_silence_ >= 30.0f)
        tear_down();
}

void SteamVoipClient::receive(PeerId sender, u32 kind, const u8* bytes, u32 size) {
    if (sender != host_)
        return;
    if (kind == u32(VoicePacketKind::host_alive))
        host_silence_ = 0;
    else if (kind == u32(VoicePacketKind::member_list) && active_)
        apply_list(bytes, size);
}

void SteamVoipClient::apply_list(const u8* bytes, u32 size) {
    // Kind byte, room id and count byte make 10. With fewer, the unsigned size - 10 below would
    // wrap and no longer limit the count.
    if (size < 10)
        return;
    BitStream in;
    in.init(const_cast<u8*>(bytes + 9), 1);
    // Five bits hold 0 to 31. A count of 3 in a 30-byte packet is cut to (30 - 10) / 8 = 2 ids.
    u32 count = in.read_bits(5);
    // A list shorter than its count gives the ids it holds whole.
    count = std::min(count, (size - 10) / 8);
    listed_.clear();
    for (u32 i = 0; i < count; ++i)
        listed_.push_back(load_voice_u64(bytes + 10 + 8 * i));

    removed_.clear();
    for (u32 i = 0; i < members_.size();) {
        if (listed(listed_, members_[i].id)) {
            ++i;
            continue;
        }
        removed_.push_back(members_[i].id);
        end_source(members_[i]);
        members_.erase(members_.begin() + i);
    }
    added_.clear();
    for (PeerId id : listed_) {
        if (member(id))
            continue;
        VoipClientMember entry;
        entry.id = id;
        members_.insert(std::upper_bound(members_.begin(), members_.end(), entry, by_id), entry);
        added_.push_back(id);
    }
    // Hashed with members_ complete and before any event goes out, so a receiver sees the new list
    // and the next keepalive reports it.
    hash_ = voice_member_list_hash(members_.begin(), members_.size());

    for (PeerId id : removed_) {
        VoipEvent event;
        event.kind = VoipEventKind::member_removed;
        event.member = id;
        event.room = room_;
        voip_->deliver(event);
    }
    for (PeerId id : added_) {
        // A receiver that left this room has the client torn down when the update returns.
        if (leaving || !active_)
            break;
        if (id != own_)
            add_playback(id);
    }
}

void SteamVoipClient::add_playback(PeerId id) {
    VoipEvent event;
    event.kind = VoipEventKind::member_added;
    event.member = id;
    event.room = room_;
    voip_->deliver(event);
    VoipClientMember* entry = member(id);
    if (!entry || leaving)
        return;
    entry->world = event.world;
    entry->sound_event = event.sound_event;
    entry->source = event.source;
    entry->next = 1;
    entry->wait = 0;
    entry->silence = 0;
    // Set after the event, so a selection the receiver makes for this member inside member_added
    // is overwritten.
    entry->select_out = 1;
    entry->select_in = 1;
    if (!event.world || event.sound_event == 0) {
        log_info("SteamVoip",
                 "Member %" PRIx64 " of room %" PRIx64
                 " added without a sound world or event: its voice is not played",
                 id, room_);
        return;
    }
    if (event.source == voice_no_source)
        return;
    FeedStreamSource* stream =
        make_feed_stream_source(default_allocator(), 1, 11025, 16, -1, 44100);
    if (!stream)
        return;
    // Set before the sound event is triggered, so a release during trigger_event already clears
    // the pointer. The id is passed rather than an entry pointer because inserts and erases move
    // the entries.
    stream->set_release_callback(this, on_source_released, id);
    entry->stream = stream;
    // One unit serves the whole client: the first stream takes it, later ones find capturing_ set,
    // and tear_down gives it back.
    if (!capturing_) {
        voip_->take_capture();
        capturing_ = 1;
    }
    VoipEvent triggered;
    triggered.kind = VoipEventKind::sound_event_triggered;
    triggered.member = id;
    triggered.room = room_;
    triggered.playing = event.world->trigger_event(event.sound_event, event.source, stream, -1);
    voip_->deliver(triggered);
}

void SteamVoipClient::on_source_released(void* context, StreamSource* source, u64 id) {
    auto* client = static_cast<SteamVoipClient*>(context);
    if (VoipClientMember* entry = client->member(id); entry && entry->stream == source)
        entry->stream = nullptr;
}

void SteamVoipClient::end_source(VoipClientMember& entry) {
    FeedStreamSource* stream = entry.stream;
    if (!stream)
        return;
    entry.stream = nullptr;
    // The stream belongs to its sound world and may outlive this client, so the callback into the
    // client is removed before the stream is ended.
    stream->set_release_callback(nullptr, nullptr, 0);
    stream->feed(nullptr, 0);
}

void SteamVoipClient::tear_down() {
    if (!active_)
        return;
    // Cleared first, so the destructor's call after a timeout returns early and the capture unit
    // is not released twice.
    active_ = 0;
    if (capturing_) {
        capturing_ = 0;
        voip_->release_capture();
    }
    for (VoipClientMember& entry : members_)
        if (entry.id != own_)
            end_source(entry);
}

} // namespace korvalin

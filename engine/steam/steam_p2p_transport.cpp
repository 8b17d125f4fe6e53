/*
 * Moves connection, authentication and voice datagrams between peers and the Steam networking
 * interface. Sends pass straight through, reliable for authentication and unreliable for the rest.
 * Receives on all three channels go through read and share its one buffer, so a datagram must be
 * used or copied before any other receive, whatever its channel. The list of open peers bounds how
 * many new peers has_peer lets in; open_peer fills it and remove_peer makes room again.
 */
#include "steam/steam_p2p_transport.h"

#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "steam/steam_auth_session.h"
#include "steam/steam_id.h"

namespace korvalin {

bool SteamP2PTransport::is_open(PeerId peer) const {
    for (u32 i = 0; i < open_count_; ++i)
        if (open_[i] == peer)
            return true;
    return false;
}

bool SteamP2PTransport::has_peer(PeerId peer) {
    // A peer already open passes even with the list full; at 256 open peers only new ids are
    // refused.
    if (peer == invalid_peer || !steam_id_is_valid(peer))
        return false;
    return is_open(peer) || open_count_ < max_peers;
}

bool SteamP2PTransport::send(PeerId peer, const u8* bytes, u32 size) {
    if (networking_)
        networking_->send_p2p_packet(peer, bytes, size, steamworks::p2p_unreliable,
                                     connection_channel);
    return true;
}

bool SteamP2PTransport::read(int channel, const u8*& bytes, u32& size, PeerId& sender) {
    if (!networking_)
        return false;
    // An oversized datagram does not end the receive: the loop moves on, so false means that the
    // channel is empty or there is no interface.
    for (;;) {
        u32 got = 0;
        u64 from = 0;
        if (!networking_->read_p2p_packet(buffer_, max_datagram_size, got, from, channel))
            return false;
        // Checked before anything is handed out, so size never exceeds the buffer that bytes
        // points to.
        if (got > max_datagram_size) {
            ++oversize_drops_;
            continue;
        }
        bytes = buffer_;
        size = got;
        sender = from;
        return true;
    }
}

bool SteamP2PTransport::receive(const u8*& bytes, u32& size, PeerId& sender) {
    while (read(connection_channel, bytes, size, sender)) {
        bool consumed = false;
        // The |= does not short-circuit as || would, so later filters still run after one has
        // consumed the datagram.
        for (u32 i = 0; i < filter_count_; ++i)
            consumed |= filters_[i].function(sender, bytes, size, filters_[i].context);
        if (!consumed)
            return true;
    }
    return false;
}

void SteamP2PTransport::open_peer(PeerId peer) {
    if (!is_open(peer) && open_count_ < max_peers)
        open_[open_count_++] = peer;
    // The zero byte goes out on each call, also for a peer already listed.
    if (networking_) {
        u8 zero = 0;
        networking_->send_p2p_packet(peer, &zero, 1, steamworks::p2p_unreliable, open_channel);
    }
}

void SteamP2PTransport::remove_peer(PeerId peer) {
    for (u32 i = 0; i < open_count_; ++i) {
        if (open_[i] == peer) {
            // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves
            // C, B.
            open_[i] = open_[--open_count_];
            break;
        }
    }
    // The session is closed even when the peer was not in the list.
    if (networking_)
        networking_->close_p2p_session(peer);
}

PeerAuthSession* SteamP2PTransport::create_auth_session(Allocator& allocator, PeerId peer) {
    return make_object<SteamAuthSession>(allocator, *this, peer);
}

bool SteamP2PTransport::send_auth_message(PeerId peer, const u8* bytes, u32 size) {
    return networking_ &&
           networking_->send_p2p_packet(peer, bytes, size, steamworks::p2p_reliable, auth_channel);
}

bool SteamP2PTransport::receive_auth_message(const u8*& bytes, u32& size, PeerId& sender) {
    return read(auth_channel, bytes, size, sender);
}

bool SteamP2PTransport::send_voice(PeerId peer, const u8* bytes, u32 size, bool no_delay) {
    int type = no_delay ? steamworks::p2p_unreliable_no_delay : steamworks::p2p_unreliable;
    return networking_ && networking_->send_p2p_packet(peer, bytes, size, type, voice_channel);
}

bool SteamP2PTransport::receive_voice(const u8*& bytes, u32& size, PeerId& sender) {
    return read(voice_channel, bytes, size, sender);
}

bool SteamP2PTransport::add_filter(PacketFilterFunction function, void* context) {
    if (filter_count_ == max_filters) {
        log_info("Steam", "Packet filter refused: %u filters are installed already", max_filters);
        return false;
    }
    filters_[filter_count_++] = {function, context};
    return true;
}

void SteamP2PTransport::remove_filter(PacketFilterFunction function, void* context) {
    for (u32 i = 0; i < filter_count_; ++i) {
        // Function and context must both match, so one function can be installed for several
        // contexts. One match goes per call; a pair added twice needs two removals.
        if (filters_[i].function == function && filters_[i].context == context) {
            filters_[i] = filters_[--filter_count_];
            return;
        }
    }
}

} // namespace korvalin

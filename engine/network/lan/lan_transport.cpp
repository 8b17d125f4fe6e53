/*
 * Carries datagrams by peer id over one non-blocking socket, using a single list of id and address
 * pairs in both directions: send looks up the address of an id, receive the id of a sender's
 * address. A peer therefore needs set_peer_address before traffic either way works for it. If the
 * constructor cannot bind, the transport stays silent: receive returns false, and send puts
 * nothing on the wire yet still returns true for a known peer. Send counts its drops in atomics,
 * receive in a plain struct, and drops adds them up.
 */
#include "network/lan/lan_transport.h"

namespace korvalin {

LanTransport::LanTransport(u32 port, Allocator& backing)
    : allocator_("lan_transport", backing), port_(port), peers_(allocator_) {
    socket_.open(Socket::datagram);
    socket_.set_blocking(false);
    bound_ = socket_.is_open() && socket_.bind({0, port});
    if (!bound_)
        return;
    socket_.set_broadcast(true);
    if (port == 0)
        port_ = socket_.local_address().port;
}

bool LanTransport::has_peer(PeerId peer) {
    return find(peer) != nullptr;
}

bool LanTransport::send(PeerId peer, const u8* bytes, u32 size) {
    const PeerRecord* record = find(peer);
    if (!record)
        return false;
    if (size > max_datagram_size) {
        send_oversize_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // An unbound socket would bind itself to some port on its first send; it stays silent instead.
    if (bound_ && socket_.send_to(bytes, size, record->address) < 0)
        send_errors_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The counts are read on the main thread after the sends they count (the transmit job's end
// orders them), so relaxed loads see them all.
LanTransportDrops LanTransport::drops() const {
    LanTransportDrops all = drops_;
    all.oversize += send_oversize_.load(std::memory_order_relaxed);
    all.socket_error += send_errors_.load(std::memory_order_relaxed);
    return all;
}

bool LanTransport::receive(const u8*& bytes, u32& size, PeerId& sender) {
    if (!bound_)
        return false;
    // Bounds the work of one call when unusable datagrams keep coming; false after the last skip
    // can mean that more are still queued.
    for (u32 skipped = 0; skipped < max_skipped_per_receive; ++skipped) {
        SocketAddress from;
        int result = socket_.receive_from(receive_buffer_, max_datagram_size, from);
        if (result == net::receive_nothing)
            return false;
        if (result == net::receive_oversize) {
            ++drops_.oversize;
            continue;
        }
        if (result < 0) {
            // A failing socket is asked no further this frame.
            ++drops_.socket_error;
            return false;
        }
        if (result == 0)
            continue;
        const PeerRecord* record = find(from);
        if (!record) {
            ++drops_.unknown_sender;
            continue;
        }
        // The caller gets a view of the member buffer, which the next receive overwrites.
        bytes = receive_buffer_;
        size = u32(result);
        sender = record->peer;
        return true;
    }
    return false;
}

void LanTransport::remove_peer(PeerId peer) {
    if (PeerRecord* record = find(peer))
        peers_.erase(record);
}

void LanTransport::set_peer_address(PeerId peer, SocketAddress address) {
    if (PeerRecord* record = find(peer))
        record->address = address;
    else
        peers_.push_back({peer, address});
}

// The pointer leads into peers_, so it must be used before a record is added or erased.
LanTransport::PeerRecord* LanTransport::find(PeerId peer) {
    for (PeerRecord& record : peers_) {
        if (record.peer == peer)
            return &record;
    }
    return nullptr;
}

const LanTransport::PeerRecord* LanTransport::find(SocketAddress address) const {
    for (const PeerRecord& record : peers_) {
        if (record.address == address)
            return &record;
    }
    return nullptr;
}

} // namespace korvalin

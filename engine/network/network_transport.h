// NetworkTransport: moves unreliable datagrams of at most max_datagram_size bytes between peers,
// and the messages of an authentication channel. The connection sends, receives and opens and
// removes peers through it; each backend owns one.
//
// Ownership: bytes handed out by a receive belong to the transport and stay valid until its next
// call. Threads: send may be called from the connection's transmit tasks, one task per peer; the
// connection serialises those sends under its own lock unless sends_concurrently says that the
// transport's send may run on several threads at once (for different peers). Everything else runs
// on the main thread and never while a transmit job runs. Failure: a false send breaks the peer's
// endpoint; a false receive means nothing more for now.
#pragma once

#include "network/peer_id.h"

namespace korvalin {

class Allocator;
class PeerAuthSession;

constexpr u32 max_datagram_size = 1200;

class NetworkTransport {
public:
    virtual ~NetworkTransport() = default;
    // Whether datagrams can be addressed to the peer; the connection makes no endpoint for a peer
    // the transport refuses.
    virtual bool has_peer(PeerId peer) = 0;
    virtual bool send(PeerId peer, const u8* bytes, u32 size) = 0;
    // Whether send may run on several threads at once; asked when an endpoint is made.
    virtual bool sends_concurrently() const { return false; }
    virtual bool receive(const u8*& bytes, u32& size, PeerId& sender) = 0;
    // When the connection makes and destroys the peer's endpoint.
    virtual void open_peer(PeerId) {}
    virtual void remove_peer(PeerId) {}
    // The endpoint's authentication, allocated from allocator, which the endpoint frees it
    // through; null when the transport authenticates nobody.
    virtual PeerAuthSession* create_auth_session(Allocator&, PeerId) { return nullptr; }
    virtual bool send_auth_message(PeerId, const u8*, u32) { return false; }
    virtual bool receive_auth_message(const u8*&, u32&, PeerId&) { return false; }
};

} // namespace korvalin

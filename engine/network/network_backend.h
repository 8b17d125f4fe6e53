// NetworkBackend: one way of taking part in networked play (a LAN client, a Steam client, a Steam
// game server). The network object holds at most one; the backend owns its transport.
//
// Main thread only. Failure: fatal_error reports a backend that cannot go on (none of this
// engine's backends ever does); other trouble is the state of the connection's endpoints.
#pragma once

#include "foundation/config/binary_config.h"
#include "network/peer_id.h"

namespace korvalin {

class NetworkTransport;

class NetworkBackend {
public:
    virtual ~NetworkBackend() = default;
    virtual NetworkTransport* transport() = 0;
    // The own id.
    virtual PeerId peer_id() = 0;
    virtual PeerId invalid_peer_id() = 0;
    // Per-frame work of the backend.
    virtual void update(float dt) = 0;
    virtual bool fatal_error() = 0;
    // Inserts the peers the backend itself still needs.
    virtual void add_peers_in_use(PeerIdSet& peers) = 0;
    // Once, when the network object has attached the backend; server tells a game server from a
    // client.
    virtual bool configure(BinaryConfigValue settings, bool server) = 0;
};

} // namespace korvalin

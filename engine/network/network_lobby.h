// NetworkLobby: a lobby registered with the network object, updated every frame and asked which
// peers it still talks to, so that their connection endpoints are kept.
//
// Main thread only. Failure is the lobby's own state, polled by scripts.
#pragma once

#include "network/peer_id.h"

namespace korvalin {

class NetworkLobby {
public:
    virtual ~NetworkLobby() = default;
    virtual void update(float dt) = 0;
    // Inserts the peers the lobby still needs.
    virtual void add_peers_in_use(PeerIdSet& peers) = 0;
};

} // namespace korvalin

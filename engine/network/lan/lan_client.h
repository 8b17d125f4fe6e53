// LanClient: the backend for play on a local network. It owns the LanTransport that carries the
// game traffic and the LanLobbyBrowser that finds lobbies; its peer id is the one it was made
// with. Lobbies themselves are separate objects that the Network holds.
//
// Ownership: made and destroyed by whoever attaches it (the LAN script functions, tests); the
// transport and browser allocate through the allocator given, which must outlive the client.
// Threads: the main thread. Failure: none of its own; a transport that could not bind its port
// looks silent (lan_transport.h).
#pragma once

#include "network/lan/lan_lobby_browser.h"
#include "network/lan/lan_transport.h"
#include "network/network_backend.h"

namespace korvalin {

class LanClient final : public NetworkBackend {
public:
    // port 0: the system picks the transport's port.
    LanClient(u32 port, PeerId peer, Allocator& allocator);
    ~LanClient() override = default;
    LanClient(const LanClient&) = delete;
    LanClient& operator=(const LanClient&) = delete;

    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override { return peer_; }
    PeerId invalid_peer_id() override { return 0xFFFFFFFFFFFFFFFFull; }
    // Runs the browser and the leaves of lobbies left.
    void update(float dt) override;
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet&) override {}
    // Reads "lan_broadcast_address" (default "255.255.255.255"), where the browser's queries go.
    bool configure(BinaryConfigValue settings, bool server) override;

    LanTransport& lan_transport() { return transport_; }
    LanLobbyBrowser& lobby_browser() { return browser_; }

private:
    LanTransport transport_;
    LanLobbyBrowser browser_;
    PeerId peer_;
};

} // namespace korvalin

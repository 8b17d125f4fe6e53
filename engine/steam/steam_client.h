// SteamClient: the network backend of a Steam peer. Its peer id is the user's Steam id; it
// accepts every peer-to-peer session a peer asks for, logs sessions that could not reach their
// peer (the connection finds the dead peer through its own timeouts), and owns the transport and
// the server and lobby browsers. Each update hands the transport the networking interface of the
// running services, then runs the services' client callbacks.
//
// Ownership: made by whoever attaches it to the network object and destroyed after the backend is
// shut down; it owns its transport and browsers. Threads: main thread; its handlers run inside its
// update (and inside any other client callback run of the process). Failure: without running
// services the peer id is the invalid id and the transport sends and receives nothing.
#pragma once

#include "network/network_backend.h"
#include "steam/steam_callback.h"
#include "steam/steam_lobby_browser.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_server_browser.h"

namespace korvalin {

class SteamClient final : public NetworkBackend {
public:
    SteamClient();
    ~SteamClient() override = default;
    SteamClient(const SteamClient&) = delete;
    SteamClient& operator=(const SteamClient&) = delete;

    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override;
    PeerId invalid_peer_id() override { return invalid_peer; }
    void update(float dt) override;
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet&) override {}
    bool configure(BinaryConfigValue, bool) override { return true; }

    SteamP2PTransport& steam_transport() { return transport_; }
    SteamServerBrowser& server_browser() { return server_browser_; }
    SteamLobbyBrowser& lobby_browser() { return lobby_browser_; }

private:
    void on_session_request(const steamworks::P2PSessionRequest& request);
    void on_session_failure(const steamworks::P2PSessionConnectFail& failure);

    // Members are destroyed in reverse: the browsers, the transport, then the 1203 and 1202
    // callbacks.
    SteamCallback<SteamClient, steamworks::P2PSessionRequest> session_request_;
    SteamCallback<SteamClient, steamworks::P2PSessionConnectFail> session_failure_;
    SteamP2PTransport transport_;
    SteamServerBrowser server_browser_;
    SteamLobbyBrowser lobby_browser_;
};

} // namespace korvalin

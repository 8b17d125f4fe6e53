// Which of the network object's backends are Steam ones: the lobby and join objects need the Steam
// peer-to-peer transport (for its packet filters) and so a Steam client or game server attached.
//
// Main thread. Failure: null for no backend or one of another kind.
#pragma once

namespace korvalin {

class NetworkBackend;
class SteamP2PTransport;

SteamP2PTransport* steam_backend_transport(NetworkBackend* backend);

} // namespace korvalin

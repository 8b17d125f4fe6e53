#include "steam/steam_backends.h"

#include "steam/steam_client.h"

namespace korvalin {

SteamP2PTransport* steam_backend_transport(NetworkBackend* backend) {
    if (auto* client = dynamic_cast<SteamClient*>(backend))
        return &client->steam_transport();
    return nullptr;
}

} // namespace korvalin

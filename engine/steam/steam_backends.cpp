/*
 * Tries the two Steam backend classes in turn and gives the matching one's transport; a null
 * backend fails both casts and gives null.
 */
#include "steam/steam_backends.h"

#include "steam/steam_client.h"
#include "steam/steam_game_server.h"

namespace korvalin {

SteamP2PTransport* steam_backend_transport(NetworkBackend* backend) {
    if (auto* client = dynamic_cast<SteamClient*>(backend))
        return &client->steam_transport();
    if (auto* server = dynamic_cast<SteamGameServer*>(backend))
        return &server->steam_transport();
    return nullptr;
}

} // namespace korvalin

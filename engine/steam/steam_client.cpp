/*
 * Connects the network object's backend calls to the user, networking and callback parts of the
 * services. The two callback members register at construction, and update runs their handlers
 * through run_callbacks after giving the transport the current networking interface.
 */
#include "steam/steam_client.h"

#include "foundation/log.h"
#include "steam/steam_result_texts.h"

#include <cinttypes>

namespace korvalin {

SteamClient::SteamClient()
    : session_request_(this, &SteamClient::on_session_request,
                       steamworks::p2p_session_request_callback, false),
      session_failure_(this, &SteamClient::on_session_failure,
                       steamworks::p2p_session_connect_fail_callback, false) {}

PeerId SteamClient::peer_id() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    return user ? user->steam_id() : invalid_peer;
}

void SteamClient::update(float) {
    // Fetched anew each update, not kept, so the transport follows the interface if it appears or
    // goes away later.
    transport_.set_networking(steamworks::steam_networking());
    steamworks::run_callbacks();
}

void SteamClient::on_session_request(const steamworks::P2PSessionRequest& request) {
    if (steamworks::SteamNetworkingApi* networking = steamworks::steam_networking())
        networking->accept_p2p_session(request.remote);
}

void SteamClient::on_session_failure(const steamworks::P2PSessionConnectFail& failure) {
    log_info("Steam", "Session connect failed %" PRIx64 ", error: %s", failure.remote,
             p2p_session_error_text(failure.error));
}

} // namespace korvalin

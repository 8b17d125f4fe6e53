// SteamLobbyBrowser: the Steam client's list of matchmaking lobbies. Not built yet: it holds
// nothing.
//
// Owned by the SteamClient that makes it; main thread. Nothing fails.
#pragma once

namespace korvalin {

class SteamLobbyBrowser {};

} // namespace korvalin

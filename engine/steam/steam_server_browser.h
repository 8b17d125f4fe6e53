// SteamServerBrowser: the Steam client's list of game servers. Not built yet: it holds nothing.
//
// Owned by the SteamClient that makes it; main thread. Nothing fails.
#pragma once

namespace korvalin {

class SteamServerBrowser {};

} // namespace korvalin

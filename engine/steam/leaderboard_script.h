// The `Leaderboard` script table over the leaderboards object's transactions: each call that
// starts work opens a transaction, adds its request (or requests), commits it and returns a
// `LeaderboardTransactionToken` that the script polls with Leaderboard.progress and ends with
// Leaderboard.close (dropping a token closes nothing). Ranking tokens keep the details format
// their entries are unpacked with (leaderboard_script_api.h).
//
// Registered by register_steam_script_api on the main thread over the object from the services;
// without one (null) nothing is registered. The object must outlive the script state. Failure:
// statuses report what failed; arguments of the wrong kind and formats that are not one raise
// Lua errors.
#pragma once

namespace korvalin {

class LuaEnvironment;
class SteamLeaderboards;

void register_leaderboard_script_api(LuaEnvironment& environment, SteamLeaderboards* leaderboards);

} // namespace korvalin

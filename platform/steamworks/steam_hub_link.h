// The link from a process to the hub program (korvalin_steam_hub) on loopback, which lets several
// processes share one hub. KORVALIN_STEAM_HUB names the hub program ("port" or
// "127.a.b.c:port"; only loopback addresses are taken) and KORVALIN_STEAM_USER the user this
// process plays (a persona name or an id in hexadecimal that the hub program knows).
//
// The context a link makes answers user, auth, peer-to-peer, game-server, lobby, lobby-list,
// server-list, favourites, server-query, friends, presence, invitation, stats, remote-storage and
// leaderboard calls through the hub program (which also gives the callbacks' and call results'
// events; a server list's servers are answered in this process's runs) and keeps the rest
// (registrations, overlay, warning hook, controller) in this process; each run first fetches the
// events due at the hub. Every call is one request and its reply, sent again while no reply
// comes, for at most hub_link_timeout seconds in all; a hub program that stays silent that long
// leaves the link lost, and every later call answers as a missing peer or user would (false, 0,
// ""). Packets over hub_max_payload bytes are refused.
//
// Ownership: the hub (steam_hub.cpp) owns the context from api_init to api_shutdown, which says
// goodbye and closes the socket. Threads: any thread; calls are serialised on the link. Failure:
// null when no hub program is named or none answers, or it does not know the user; nothing is
// logged (the caller sees the services absent).
#pragma once

namespace korvalin::steamworks {

class SteamHubContext;

constexpr double hub_link_timeout = 2.0;

// Null as above.
SteamHubContext* hub_connect_from_environment();

} // namespace korvalin::steamworks

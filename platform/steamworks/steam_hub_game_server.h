// The hub's game servers (steam_game_server_api.h) and server queries
// (steam_matchmaking_servers_api.h): the registry of the running game servers that server queries
// and server lists read, and the hooks tests use to make the services misbehave.
//
// Ownership: the registry answers copies. Threads and failure as steam_hub.h: every function takes
// the hub's lock; unknown contexts or ids answer empty values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

struct HubGameServerPlayer {
    uint64_t id = 0;
    std::string name;
    uint32_t score = 0;
};

// One running game server as the services list it.
struct HubGameServerListing {
    uint64_t steam_id = 0; // 0 before its first logon
    uint32_t app = 0;
    uint32_t ip = 0; // IPv4 in host order, 0 for any
    uint16_t steam_port = 0;
    uint16_t game_port = 0;
    uint16_t query_port = 0;
    uint16_t spectator_port = 0;
    int mode = 0;
    std::string version;
    std::string product;
    std::string game_description;
    std::string mod_dir;
    std::string name;
    std::string map;
    std::string tags;
    std::string game_data;
    bool dedicated = false;
    bool password = false;
    bool logged_on = false;
    bool secure = false;
    bool heartbeats = false;
    int max_players = 0;
    int bot_players = 0;
    std::map<std::string, std::string> key_values;
    // In the order they were first given.
    std::vector<HubGameServerPlayer> players;
};

// The app's running game servers (initialised and not shut down), in the order they started.
std::vector<HubGameServerListing> hub_game_servers(uint32_t app);
// The listing of the context's game server; false when it runs none.
bool hub_game_server_listing(SteamHubContext* context, HubGameServerListing& out);

// The context's next game_server_init fails.
void hub_set_game_server_init_failure(SteamHubContext* context, bool fail);
// The context's next `count` logons fail: each posts 102 with that result instead of 101 and 115.
void hub_set_game_server_logon_failures(SteamHubContext* context, int count, int32_t result);
// The policy answer of the context's logons says not secure even in mode 3.
void hub_set_game_server_insecure(SteamHubContext* context, bool insecure);
// The context's game server loses its connection: it posts 103 with that result and is logged
// off (its id, sessions and listing stay). Nothing when it is not logged on.
void hub_disconnect_game_server(SteamHubContext* context, int32_t result);
// How often the context's game server logged on (successfully or not) and logged off.
int hub_game_server_logon_count(SteamHubContext* context);
int hub_game_server_logoff_count(SteamHubContext* context);

// Server queries the context starts answer only after that many of its client runs (0: the next).
void hub_set_server_query_delay(SteamHubContext* context, int runs);
// Queries of the context not yet answered or cancelled.
size_t hub_pending_server_query_count(SteamHubContext* context);

struct HubFavoriteGame {
    uint32_t app = 0;
    uint32_t ip = 0;
    uint16_t connection_port = 0;
    uint16_t query_port = 0;
    uint32_t flags = 0;
    uint32_t last_played = 0;
};
// What the context's user added to its lists, in order.
std::vector<HubFavoriteGame> hub_favorite_games(SteamHubContext* context);

} // namespace korvalin::steamworks

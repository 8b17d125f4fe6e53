// The hub's game servers (steam_game_server_api.h) and server queries
// (steam_matchmaking_servers_api.h): the registry of the running game servers that server queries
// and server lists read, and the hooks tests use to make the services misbehave.
//
// Ownership: the registry answers copies. Threads and failure as steam_hub.h: every function takes
// the hub's lock; unknown contexts or ids answer empty values.
#pragma once

#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"

#include <cstdint>
#include <deque>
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

// The app's running game servers (initialised and not shut down), in the order of their
// processes' contexts. Servers run by linked processes are the hub program's: this reads them
// there.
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

using HubFavoriteGame = SteamFavoriteGame;
// What the context's user added to its lists, in order.
std::vector<HubFavoriteGame> hub_favorite_games(SteamHubContext* context);

// What a context keeps of its game server and its server queries (internal to the platform layer,
// under the hub's lock).
struct PendingServerQuery {
    ServerQuery handle = invalid_server_query;
    bool rules = false;
    uint32_t ip = 0;
    uint16_t query_port = 0;
    SteamPingResponse* ping = nullptr;
    SteamRulesResponse* rules_response = nullptr;
    // A players query (steam_hub_server_list.cpp) when set.
    SteamPlayersResponse* players_response = nullptr;
    std::vector<HubGameServerPlayer> player_list;
    int runs_left = 0;
    bool found = false;
    GameServerDetails details;
    std::vector<std::pair<std::string, std::string>> rule_list;
};

struct HubGameServerState {
    // The process runs a game server: this is its listing, and `server` the context that plays
    // its peer-to-peer side (null before its first logon gave it an id).
    bool running = false;
    HubGameServerListing listing;
    SteamHubContext* server = nullptr;
    // Set in a server's own context: the process whose game-server runs hear its callbacks.
    SteamHubContext* owner = nullptr;
    bool init_failure = false;
    int logon_failures = 0;
    int32_t logon_failure_result = 0;
    bool insecure = false;
    int logons = 0;
    int logoffs = 0;
    int query_delay_runs = 0;
    ServerQuery next_query = 1;
    std::deque<PendingServerQuery> queries;
    std::vector<HubFavoriteGame> favorites;
};

// Under the hub's lock: the running game server of the app at that address and query port (an
// address of 0 takes any), or null.
const HubGameServerListing* hub_find_game_server(uint32_t app, uint32_t ip, uint16_t query_port);
// Under the hub's lock: what a ping of that server answers, as the querying context sees it.
void hub_fill_server_details(const HubGameServerListing& listing, GameServerDetails& out);
// Queues a query to the server at ip and query port for the context's client runs: a ping, rules
// or players query by which one response is given (the others null). Its handle, or
// invalid_server_query without a response. Takes the hub's lock.
ServerQuery hub_start_server_query(SteamHubContext& context, uint32_t ip, uint16_t query_port,
                                   SteamPingResponse* ping, SteamRulesResponse* rules,
                                   SteamPlayersResponse* players);
// Under the hub's lock: answers the query from the registry as the context sees it.
void hub_resolve_server_query(const SteamHubContext& context, PendingServerQuery& query);
// Delivers the context's server-query answers that are due, each without the hub's lock.
void hub_answer_server_queries(SteamHubContext* context);

} // namespace korvalin::steamworks

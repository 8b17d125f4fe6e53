// Queries to one game server by address and query port: a ping answers the server's details
// (among them its id), a rules query its key/values one by one. The answers arrive through the
// caller's response object inside a later run_callbacks, never inside the call that starts the
// query; a cancelled query answers nothing.
//
// Ownership: the response object must outlive its query (until it answered or was cancelled).
// Threads: as steam_api.h. Failure: a query to an address and port where no game server of the
// app runs answers server_failed_to_respond (rules_failed_to_respond); a query that could not
// start returns invalid_server_query.
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

using ServerQuery = int32_t;
constexpr ServerQuery invalid_server_query = -1;

// Texts are NUL-terminated and cut to their arrays.
struct GameServerDetails {
    uint32_t ip = 0; // IPv4 in host order, as queried
    uint16_t query_port = 0;
    uint16_t connection_port = 0; // the game port
    int32_t ping_ms = 0;
    char name[64] = {};
    char map[32] = {};
    char game_description[64] = {};
    char game_dir[32] = {};
    char tags[128] = {};
    char version[32] = {};
    int32_t players = 0;
    int32_t max_players = 0;
    int32_t bot_players = 0;
    bool password = false;
    bool secure = false;
    bool dedicated = false;
    uint32_t app_id = 0;
    uint64_t steam_id = 0;
};

class SteamPingResponse {
public:
    virtual void server_responded(const GameServerDetails& details) = 0;
    virtual void server_failed_to_respond() = 0;

protected:
    ~SteamPingResponse() = default;
};

class SteamRulesResponse {
public:
    // Once per rule, in key order, then rules_refresh_complete.
    virtual void rules_responded(const char* rule, const char* value) = 0;
    virtual void rules_failed_to_respond() = 0;
    virtual void rules_refresh_complete() = 0;

protected:
    ~SteamRulesResponse() = default;
};

// Server lists: the running game servers of an app of one kind, each answered by its index in the
// list with server_responded (its details then read with server_details), then refresh_complete
// with server_list_responded or server_list_no_servers, inside later client runs. A filter is a
// key and a value; a list ignores keys it does not know.
using ServerListRequest = uint32_t;
constexpr ServerListRequest no_server_list = 0;
constexpr int server_list_responded = 0;
constexpr int server_list_no_servers = 2;
enum class ServerListKind { internet, lan, friends, favorites, history };

struct ServerListFilter {
    char key[256];
    char value[256];
};

class SteamServerListResponse {
public:
    virtual void server_responded(ServerListRequest request, int index) = 0;
    virtual void server_failed_to_respond(ServerListRequest request, int index) = 0;
    virtual void refresh_complete(ServerListRequest request, int response) = 0;

protected:
    ~SteamServerListResponse() = default;
};

class SteamPlayersResponse {
public:
    // Once per player, in the server's order, then players_refresh_complete.
    virtual void add_player_to_list(const char* name, int score, float seconds_played) = 0;
    virtual void players_failed_to_respond() = 0;
    virtual void players_refresh_complete() = 0;

protected:
    ~SteamPlayersResponse() = default;
};

class SteamMatchmakingServersApi {
public:
    virtual ServerQuery ping_server(uint32_t ip, uint16_t query_port,
                                    SteamPingResponse* response) = 0;
    virtual ServerQuery server_rules(uint32_t ip, uint16_t query_port,
                                     SteamRulesResponse* response) = 0;
    // Nothing for a query that answered already or is unknown.
    virtual void cancel_server_query(ServerQuery query) = 0;
    // The list's servers as they are now; no_server_list for a kind outside the five or without
    // a response. The response must outlive the request (until release_request).
    virtual ServerListRequest request_server_list(ServerListKind kind, uint32_t app,
                                                  const ServerListFilter* filters, uint32_t count,
                                                  SteamServerListResponse* response) = 0;
    virtual void release_request(ServerListRequest request) = 0;
    // False for an unknown request or index.
    virtual bool server_details(ServerListRequest request, int index, GameServerDetails& out) = 0;
    // The answers still owed are dropped; the request stays until released.
    virtual void cancel_query(ServerListRequest request) = 0;
    // The server at index answers again with what it lists now, then the completion.
    virtual void refresh_server(ServerListRequest request, int index) = 0;
    // The server's players, answered as the rules are; cancelled with cancel_server_query.
    virtual ServerQuery player_details(uint32_t ip, uint16_t query_port,
                                       SteamPlayersResponse* response) = 0;

protected:
    ~SteamMatchmakingServersApi() = default;
};

SteamMatchmakingServersApi* steam_matchmaking_servers();

} // namespace korvalin::steamworks

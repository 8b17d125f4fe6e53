// The game-server side of the platform services: a process starts a game server with its
// address, ports, authentication mode and version, logs it on anonymously and keeps its listing
// (name, map, counts, password flag, tags, game data, key/values, players) up to date. The
// server is a peer of its own: it has its own id (an anonymous game server, account type 4, given
// at logon) and its own peer-to-peer sessions (steam_game_server_networking), and hears its
// callbacks only in game_server_run_callbacks (flag 2 registrations).
//
// A running server is listed in the hub's registry of the app's servers, which server queries
// (steam_matchmaking_servers_api.h) and server lists read.
//
// Threads: as steam_api.h; everything here belongs to the thread that runs the game-server
// callbacks. Failure: game_server_init is false when the hub refuses it (another running server
// of the app holds the query port on that address, or a test made it fail); the accessors answer
// null until it succeeded and after game_server_shutdown. Logging on posts 101 then 115, or 102
// when the connection fails; 103 reports a lost connection.
#pragma once

#include "platform/steamworks/steam_api.h"

#include <cstdint>

namespace korvalin::steamworks {

// Modes of game_server_init.
constexpr int server_mode_no_authentication = 1;
constexpr int server_mode_authentication = 2;
constexpr int server_mode_authentication_and_secure = 3;

// Game-server callbacks: connected to the services (101), a logon that failed (102), a lost
// connection (103) and the policy answer that follows a logon (115, with the secure flag).
constexpr int32_t servers_connected_callback = 101;
constexpr int32_t server_connect_failure_callback = 102;
constexpr int32_t servers_disconnected_callback = 103;
constexpr int32_t policy_response_callback = 115;

// Result codes (besides result_ok and result_fail of steam_api.h) the hub reports.
constexpr int32_t result_no_connection = 3;
constexpr int32_t result_timeout = 16;

struct __attribute__((packed)) ServersConnected {
    uint8_t unused;
};

struct __attribute__((packed)) ServerConnectFailure {
    int32_t result;
    bool still_retrying;
};

struct __attribute__((packed)) ServersDisconnected {
    int32_t result;
};

struct __attribute__((packed)) PolicyResponse {
    uint8_t secure;
};

// The listing and the logon of this process's game server. Texts are copied.
class SteamGameServerApi {
public:
    virtual void set_product(const char* product) = 0;
    virtual void set_game_description(const char* description) = 0;
    virtual void set_mod_dir(const char* directory) = 0;
    virtual void set_dedicated_server(bool dedicated) = 0;
    virtual void set_spectator_port(uint16_t port) = 0;
    virtual void set_server_name(const char* name) = 0;
    virtual void set_map_name(const char* map) = 0;
    virtual void set_max_player_count(int count) = 0;
    virtual void set_bot_player_count(int count) = 0;
    virtual void set_password_protected(bool protected_) = 0;
    // Comma-separated texts for server lists to filter on.
    virtual void set_game_tags(const char* tags) = 0;
    virtual void set_game_data(const char* data) = 0;
    // The rules a rules query answers; an empty value still lists the key.
    virtual void set_key_value(const char* key, const char* value) = 0;
    virtual void clear_all_key_values() = 0;
    // A player of the listing by id, with name and score (added, or replaced); false when no game
    // server runs.
    virtual bool update_user_data(uint64_t user, const char* name, uint32_t score) = 0;
    virtual void enable_heartbeats(bool active) = 0;

    // Answered by game-server callbacks 101 and 115, or 102 when it fails; the answer always
    // comes, later when the process's events pile up.
    virtual void log_on_anonymous() = 0;
    virtual void log_off() = 0;
    // Connected to the services (after 101, until log_off or 103).
    virtual bool server_logged_on() = 0;
    // The policy's secure flag: true only for a server in mode 3 whose logon succeeded.
    virtual bool server_secure() = 0;
    // The server's id: 0 before its first logon.
    virtual uint64_t server_steam_id() = 0;

protected:
    ~SteamGameServerApi() = default;
};

// ip: IPv4 in host order, 0 for any; steam_port: the authentication port; the query port is what
// server queries address.
bool game_server_init(uint32_t ip, uint16_t steam_port, uint16_t game_port, uint16_t query_port,
                      int server_mode, const char* version);
// Logs the server off and ends its sessions and listing.
void game_server_shutdown();

SteamGameServerApi* steam_game_server();
// The server's own peer-to-peer sessions: packets are sent from, and read as, the server's id.
SteamNetworkingApi* steam_game_server_networking();
SteamUtilsApi* steam_game_server_utils();

} // namespace korvalin::steamworks

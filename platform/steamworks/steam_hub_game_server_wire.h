// The link's requests for a process's game server, matchmaking and server queries
// (steam_hub_wire.h's kinds game_server, matchmaking and server_query): the call byte that
// follows the kind, the fields each call carries, and the hub program's side that runs them on
// the process's context. Fields are read as untrusted, as every frame is (steam_hub_server.h).
//
//   game_server:  init u32 ip, u32 steam port, u32 game port, u32 query port, u32 mode, text
//                 version -> u8; the text setters a text; the number setters a u32; key_value two
//                 texts; user_data u64 id, text name, u32 score -> u8; status -> u8 logged on,
//                 u8 secure, u64 id; the rest no fields.
//   matchmaking:  as SteamMatchmakingApi's calls, ids u64, numbers u32, texts text; answers
//                 u64 handles and ids, texts, u32 counts; game_server -> u8 set, u32 ip, u32
//                 port, u64 id.
//   server_query: u8 ServerQueryKind, u32 ip, u32 query port -> u8 found, then a ping's details
//                 (write_server_details), or u32 count and the rules as text pairs, or u32 count
//                 and the players as text name and u32 score.
//
// Plain functions; the thread that serves the frames. Failure: false when the fields are
// malformed, and nothing is done.
#pragma once

#include "platform/steamworks/steam_hub_wire.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"

#include <cstdint>

namespace korvalin::steamworks {

class SteamHubContext;

enum class GameServerCall : uint8_t {
    init = 1,
    shutdown,
    product,
    game_description,
    mod_dir,
    server_name,
    map_name,
    game_tags,
    game_data,
    dedicated,
    spectator_port,
    max_players,
    bot_players,
    password,
    heartbeats,
    key_value,
    clear_key_values,
    user_data,
    log_on,
    log_off,
    status,
    end
};

enum class MatchmakingCall : uint8_t {
    create = 1,
    join,
    leave,
    set_data,
    data,
    set_member_data,
    member_data,
    owner,
    set_game_server,
    game_server,
    member_count,
    member_by_index,
    add_favorite,
    end
};

enum class ServerQueryKind : uint8_t { ping, rules, players };

void write_server_details(FrameWriter& out, const GameServerDetails& details);
// False (details partly filled) when the frame ends early.
bool read_server_details(FrameReader& in, GameServerDetails& details);

// Runs a game_server, matchmaking or server_query request on the context.
bool hub_serve_game_server_request(SteamHubContext& context, HubRequest kind, FrameReader& in,
                                   FrameWriter& out);

} // namespace korvalin::steamworks

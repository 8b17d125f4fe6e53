// The link's requests for lobby lists, server lists and the user's favourites (steam_hub_wire.h's
// kinds lobby_list and server_list): the call byte that follows the kind, the fields each call
// carries, and the hub program's side that runs them on the process's context. Fields are read
// as untrusted, as every frame is (steam_hub_server.h).
//
//   lobby_list:  text_filter text key, text value, u32 comparison; number_filter text key, u32
//                value, u32 comparison; near_filter text key, u32 value; slots and distance a
//                u32; request -> u64 call handle; lobby_by_index u32 -> u64 id; lobby_data u64
//                id -> u8. The list's answer (510) and the data's (505) come as events.
//   server_list: request u32 kind, u32 app, u32 count, count pairs of texts -> u32 count and
//                each server's details (write_server_details); favorite_count -> u32;
//                favorite u32 index -> u8 found, u32 app, ip, connection port, query port,
//                flags, last played; remove_favorite u32 app, ip, connection port, query port,
//                flags -> u8.
//
// A server list request carries at most max_wire_server_filters filters and answers at most
// max_wire_servers servers: what fits one frame. Plain functions; the thread that serves the
// frames. Failure: false when the fields are malformed, and nothing is done.
#pragma once

#include "platform/steamworks/steam_hub_wire.h"

#include <cstdint>

namespace korvalin::steamworks {

class SteamHubContext;

constexpr uint32_t max_wire_server_filters = 64;
constexpr uint32_t max_wire_servers = 100;

enum class LobbyListCall : uint8_t {
    text_filter = 1,
    number_filter,
    near_filter,
    slots,
    distance,
    request,
    lobby_by_index,
    lobby_data,
    end
};

enum class ServerListCall : uint8_t { request = 1, favorite_count, favorite, remove_favorite, end };

// Runs a lobby_list or server_list request on the context.
bool hub_serve_list_request(SteamHubContext& context, HubRequest kind, FrameReader& in,
                            FrameWriter& out);

} // namespace korvalin::steamworks

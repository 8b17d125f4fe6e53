#include "platform/steamworks/steam_hub_list_wire.h"

#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_game_server_wire.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korvalin::steamworks {

namespace {

bool serve_lobby_list(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    LobbyListCall call = LobbyListCall(in.u8());
    switch (call) {
    case LobbyListCall::text_filter: {
        std::string key = in.text(), value = in.text();
        uint32_t comparison = in.u32();
        if (in.failed())
            return false;
        context.add_request_lobby_list_string_filter(key.c_str(), value.c_str(), int(comparison));
        return true;
    }
    case LobbyListCall::number_filter: {
        std::string key = in.text();
        uint32_t value = in.u32(), comparison = in.u32();
        if (in.failed())
            return false;
        context.add_request_lobby_list_numerical_filter(key.c_str(), int(value), int(comparison));
        return true;
    }
    case LobbyListCall::near_filter: {
        std::string key = in.text();
        uint32_t value = in.u32();
        if (in.failed())
            return false;
        context.add_request_lobby_list_near_value_filter(key.c_str(), int(value));
        return true;
    }
    case LobbyListCall::slots:
    case LobbyListCall::distance: {
        uint32_t value = in.u32();
        if (in.failed())
            return false;
        if (call == LobbyListCall::slots)
            context.add_request_lobby_list_filter_slots_available(int(value));
        else
            context.add_request_lobby_list_distance_filter(int(value));
        return true;
    }
    case LobbyListCall::request:
        if (in.failed())
            return false;
        out.u64(context.request_lobby_list());
        return true;
    case LobbyListCall::lobby_by_index: {
        uint32_t index = in.u32();
        if (in.failed())
            return false;
        out.u64(context.lobby_by_index(int(index)));
        return true;
    }
    case LobbyListCall::lobby_data: {
        uint64_t lobby = in.u64();
        if (in.failed())
            return false;
        out.u8(context.request_lobby_data(lobby));
        return true;
    }
    default:
        return false;
    }
}

bool serve_server_list(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    ServerListCall call = ServerListCall(in.u8());
    switch (call) {
    case ServerListCall::request: {
        uint32_t kind = in.u32(), app = in.u32(), count = in.u32();
        if (in.failed() || kind > uint32_t(ServerListKind::history) ||
            count > max_wire_server_filters)
            return false;
        std::vector<ServerListFilter> filters(count);
        for (ServerListFilter& filter : filters) {
            std::snprintf(filter.key, sizeof filter.key, "%s", in.text().c_str());
            std::snprintf(filter.value, sizeof filter.value, "%s", in.text().c_str());
        }
        if (in.failed())
            return false;
        std::vector<GameServerDetails> servers =
            hub_find_listed_servers(context, ServerListKind(kind), app, filters.data(), count);
        if (servers.size() > max_wire_servers)
            servers.resize(max_wire_servers);
        out.u32(uint32_t(servers.size()));
        for (const GameServerDetails& details : servers)
            write_server_details(out, details);
        return true;
    }
    case ServerListCall::favorite_count:
        if (in.failed())
            return false;
        out.u32(uint32_t(context.favorite_game_count()));
        return true;
    case ServerListCall::favorite: {
        uint32_t index = in.u32();
        if (in.failed())
            return false;
        SteamFavoriteGame game;
        bool found = index <= uint32_t(INT32_MAX) && context.favorite_game(int(index), game);
        out.u8(found);
        for (uint32_t value : {game.app, game.ip, uint32_t(game.connection_port),
                               uint32_t(game.query_port), game.flags, game.last_played})
            out.u32(value);
        return true;
    }
    case ServerListCall::remove_favorite: {
        uint32_t app = in.u32(), ip = in.u32(), connection_port = in.u32();
        uint32_t query_port = in.u32(), flags = in.u32();
        if (in.failed())
            return false;
        out.u8(context.remove_favorite_game(app, ip, uint16_t(connection_port),
                                            uint16_t(query_port), flags));
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool hub_serve_list_request(SteamHubContext& context, HubRequest kind, FrameReader& in,
                            FrameWriter& out) {
    switch (kind) {
    case HubRequest::lobby_list:
        return serve_lobby_list(context, in, out);
    case HubRequest::server_list:
        return serve_server_list(context, in, out);
    default:
        return false;
    }
}

} // namespace korvalin::steamworks

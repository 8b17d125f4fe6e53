#include "platform/steamworks/steam_hub_server_list.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstring>

namespace korvalin::steamworks {

namespace {

const char* const kind_names[] = {"internet", "lan", "friends", "favorites", "history"};

bool has_tag(const std::string& tags, const std::string& tag) {
    size_t at = 0;
    while (at <= tags.size()) {
        size_t end = tags.find(',', at);
        if (end == std::string::npos)
            end = tags.size();
        if (tags.compare(at, end - at, tag) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The filters the hub understands; any other key passes every server.
bool passes(const HubGameServerListing& server, const ServerListFilter& filter) {
    std::string key = filter.key, value = filter.value;
    bool on = value != "0";
    if (key == "map")
        return server.map == value;
    if (key == "gamedir")
        return server.mod_dir == value;
    if (key == "dedicated")
        return !on || server.dedicated;
    if (key == "secure")
        return !on || server.secure;
    if (key == "notfull")
        return !on || int(server.players.size()) < server.max_players;
    if (key == "hasplayers")
        return !on || !server.players.empty();
    if (key == "noplayers")
        return !on || server.players.empty();
    if (key == "gametagsand") {
        size_t at = 0;
        while (at <= value.size()) {
            size_t end = value.find(',', at);
            if (end == std::string::npos)
                end = value.size();
            std::string tag = value.substr(at, end - at);
            if (!tag.empty() && !has_tag(server.tags, tag))
                return false;
            at = end + 1;
        }
        return true;
    }
    return true;
}

// Under the lock: whether the user's lists hold the server with that flag.
bool listed(const SteamHubContext& context, const HubGameServerListing& server, uint32_t flag) {
    for (const HubFavoriteGame& favorite : context.game_server.favorites) {
        if ((favorite.flags & flag) && (favorite.app == 0 || favorite.app == server.app) &&
            favorite.query_port == server.query_port &&
            (server.ip == 0 || favorite.ip == server.ip))
            return true;
    }
    return false;
}

HubServerList* find_list(SteamHubContext& context, ServerListRequest request) {
    for (HubServerList& list : context.server_lists.lists) {
        if (list.handle == request)
            return &list;
    }
    return nullptr;
}

} // namespace

ServerListRequest SteamHubContext::request_server_list(ServerListKind kind, uint32_t app_id,
                                                       const ServerListFilter* filters,
                                                       uint32_t count,
                                                       SteamServerListResponse* response) {
    if (!response || int(kind) < 0 || int(kind) > int(ServerListKind::history))
        return no_server_list;
    std::lock_guard<std::mutex> guard(hub_lock());
    std::string record = std::string(kind_names[int(kind)]) + " app " + std::to_string(app_id);
    for (uint32_t i = 0; i < count; ++i)
        record += std::string(i ? "," : " filters ") + filters[i].key + "=" + filters[i].value;
    server_lists.requests.push_back(record);
    HubServerList list;
    list.handle = server_lists.next_request++;
    list.response = response;
    for (SteamHubContext* context : hub_contexts()) {
        const HubGameServerState& state = context->game_server;
        const HubGameServerListing& server = state.listing;
        if (!state.running || server.app != app_id)
            continue;
        bool wanted = false;
        switch (kind) {
        case ServerListKind::internet:
            wanted = server.logged_on;
            break;
        case ServerListKind::lan:
            wanted = true; // every server of the hub runs on this machine
            break;
        case ServerListKind::friends:
            wanted = false; // the hub keeps no friends lists
            break;
        case ServerListKind::favorites:
            wanted = listed(*this, server, favorite_flag_favorite);
            break;
        case ServerListKind::history:
            wanted = listed(*this, server, favorite_flag_history);
            break;
        }
        for (uint32_t i = 0; wanted && kind != ServerListKind::lan && i < count; ++i)
            wanted = passes(server, filters[i]);
        if (!wanted)
            continue;
        GameServerDetails details;
        hub_fill_server_details(server, details);
        if (details.ip == 0)
            details.ip = 0x7F000001;
        details.ping_ms = int32_t(conditions.latency * 2000);
        list.unanswered.push_back(int(list.servers.size()));
        list.servers.push_back(details);
    }
    list.complete_pending = true;
    server_lists.lists.push_back(std::move(list));
    return server_lists.lists.back().handle;
}

void SteamHubContext::release_request(ServerListRequest request) {
    std::lock_guard<std::mutex> guard(hub_lock());
    std::erase_if(server_lists.lists,
                  [&](const HubServerList& list) { return list.handle == request; });
}

bool SteamHubContext::server_details(ServerListRequest request, int index,
                                     GameServerDetails& out) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubServerList* list = find_list(*this, request);
    if (!list || index < 0 || size_t(index) >= list->servers.size())
        return false;
    out = list->servers[size_t(index)];
    return true;
}

void SteamHubContext::cancel_query(ServerListRequest request) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (HubServerList* list = find_list(*this, request)) {
        list->unanswered.clear();
        list->complete_pending = false;
    }
}

void SteamHubContext::refresh_server(ServerListRequest request, int index) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubServerList* list = find_list(*this, request);
    if (!list || index < 0 || size_t(index) >= list->servers.size())
        return;
    // The server answers again with what it lists now.
    GameServerDetails& details = list->servers[size_t(index)];
    if (const HubGameServerListing* server =
            hub_find_game_server(details.app_id, details.ip, details.query_port)) {
        uint32_t ip = details.ip;
        hub_fill_server_details(*server, details);
        details.ip = ip;
    }
    list->unanswered.push_back(index);
    list->complete_pending = true;
}

void hub_answer_server_lists(SteamHubContext* context) {
    // One answer at a time, without the lock: a responder reads details and may release or
    // refresh as it is answered.
    for (;;) {
        SteamServerListResponse* response = nullptr;
        ServerListRequest handle = no_server_list;
        int index = -1;
        bool complete = false;
        {
            std::lock_guard<std::mutex> guard(hub_lock());
            if (!context->initialised)
                return;
            auto due = std::find_if(
                context->server_lists.lists.begin(), context->server_lists.lists.end(),
                [](const HubServerList& list) {
                    return !list.unanswered.empty() || list.complete_pending;
                });
            if (due == context->server_lists.lists.end())
                return;
            response = due->response;
            handle = due->handle;
            if (!due->unanswered.empty()) {
                index = due->unanswered.front();
                due->unanswered.pop_front();
            } else {
                due->complete_pending = false;
                complete = true;
                index = due->servers.empty() ? server_list_no_servers : server_list_responded;
            }
        }
        if (complete)
            response->refresh_complete(handle, index);
        else
            response->server_responded(handle, index);
    }
}

ServerQuery SteamHubContext::player_details(uint32_t ip, uint16_t query_port,
                                            SteamPlayersResponse* response) {
    if (!response)
        return invalid_server_query;
    std::lock_guard<std::mutex> guard(hub_lock());
    PendingServerQuery query;
    query.ip = ip;
    query.query_port = query_port;
    query.players_response = response;
    return hub_queue_server_query(*this, std::move(query));
}

int SteamHubContext::favorite_game_count() {
    std::lock_guard<std::mutex> guard(hub_lock());
    return int(game_server.favorites.size());
}

bool SteamHubContext::favorite_game(int index, SteamFavoriteGame& out) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (index < 0 || size_t(index) >= game_server.favorites.size())
        return false;
    out = game_server.favorites[size_t(index)];
    return true;
}

bool SteamHubContext::remove_favorite_game(uint32_t app_id, uint32_t ip, uint16_t connection_port,
                                           uint16_t query_port, uint32_t flags) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return std::erase_if(game_server.favorites, [&](const HubFavoriteGame& favorite) {
               return favorite.app == app_id && favorite.ip == ip &&
                      favorite.connection_port == connection_port &&
                      favorite.query_port == query_port && favorite.flags == flags;
           }) != 0;
}

std::vector<std::string> hub_server_list_requests(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->server_lists.requests;
}

} // namespace korvalin::steamworks

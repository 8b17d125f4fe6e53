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

// Immediate friends, the flag of the friends whose servers a friends list finds.
constexpr int immediate_friend = 4;

struct FriendPlaying {
    uint64_t id;
    bool playing;
    FriendGameInfo game;
};

// Read through the context's own calls, which take the hub's lock.
std::vector<FriendPlaying> friends_playing(SteamHubContext& context) {
    std::vector<FriendPlaying> friends;
    int count = context.friend_count(immediate_friend);
    for (int i = 0; i < count; ++i) {
        FriendPlaying one{context.friend_by_index(i, immediate_friend), false, {}};
        one.playing = context.friend_game_played(one.id, one.game);
        friends.push_back(one);
    }
    return friends;
}

// A friend plays on the server when the server counts it among its players, or when the game the
// friend plays is this app at the server's address and query port.
bool played_by_friend(const HubGameServerListing& server,
                      const std::vector<FriendPlaying>& friends) {
    for (const FriendPlaying& friend_ : friends) {
        for (const HubGameServerPlayer& player : server.players)
            if (player.id == friend_.id)
                return true;
        const FriendGameInfo& game = friend_.game;
        if (friend_.playing && uint32_t(game.game_id & 0xFFFFFF) == server.app &&
            game.query_port == server.query_port && (server.ip == 0 || game.game_ip == server.ip))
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

std::vector<GameServerDetails> hub_find_listed_servers(SteamHubContext& context,
                                                       ServerListKind kind, uint32_t app_id,
                                                       const ServerListFilter* filters,
                                                       uint32_t count) {
    std::vector<FriendPlaying> friends;
    if (kind == ServerListKind::friends)
        friends = friends_playing(context);
    std::lock_guard<std::mutex> guard(hub_lock());
    std::string record = std::string(kind_names[int(kind)]) + " app " + std::to_string(app_id);
    for (uint32_t i = 0; i < count; ++i)
        record += std::string(i ? "," : " filters ") + filters[i].key + "=" + filters[i].value;
    context.server_lists.requests.push_back(record);
    std::vector<GameServerDetails> found;
    for (SteamHubContext* server_context : hub_contexts()) {
        const HubGameServerState& state = server_context->game_server;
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
            wanted = played_by_friend(server, friends);
            break;
        case ServerListKind::favorites:
            wanted = listed(context, server, favorite_flag_favorite);
            break;
        case ServerListKind::history:
            wanted = listed(context, server, favorite_flag_history);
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
        details.ping_ms = int32_t(context.conditions.latency * 2000);
        found.push_back(details);
    }
    return found;
}

ServerListRequest hub_add_server_list(SteamHubContext& context, SteamServerListResponse* response,
                                      std::vector<GameServerDetails> servers) {
    HubServerList list;
    list.handle = context.server_lists.next_request++;
    list.response = response;
    for (size_t i = 0; i < servers.size(); ++i)
        list.unanswered.push_back(int(i));
    list.servers = std::move(servers);
    list.complete_pending = true;
    context.server_lists.lists.push_back(std::move(list));
    return context.server_lists.lists.back().handle;
}

ServerListRequest SteamHubContext::request_server_list(ServerListKind kind, uint32_t app_id,
                                                       const ServerListFilter* filters,
                                                       uint32_t count,
                                                       SteamServerListResponse* response) {
    if (!response || int(kind) < 0 || int(kind) > int(ServerListKind::history))
        return no_server_list;
    std::vector<GameServerDetails> servers =
        hub_find_listed_servers(*this, kind, app_id, filters, count);
    std::lock_guard<std::mutex> guard(hub_lock());
    return hub_add_server_list(*this, response, std::move(servers));
}

void SteamHubContext::release_request(ServerListRequest request) {
    std::lock_guard<std::mutex> guard(hub_lock());
    std::erase_if(server_lists.lists,
                  [&](const HubServerList& list) { return list.handle == request; });
}

bool SteamHubContext::server_details(ServerListRequest request, int index, GameServerDetails& out) {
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
    // The server answers again with what it lists now, asked as a ping would ask it.
    PendingServerQuery fresh;
    if (!server_details(request, index, fresh.details))
        return;
    fresh.ip = fresh.details.ip;
    fresh.query_port = fresh.details.query_port;
    resolve_server_query(fresh);
    std::lock_guard<std::mutex> guard(hub_lock());
    HubServerList* list = find_list(*this, request);
    if (!list || size_t(index) >= list->servers.size())
        return;
    if (fresh.found)
        list->servers[size_t(index)] = fresh.details;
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
            auto due =
                std::find_if(context->server_lists.lists.begin(), context->server_lists.lists.end(),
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
    return hub_start_server_query(*this, ip, query_port, nullptr, nullptr, response);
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

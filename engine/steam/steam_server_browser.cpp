/*
 * Lists game servers through Steam's matchmaking services and fetches rules and players for single
 * servers. refresh drops the old list and starts a new request with the browser as its callback
 * target; each answer then arrives in server_responded, which adds or updates one record. Rules
 * and players are fetched on demand into request objects keyed by the server's Steam id, which the
 * services fill through callbacks. Those objects and the list request are known to the services by
 * pointer, so they are cancelled or released before they go.
 */
#include "steam/steam_server_browser.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "platform/steamworks/steam_api.h"

#include <cstdlib>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace korvalin {

namespace {

constexpr const char* tag = "SteamServerBrowser";

template <class Request> void forget(HashMap<u64, Request*, PeerIdHash>& requests,
                                     Allocator& allocator) {
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    for (u32 i = 0; i < requests.num_entries(); ++i) {
        auto& entry = requests.entry(i);
        // A slot can hold null when its request object could not be made.
        if (entry.next == hash_free_entry || !entry.value)
            continue;
        // Cancelled before the delete, since the services would otherwise call back into a freed
        // object. A finished fetch has nothing left to cancel.
        if (entry.value->fetching && servers)
            servers->cancel_server_query(entry.value->query);
        delete_object(allocator, entry.value);
        entry.value = nullptr;
    }
    requests.clear();
}

// Gives null both for an id never asked for and for a slot left empty.
template <class Request> Request* find(const HashMap<u64, Request*, PeerIdHash>& requests,
                                       u64 id) {
    Request* const* found = requests.get(id);
    return found ? *found : nullptr;
}

} // namespace

void ServerRulesRequest::rules_responded(const char* rule, const char* value) {
    if (!rule || !value)
        return;
    // Finds the first key not below the new one, which keeps the rules sorted by strcmp. With "a"
    // and "c" stored, "b" stops at 1 and is inserted there; a second "b" stops at the same place
    // and only replaces the value.
    u32 at = 0;
    while (at < rules.size() && std::strcmp(rules[at].key.c_str(), rule) < 0)
        ++at;
    if (at == rules.size() || std::strcmp(rules[at].key.c_str(), rule) != 0) {
        ServerRule* inserted = rules.insert(rules.begin() + at);
        if (!inserted)
            return;
        inserted->key = rule;
    }
    rules[at].value = value;
}

// Rules that arrived before the failure are kept, so check succeeded before relying on the set.
void ServerRulesRequest::rules_failed_to_respond() {
    fetching = false;
    succeeded = false;
}

void ServerRulesRequest::rules_refresh_complete() {
    fetching = false;
    succeeded = true;
}

// Null means the server has no such rule, which differs from a rule with an empty value. The
// pointer leads into the stored rule and should not be kept across another fetch.
const char* ServerRulesRequest::value(const char* key) const {
    for (const ServerRule& rule : rules) {
        if (std::strcmp(rule.key.c_str(), key) == 0)
            return rule.value.c_str();
    }
    return nullptr;
}

void ServerPlayersRequest::add_player_to_list(const char* name, int score, float time_played) {
    players.resize(players.size() + 1);
    ServerPlayer& player = players.back();
    player.name = name ? name : "";
    player.score = score;
    player.time_played = time_played;
}

// Players received so far are dropped, so a failed fetch never shows a partial list.
void ServerPlayersRequest::players_failed_to_respond() {
    players.resize(0);
    fetching = false;
    succeeded = false;
}

void ServerPlayersRequest::players_refresh_complete() {
    fetching = false;
    succeeded = true;
}

SteamServerBrowser::SteamServerBrowser()
    : allocator_("steam_server_browser", default_allocator()), records_(allocator_),
      favorites_(allocator_), rules_(allocator_), players_(allocator_) {}

SteamServerBrowser::~SteamServerBrowser() {
    // The maps hold raw pointers, so the requests must be deleted by hand while the allocator
    // still exists.
    clear_requests();
    if (request_ != steamworks::no_server_list) {
        if (steamworks::SteamMatchmakingServersApi* servers =
                steamworks::steam_matchmaking_servers())
            servers->release_request(request_);
    }
}

void SteamServerBrowser::clear_requests() {
    forget(rules_, allocator_);
    forget(players_, allocator_);
}

void SteamServerBrowser::read_favorites() {
    // Emptied before the services are looked up, so without them there are no favorites rather
    // than old ones.
    favorites_.resize(0);
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    if (!matchmaking || !utils)
        return;
    u32 app = utils->app_id();
    for (int i = 0; i < matchmaking->favorite_game_count(); ++i) {
        steamworks::SteamFavoriteGame favorite;
        if (!matchmaking->favorite_game(i, favorite))
            continue;
        // The favorite bit is tested because entries can be listed for other reasons. An entry
        // with app 0 counts as belonging to this game.
        if ((favorite.flags & steamworks::favorite_flag_favorite) &&
            (favorite.app == 0 || favorite.app == app))
            favorites_.push_back({favorite.ip, favorite.query_port});
    }
}

void SteamServerBrowser::refresh(i32 kind) {
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    // The old list goes first: the list_index values in the records are positions in it and mean
    // nothing for the next one.
    if (request_ != steamworks::no_server_list && servers)
        servers->release_request(request_);
    // Read before the request starts, because server_responded marks favorites from this copy.
    read_favorites();
    records_.resize(0);
    clear_requests();
    request_ = steamworks::no_server_list;
    refreshing_ = true;
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    // The range is checked before kind is cast to the services' enum. The records are already
    // empty by now, so an unknown kind leaves an empty list.
    if (!servers || !utils || kind < internet || kind > history)
        return;
    // The local network's list takes no filters.
    u32 count = kind == lan ? 0 : filter_count_;
    request_ = servers->request_server_list(steamworks::ServerListKind(kind), utils->app_id(),
                                            filters_, count, this);
}

// Only the query stops. The request and the records stay, so the servers found so far can still be
// shown and refreshed one by one.
void SteamServerBrowser::abort_refresh() {
    if (request_ != steamworks::no_server_list) {
        if (steamworks::SteamMatchmakingServersApi* servers =
                steamworks::steam_matchmaking_servers())
            servers->cancel_query(request_);
    }
    refreshing_ = false;
}

// index counts records and must be below their number; the services want their own position, and
// the two differ once an answer is rejected. If servers 0 and 2 are accepted and 1 belongs to
// another app, record 1 has list_index 2.
void SteamServerBrowser::refresh_server(u32 index) {
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    if (servers && request_ != steamworks::no_server_list)
        servers->refresh_server(request_, records_[index].list_index);
    refreshing_ = true;
}

void SteamServerBrowser::add_filter(const char* key, const char* value) {
    // Filters beyond the maximum are dropped without a log message.
    if (filter_count_ == max_filters)
        return;
    steamworks::ServerListFilter& filter = filters_[filter_count_++];
    string_copy_bounded(filter.key, key, sizeof filter.key);
    string_copy_bounded(filter.value, value, sizeof filter.value);
}

void SteamServerBrowser::server_responded(steamworks::ServerListRequest request, int index) {
    log_info(tag, "Server %u responded", u32(index));
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    steamworks::GameServerDetails details;
    if (!servers || !servers->server_details(request, index, details)) {
        log_info(tag, "  No server details");
        return;
    }
    if (!utils || details.app_id != utils->app_id()) {
        log_info(tag, "  Wrong AppID %u on server that responded", details.app_id);
        return;
    }
    // The Steam id identifies a server, so a repeated answer, as after refresh_server, updates its
    // record in place and indices held by callers stay valid.
    ServerRecord* record = nullptr;
    for (ServerRecord& listed : records_) {
        if (listed.steam_id == details.steam_id)
            record = &listed;
    }
    if (!record) {
        u32 count = records_.size();
        records_.push_back(ServerRecord{});
        // An unchanged size means the array could not grow; back() would then be another server's
        // record, or nothing.
        if (records_.size() == count)
            return;
        record = &records_.back();
    }
    *record = ServerRecord{};
    // The record was just reset to its defaults, so nothing from an earlier answer survives in a
    // field not set below.
    record->address = details.ip;
    record->connection_port = details.connection_port;
    record->query_port = details.query_port;
    record->ping = details.ping_ms;
    string_copy_bounded(record->map, details.map, sizeof record->map);
    string_copy_bounded(record->game_description, details.game_description,
                        sizeof record->game_description);
    record->players = details.players;
    record->max_players = details.max_players;
    record->bots = details.bot_players;
    record->password = details.password;
    record->secure = details.secure;
    // Reads the leading digits only: "12.3" gives 12, and text without a leading number gives 0.
    record->server_version = i32(std::strtol(details.version, nullptr, 10));
    // The top byte is printed first, so 0x0A000001 starts with 10. This must come before the name,
    // which falls back to this text when the server reports none.
    std::snprintf(record->address_text, sizeof record->address_text, "%u.%u.%u.%u:%i",
                  details.ip >> 24, (details.ip >> 16) & 0xFF, (details.ip >> 8) & 0xFF,
                  details.ip & 0xFF, i32(details.connection_port));
    string_copy_bounded(record->server_name,
                        details.name[0] ? details.name : record->address_text,
                        sizeof record->server_name);
    // Put together in a larger local buffer and then cut to the size of the field.
    char text[sizeof record->server_string + 64];
    std::snprintf(text, sizeof text, "%s (%i/%i) at %s ping(%d)", record->server_name,
                  details.players, details.max_players, record->address_text, details.ping_ms);
    string_copy_bounded(record->server_string, text, sizeof record->server_string);
    string_copy_bounded(record->tags, details.tags, sizeof record->tags);
    record->steam_id = details.steam_id;
    record->list_index = index;
    // Matched by address and query port; the connection port plays no part. add_favorite and
    // remove_favorite do not touch this copy, so marks change only after the next refresh.
    for (const FavoriteServer& favorite : favorites_) {
        if (favorite.address == details.ip && favorite.query_port == details.query_port)
            record->favorite = 1;
    }
    log_info(tag, "  Server %s (%" PRIx64 ") responded", record->server_name, record->steam_id);
}

void SteamServerBrowser::request_data(u32 index) {
    const ServerRecord& record = records_[index];
    // Keyed by Steam id and not by index, so a record's position does not matter to its request.
    ServerRulesRequest** slot = rules_.get_or_insert(record.steam_id);
    if (!slot)
        return;
    // The object lives on its own and the map holds just a pointer, so the address given to the
    // services stays good when the map grows. A repeated request reuses it.
    if (!*slot)
        *slot = make_object<ServerRulesRequest>(allocator_, allocator_);
    ServerRulesRequest* request = *slot;
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    // While a fetch runs, a second call does nothing, so each object has one query at a time and
    // query always names the one to cancel.
    if (!request || request->fetching || !servers)
        return;
    request->query = servers->server_rules(record.address, record.query_port, request);
    request->fetching = true;
    // True from the start, so it means "not failed yet"; the result is final only once fetching is
    // false.
    request->succeeded = true;
}

// Null until request_data has been called for this server since the last refresh.
const ServerRulesRequest* SteamServerBrowser::rules(u32 index) const {
    return find(rules_, records_[index].steam_id);
}

void SteamServerBrowser::request_players(u32 index) {
    const ServerRecord& record = records_[index];
    ServerPlayersRequest** slot = players_.get_or_insert(record.steam_id);
    if (!slot)
        return;
    if (!*slot)
        *slot = make_object<ServerPlayersRequest>(allocator_, allocator_);
    ServerPlayersRequest* request = *slot;
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    if (!request || request->fetching || !servers)
        return;
    // Players have no key to match on, so a new fetch would append to the old list. Rules need no
    // such step, since they are replaced by key.
    request->players.resize(0);
    request->query = servers->player_details(record.address, record.query_port, request);
    request->fetching = true;
    request->succeeded = true;
}

const ServerPlayersRequest* SteamServerBrowser::players(u32 index) const {
    return find(players_, records_[index].steam_id);
}

void SteamServerBrowser::add_favorite(u32 address, u16 connection_port, u16 query_port) {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    // The last argument is the current time in seconds since the epoch, as the entry's last-played
    // time.
    if (matchmaking && utils)
        matchmaking->add_favorite_game(utils->app_id(), address, connection_port, query_port,
                                       steamworks::favorite_flag_favorite,
                                       u32(std::time(nullptr)));
}

void SteamServerBrowser::remove_favorite(u32 address, u16 query_port) {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    if (!matchmaking || !utils)
        return;
    u32 app = utils->app_id();
    // Backwards: a removal shifts the ones after it.
    for (int i = matchmaking->favorite_game_count() - 1; i >= 0; --i) {
        steamworks::SteamFavoriteGame favorite;
        // Removed with the entry's own app and connection port, since it may be stored under app 0
        // and the caller gives no connection port. The loop goes on after a match, so duplicates
        // go too.
        if (matchmaking->favorite_game(i, favorite) &&
            (favorite.flags & steamworks::favorite_flag_favorite) &&
            (favorite.app == 0 || favorite.app == app) && favorite.ip == address &&
            favorite.query_port == query_port)
            matchmaking->remove_favorite_game(favorite.app, favorite.ip, favorite.connection_port,
                                              favorite.query_port,
                                              steamworks::favorite_flag_favorite);
    }
}

} // namespace korvalin

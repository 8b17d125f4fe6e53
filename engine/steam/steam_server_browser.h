// SteamServerBrowser: the game servers of the running application from one list (the internet
// master list, the local network, friends' servers, the user's favourites or history), one record
// per server for the script, each server's rules (key/value data) and players on request, and the
// user's favourites. Records accumulate while a list request runs and live until the next
// refresh; rules and players requests live until the next refresh or the browser's end. Up to 16
// key/value filters are passed with every list request but the local network's.
//
// Texts from servers are bounded copies: map 31 bytes, description 255, name 63, tags 127, and
// the "name (players/max) at address ping(ms)" text 127, never cut inside a character. A server
// with no name shows its address text "a.b.c.d:port" (connection port). The favourite flag shows
// the favourites read at the last refresh.
//
// Ownership: embedded in the Steam client or game server that owns it; its records and requests
// come from its own "steam_server_browser" allocator. Threads: main thread; the answers run inside
// the client callback runs. Failure: without the server-query interface a refresh lists nothing
// and stays refreshing until abort_refresh; servers of another app and servers without details
// are skipped (logged under "SteamServerBrowser"); a failed rules query keeps the rules held
// before, a failed players query leaves none.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "network/peer_id.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"

namespace korvalin {

struct ServerRecord {
    u32 address = 0; // a << 24 | b << 16 | c << 8 | d
    u16 connection_port = 0;
    u16 query_port = 0;
    i32 ping = 0;
    char map[32] = {};
    char game_description[256] = {};
    i32 players = 0;
    i32 max_players = 0;
    i32 bots = 0;
    u8 password = 0;
    u8 secure = 0;
    u8 favorite = 0;
    i32 server_version = 0;
    char server_name[64] = {};
    char server_string[128] = {};
    char tags[128] = {};
    u64 steam_id = 0;
    i32 list_index = 0;
    // "a.b.c.d:port" of address and connection port.
    char address_text[32] = {};
};

struct FavoriteServer {
    u32 address = 0;
    u16 query_port = 0;
};

struct ServerRule {
    explicit ServerRule(Allocator& allocator) : key(allocator), value(allocator) {}
    String key;
    String value;
};

struct ServerPlayer {
    explicit ServerPlayer(Allocator& allocator) : name(allocator) {}
    String name;
    i32 score = 0;
    f32 time_played = 0;
};

class ServerRulesRequest final : public steamworks::SteamRulesResponse {
public:
    explicit ServerRulesRequest(Allocator& allocator) : rules(allocator) {}
    void rules_responded(const char* rule, const char* value) override;
    void rules_failed_to_respond() override;
    void rules_refresh_complete() override;
    // The value of key, null when there is none.
    const char* value(const char* key) const;

    bool fetching = false;
    bool succeeded = true;
    steamworks::ServerQuery query = steamworks::invalid_server_query;
    // Sorted by key.
    Array<ServerRule> rules;
};

class ServerPlayersRequest final : public steamworks::SteamPlayersResponse {
public:
    explicit ServerPlayersRequest(Allocator& allocator) : players(allocator) {}
    void add_player_to_list(const char* name, int score, float time_played) override;
    void players_failed_to_respond() override;
    void players_refresh_complete() override;

    bool fetching = false;
    bool succeeded = true;
    steamworks::ServerQuery query = steamworks::invalid_server_query;
    // In the order reported.
    Array<ServerPlayer> players;
};

class SteamServerBrowser : public steamworks::SteamServerListResponse {
public:
    // The lists, as scripts name them.
    enum Kind : i32 { internet = 0, lan = 1, friends = 2, favorites = 3, history = 4 };
    static constexpr u32 max_filters = 16;

    SteamServerBrowser();
    virtual ~SteamServerBrowser();
    SteamServerBrowser(const SteamServerBrowser&) = delete;
    SteamServerBrowser& operator=(const SteamServerBrowser&) = delete;

    void server_responded(steamworks::ServerListRequest request, int index) override;
    void server_failed_to_respond(steamworks::ServerListRequest, int) override {}
    void refresh_complete(steamworks::ServerListRequest, int) override { refreshing_ = false; }

    // A kind outside the five empties the records and sets refreshing without asking anything.
    void refresh(i32 kind);
    bool is_refreshing() const { return refreshing_; }
    void abort_refresh();
    // index below num_servers, for this and every function below that takes one.
    void refresh_server(u32 index);
    u32 num_servers() const { return records_.size(); }
    const ServerRecord& server(u32 index) const { return records_[index]; }

    void clear_filters() { filter_count_ = 0; }
    void add_filter(const char* key, const char* value);

    void request_data(u32 index);
    // Null when no rules were asked for.
    const ServerRulesRequest* rules(u32 index) const;
    void request_players(u32 index);
    const ServerPlayersRequest* players(u32 index) const;

    // address in host order.
    void add_favorite(u32 address, u16 connection_port, u16 query_port);
    // Every favourite of this app (or app 0) at that address and query port, whatever its
    // connection port.
    void remove_favorite(u32 address, u16 query_port);

private:
    void read_favorites();
    void clear_requests();

    ProxyAllocator allocator_;
    Array<ServerRecord> records_;
    Array<FavoriteServer> favorites_;
    HashMap<u64, ServerRulesRequest*, PeerIdHash> rules_;
    HashMap<u64, ServerPlayersRequest*, PeerIdHash> players_;
    bool refreshing_ = false;
    steamworks::ServerListRequest request_ = steamworks::no_server_list;
    steamworks::ServerListFilter filters_[max_filters];
    u32 filter_count_ = 0;
};

} // namespace korvalin

#include "platform/steamworks/steam_hub_link.h"

#include "platform/net/sockets.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_friends_wire.h"
#include "platform/steamworks/steam_hub_game_server_wire.h"
#include "platform/steamworks/steam_hub_leaderboards_wire.h"
#include "platform/steamworks/steam_hub_list_wire.h"
#include "platform/steamworks/steam_hub_remote_storage_wire.h"
#include "platform/steamworks/steam_hub_stats_wire.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>

namespace korvalin::steamworks {

namespace {

using Clock = std::chrono::steady_clock;

// Each attempt waits this long for its reply before the request goes again.
constexpr auto attempt_wait = std::chrono::milliseconds(250);

bool parse_hub_address(const char* text, net::Ipv4Endpoint& out) {
    unsigned a, b, c, d, port;
    char end;
    if (std::sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &end) == 5) {
        if (a != 127 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535)
            return false;
        out = {a << 24 | b << 16 | c << 8 | d, uint16_t(port)};
        return true;
    }
    if (std::sscanf(text, "%u%c", &port, &end) == 1 && port != 0 && port <= 65535) {
        out = {0x7F000001, uint16_t(port)};
        return true;
    }
    return false;
}

// A text of a fixed array, which need not end in a NUL.
template <size_t N> void bounded_text(FrameWriter& frame, const char (&text)[N]) {
    frame.text(std::string(text, strnlen(text, N)).c_str());
}

class LinkedContext final : public SteamHubContext, public HubCaller {
public:
    LinkedContext(net::SocketHandle socket, net::Ipv4Endpoint hub)
        : SteamHubContext(0, 0), socket_(socket), hub_(hub) {}
    ~LinkedContext() override {
        if (!lost_) {
            std::vector<uint8_t> reply;
            call(request(HubRequest::goodbye), reply);
        }
        net::close_socket(socket_);
    }

    bool hello(const char* user_text) {
        FrameWriter frame = request(HubRequest::hello);
        frame.text(user_text);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        if (!in.u8())
            return false;
        user_id = in.u64();
        app = in.u32();
        in.text(); // the persona name, asked for by id when needed
        language_ = in.text();
        country_ = in.text();
        data_folder_ = in.text();
        low_violence_ = in.u8() != 0;
        return !in.failed();
    }

    bool linked() const override { return true; }
    SteamRemoteStorageApi* remote_storage_api() override { return &linked_storage_; }
    SteamLeaderboardsApi* leaderboards_api() override { return &linked_leaderboards_; }
    SteamFriendsExApi* friends_ex() override { return &friends_; }
    SteamUserStatsApi* user_stats() override { return &stats_; }
    bool image_size(int handle, uint32_t& width, uint32_t& height) override {
        return friends_.image_size(handle, width, height);
    }
    bool image_rgba(int handle, uint8_t* out, uint32_t size) override {
        return friends_.image_rgba(handle, out, size);
    }

    bool logged_on() override {
        std::vector<uint8_t> reply;
        return call(request(HubRequest::logged_on), reply).u8() != 0;
    }
    const char* user_data_folder() override { return data_folder_.c_str(); }
    const char* persona_name(uint64_t id) override {
        FrameWriter frame = request(HubRequest::persona_name);
        frame.u64(id);
        std::vector<uint8_t> reply;
        std::string name = call(frame, reply).text();
        std::lock_guard<std::mutex> guard(link_lock_);
        // Kept for good: the caller holds the text as the services' own.
        return names_.insert_or_assign(id, name).first->second.c_str();
    }
    const char* current_game_language() override { return language_.c_str(); }
    bool is_low_violence() override { return low_violence_; }
    const char* ip_country() override { return country_.c_str(); }

    uint32_t get_auth_session_ticket(void* out, uint32_t capacity, uint32_t& length) override {
        length = 0;
        FrameWriter frame = request(HubRequest::ticket);
        frame.u32(capacity);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t handle = in.u32();
        uint32_t size;
        const uint8_t* ticket = in.blob(size);
        if (in.failed() || handle == 0 || size > capacity)
            return 0;
        std::memcpy(out, ticket, size);
        length = size;
        return handle;
    }
    int begin_auth_session(const void* ticket, uint32_t size, uint64_t id) override {
        if (size > hub_max_payload)
            return begin_auth_invalid_ticket;
        FrameWriter frame = request(HubRequest::begin_auth);
        frame.blob(ticket, size);
        frame.u64(id);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t result = in.u32();
        return in.failed() ? begin_auth_invalid_ticket : int(result);
    }
    void end_auth_session(uint64_t id) override {
        FrameWriter frame = request(HubRequest::end_auth);
        frame.u64(id);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void cancel_auth_ticket(uint32_t handle) override {
        FrameWriter frame = request(HubRequest::cancel_ticket);
        frame.u32(handle);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }

    bool send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size, int send_type,
                         int channel) override {
        return send_p2p(false, remote, bytes, size, send_type, channel);
    }
    bool is_p2p_packet_available(uint32_t& size, int channel) override {
        return p2p_available(false, size, channel);
    }
    bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                         int channel) override {
        return read_p2p(false, out, capacity, size, remote, channel);
    }
    bool accept_p2p_session(uint64_t remote) override {
        return peer_call(false, HubRequest::accept_p2p, remote);
    }
    bool close_p2p_session(uint64_t remote) override {
        return peer_call(false, HubRequest::close_p2p, remote);
    }
    bool p2p_session_state(uint64_t remote, P2PSessionState& out) override {
        return p2p_state(false, remote, out);
    }

    // The peer-to-peer calls, as this process's user or as its game server.
    bool send_p2p(bool server, uint64_t remote, const void* bytes, uint32_t size, int send_type,
                  int channel) {
        if (size > hub_max_payload || (!bytes && size != 0) || send_type < 0 || send_type > 255 ||
            channel < 0 || channel > 255)
            return false;
        FrameWriter frame = p2p_request(server, HubRequest::send_p2p);
        frame.u64(remote);
        frame.u8(uint8_t(send_type));
        frame.u8(uint8_t(channel));
        frame.blob(bytes, size);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }
    bool p2p_available(bool server, uint32_t& size, int channel) {
        if (channel < 0 || channel > 255)
            return false;
        FrameWriter frame = p2p_request(server, HubRequest::p2p_available);
        frame.u8(uint8_t(channel));
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool available = in.u8() != 0;
        uint32_t whole = in.u32();
        if (!available || in.failed())
            return false;
        size = whole;
        return true;
    }
    bool read_p2p(bool server, void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                  int channel) {
        if (channel < 0 || channel > 255)
            return false;
        FrameWriter frame = p2p_request(server, HubRequest::read_p2p);
        frame.u32(std::min(capacity, hub_max_payload));
        frame.u8(uint8_t(channel));
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool read = in.u8() != 0;
        uint32_t whole = in.u32();
        uint64_t from = in.u64();
        uint32_t copied;
        const uint8_t* bytes = in.blob(copied);
        if (!read || in.failed() || copied > capacity || copied > whole)
            return false;
        if (copied > 0)
            std::memcpy(out, bytes, copied);
        size = whole;
        remote = from;
        return true;
    }
    bool p2p_state(bool server, uint64_t remote, P2PSessionState& out) {
        FrameWriter frame = p2p_request(server, HubRequest::p2p_state);
        frame.u64(remote);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool known = in.u8() != 0;
        P2PSessionState state;
        state.connection_active = in.u8() != 0;
        state.connecting = in.u8() != 0;
        state.session_error = in.u8();
        state.packets_queued = in.u32();
        state.remote_ip = in.u32();
        state.remote_port = uint16_t(in.u32());
        if (!known || in.failed())
            return false;
        out = state;
        return true;
    }

    void fetch_events(bool game_server) override {
        FrameWriter frame = request(HubRequest::take_events);
        frame.u8(game_server ? 1 : 0);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t count = in.u32();
        std::vector<QueuedEvent> events;
        for (uint32_t i = 0; i < count && !in.failed(); ++i) {
            QueuedEvent event;
            event.id = int32_t(in.u32());
            uint8_t flags = in.u8();
            event.game_server = flags & hub_event_game_server;
            event.completion = flags & hub_event_completion;
            event.io_failure = flags & hub_event_io_failure;
            event.handle = in.u64();
            uint32_t size;
            const uint8_t* param = in.blob(size);
            event.param.assign(param, param + size);
            if (!in.failed())
                events.push_back(std::move(event));
        }
        hub_queue_events(this, std::move(events));
    }

    // The process's game server runs at the hub program; only whether it runs is kept here.
    bool start_game_server(uint32_t ip, uint16_t steam_port, uint16_t game_port,
                           uint16_t query_port, int mode, const char* version) override {
        FrameWriter frame = game_server_request(GameServerCall::init);
        frame.u32(ip);
        frame.u32(steam_port);
        frame.u32(game_port);
        frame.u32(query_port);
        frame.u32(uint32_t(mode));
        frame.text(version);
        std::vector<uint8_t> reply;
        bool started = call(frame, reply).u8() != 0;
        std::lock_guard<std::mutex> guard(hub_lock());
        game_server.running = started;
        return started;
    }
    void stop_game_server() override {
        game_server_call(GameServerCall::shutdown);
        std::lock_guard<std::mutex> guard(hub_lock());
        game_server.running = false;
    }
    SteamNetworkingApi* game_server_networking() override { return &server_networking_; }
    SteamUtilsApi* game_server_utils() override { return this; }
    void set_product(const char* text) override { game_server_text(GameServerCall::product, text); }
    void set_game_description(const char* text) override {
        game_server_text(GameServerCall::game_description, text);
    }
    void set_mod_dir(const char* text) override { game_server_text(GameServerCall::mod_dir, text); }
    void set_server_name(const char* text) override {
        game_server_text(GameServerCall::server_name, text);
    }
    void set_map_name(const char* text) override {
        game_server_text(GameServerCall::map_name, text);
    }
    void set_game_tags(const char* text) override {
        game_server_text(GameServerCall::game_tags, text);
    }
    void set_game_data(const char* text) override {
        game_server_text(GameServerCall::game_data, text);
    }
    void set_dedicated_server(bool value) override {
        game_server_number(GameServerCall::dedicated, value);
    }
    void set_spectator_port(uint16_t value) override {
        game_server_number(GameServerCall::spectator_port, value);
    }
    void set_max_player_count(int value) override {
        game_server_number(GameServerCall::max_players, uint32_t(value));
    }
    void set_bot_player_count(int value) override {
        game_server_number(GameServerCall::bot_players, uint32_t(value));
    }
    void set_password_protected(bool value) override {
        game_server_number(GameServerCall::password, value);
    }
    void enable_heartbeats(bool value) override {
        game_server_number(GameServerCall::heartbeats, value);
    }
    void set_key_value(const char* key, const char* value) override {
        FrameWriter frame = game_server_request(GameServerCall::key_value);
        frame.text(key);
        frame.text(value);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void clear_all_key_values() override { game_server_call(GameServerCall::clear_key_values); }
    bool update_user_data(uint64_t user, const char* name, uint32_t score) override {
        FrameWriter frame = game_server_request(GameServerCall::user_data);
        frame.u64(user);
        frame.text(name);
        frame.u32(score);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }
    void log_on_anonymous() override { game_server_call(GameServerCall::log_on); }
    void log_off() override { game_server_call(GameServerCall::log_off); }
    bool server_logged_on() override { return game_server_status().logged_on; }
    bool server_secure() override { return game_server_status().secure; }
    uint64_t server_steam_id() override { return game_server_status().id; }

    // Lobbies live at the hub program; their texts are kept here for the caller to read.
    uint64_t create_lobby(int type, int max_members) override {
        FrameWriter frame = matchmaking_request(MatchmakingCall::create);
        frame.u32(uint32_t(type));
        frame.u32(uint32_t(max_members));
        std::vector<uint8_t> reply;
        return call(frame, reply).u64();
    }
    uint64_t join_lobby(uint64_t lobby) override {
        FrameWriter frame = lobby_request(MatchmakingCall::join, lobby);
        std::vector<uint8_t> reply;
        return call(frame, reply).u64();
    }
    void leave_lobby(uint64_t lobby) override {
        FrameWriter frame = lobby_request(MatchmakingCall::leave, lobby);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    bool set_lobby_data(uint64_t lobby, const char* key, const char* value) override {
        FrameWriter frame = lobby_request(MatchmakingCall::set_data, lobby);
        frame.text(key);
        frame.text(value);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }
    const char* lobby_data(uint64_t lobby, const char* key) override {
        FrameWriter frame = lobby_request(MatchmakingCall::data, lobby);
        frame.text(key);
        return kept_text(frame, "data " + std::to_string(lobby) + " " + (key ? key : ""));
    }
    void set_lobby_member_data(uint64_t lobby, const char* key, const char* value) override {
        FrameWriter frame = lobby_request(MatchmakingCall::set_member_data, lobby);
        frame.text(key);
        frame.text(value);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    const char* lobby_member_data(uint64_t lobby, uint64_t member, const char* key) override {
        FrameWriter frame = lobby_request(MatchmakingCall::member_data, lobby);
        frame.u64(member);
        frame.text(key);
        return kept_text(frame, "member " + std::to_string(lobby) + " " + std::to_string(member) +
                                    " " + (key ? key : ""));
    }
    uint64_t lobby_owner(uint64_t lobby) override {
        FrameWriter frame = lobby_request(MatchmakingCall::owner, lobby);
        std::vector<uint8_t> reply;
        return call(frame, reply).u64();
    }
    void set_lobby_game_server(uint64_t lobby, uint32_t ip, uint16_t port,
                               uint64_t server) override {
        FrameWriter frame = lobby_request(MatchmakingCall::set_game_server, lobby);
        frame.u32(ip);
        frame.u32(port);
        frame.u64(server);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    bool lobby_game_server(uint64_t lobby, uint32_t& ip, uint16_t& port,
                           uint64_t& server) override {
        FrameWriter frame = lobby_request(MatchmakingCall::game_server, lobby);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool set = in.u8() != 0;
        uint32_t at = in.u32(), on = in.u32();
        uint64_t id = in.u64();
        if (!set || in.failed())
            return false;
        ip = at;
        port = uint16_t(on);
        server = id;
        return true;
    }
    int lobby_member_count(uint64_t lobby) override {
        FrameWriter frame = lobby_request(MatchmakingCall::member_count, lobby);
        std::vector<uint8_t> reply;
        return int(call(frame, reply).u32());
    }
    uint64_t lobby_member_by_index(uint64_t lobby, int index) override {
        FrameWriter frame = lobby_request(MatchmakingCall::member_by_index, lobby);
        frame.u32(uint32_t(index));
        std::vector<uint8_t> reply;
        return call(frame, reply).u64();
    }
    int add_favorite_game(uint32_t app_id, uint32_t ip, uint16_t connection_port,
                          uint16_t query_port, uint32_t flags, uint32_t last_played) override {
        FrameWriter frame = matchmaking_request(MatchmakingCall::add_favorite);
        for (uint32_t value :
             {app_id, ip, uint32_t(connection_port), uint32_t(query_port), flags, last_played})
            frame.u32(value);
        std::vector<uint8_t> reply;
        return int(call(frame, reply).u32());
    }

    // Lobby lists are made at the hub program, whose answers (510, 505) come as events.
    void add_request_lobby_list_string_filter(const char* key, const char* value,
                                              int comparison) override {
        FrameWriter frame = list_request(LobbyListCall::text_filter);
        frame.text(key);
        frame.text(value);
        frame.u32(uint32_t(comparison));
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void add_request_lobby_list_numerical_filter(const char* key, int value,
                                                 int comparison) override {
        FrameWriter frame = list_request(LobbyListCall::number_filter);
        frame.text(key);
        frame.u32(uint32_t(value));
        frame.u32(uint32_t(comparison));
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void add_request_lobby_list_near_value_filter(const char* key, int value) override {
        FrameWriter frame = list_request(LobbyListCall::near_filter);
        frame.text(key);
        frame.u32(uint32_t(value));
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void add_request_lobby_list_filter_slots_available(int slots) override {
        lobby_list_number(LobbyListCall::slots, uint32_t(slots));
    }
    void add_request_lobby_list_distance_filter(int distance) override {
        lobby_list_number(LobbyListCall::distance, uint32_t(distance));
    }
    uint64_t request_lobby_list() override {
        std::vector<uint8_t> reply;
        return call(list_request(LobbyListCall::request), reply).u64();
    }
    uint64_t lobby_by_index(int index) override {
        return lobby_list_number(LobbyListCall::lobby_by_index, uint32_t(index));
    }
    bool request_lobby_data(uint64_t lobby) override {
        FrameWriter frame = list_request(LobbyListCall::lobby_data);
        frame.u64(lobby);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }

    // The hub program finds a list's servers at once; the list answers them here, in runs.
    ServerListRequest request_server_list(ServerListKind kind, uint32_t app_id,
                                          const ServerListFilter* filters, uint32_t count,
                                          SteamServerListResponse* response) override {
        if (!response || int(kind) < 0 || int(kind) > int(ServerListKind::history) ||
            count > max_wire_server_filters || (!filters && count != 0))
            return no_server_list;
        FrameWriter frame = list_request(ServerListCall::request);
        frame.u32(uint32_t(kind));
        frame.u32(app_id);
        frame.u32(count);
        for (uint32_t i = 0; i < count; ++i) {
            bounded_text(frame, filters[i].key);
            bounded_text(frame, filters[i].value);
        }
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        uint32_t found = in.u32();
        std::vector<GameServerDetails> servers;
        for (uint32_t i = 0; i < found && i < max_wire_servers; ++i) {
            GameServerDetails details;
            if (!read_server_details(in, details))
                break;
            servers.push_back(details);
        }
        std::lock_guard<std::mutex> guard(hub_lock());
        return hub_add_server_list(*this, response, std::move(servers));
    }
    int favorite_game_count() override {
        std::vector<uint8_t> reply;
        return int(call(list_request(ServerListCall::favorite_count), reply).u32());
    }
    bool favorite_game(int index, SteamFavoriteGame& out) override {
        if (index < 0)
            return false;
        FrameWriter frame = list_request(ServerListCall::favorite);
        frame.u32(uint32_t(index));
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool found = in.u8() != 0;
        SteamFavoriteGame game;
        game.app = in.u32();
        game.ip = in.u32();
        game.connection_port = uint16_t(in.u32());
        game.query_port = uint16_t(in.u32());
        game.flags = in.u32();
        game.last_played = in.u32();
        if (!found || in.failed())
            return false;
        out = game;
        return true;
    }
    bool remove_favorite_game(uint32_t app_id, uint32_t ip, uint16_t connection_port,
                              uint16_t query_port, uint32_t flags) override {
        FrameWriter frame = list_request(ServerListCall::remove_favorite);
        for (uint32_t value : {app_id, ip, uint32_t(connection_port), uint32_t(query_port), flags})
            frame.u32(value);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }

    // The hub program answers a query when it is due, as the in-process hub would.
    void resolve_server_query(PendingServerQuery& query) override {
        ServerQueryKind kind = query.players_response ? ServerQueryKind::players
                               : query.rules          ? ServerQueryKind::rules
                                                      : ServerQueryKind::ping;
        FrameWriter frame = request(HubRequest::server_query);
        frame.u8(uint8_t(kind));
        frame.u32(query.ip);
        frame.u32(query.query_port);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        query.found = in.u8() != 0;
        if (!query.found)
            return;
        if (kind == ServerQueryKind::ping) {
            query.found = read_server_details(in, query.details);
            return;
        }
        uint32_t count = in.u32();
        for (uint32_t i = 0; i < count && !in.failed(); ++i) {
            std::string text = in.text();
            if (kind == ServerQueryKind::rules)
                query.rule_list.emplace_back(std::move(text), in.text());
            else
                query.player_list.push_back({0, std::move(text), in.u32()});
        }
        query.found = !in.failed();
    }

private:
    // The sequence is given when the frame is sent (call), so that frames built on two threads
    // still reach the hub program in sequence order: it drops an older one as a late copy.
    static FrameWriter request(HubRequest kind) { return FrameWriter(0, uint8_t(kind)); }
    FrameWriter p2p_request(bool server, HubRequest kind) {
        if (!server)
            return request(kind);
        FrameWriter frame = request(HubRequest::game_server_p2p);
        frame.u8(uint8_t(kind));
        return frame;
    }

    bool peer_call(bool server, HubRequest kind, uint64_t remote) {
        FrameWriter frame = p2p_request(server, kind);
        frame.u64(remote);
        std::vector<uint8_t> reply;
        return call(frame, reply).u8() != 0;
    }

    FrameWriter game_server_request(GameServerCall which) {
        FrameWriter frame = request(HubRequest::game_server);
        frame.u8(uint8_t(which));
        return frame;
    }
    void game_server_call(GameServerCall which) {
        std::vector<uint8_t> reply;
        call(game_server_request(which), reply);
    }
    void game_server_text(GameServerCall which, const char* text) {
        FrameWriter frame = game_server_request(which);
        frame.text(text);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    void game_server_number(GameServerCall which, uint32_t value) {
        FrameWriter frame = game_server_request(which);
        frame.u32(value);
        std::vector<uint8_t> reply;
        call(frame, reply);
    }
    struct GameServerStatus {
        bool logged_on;
        bool secure;
        uint64_t id;
    };
    GameServerStatus game_server_status() {
        std::vector<uint8_t> reply;
        FrameReader in = call(game_server_request(GameServerCall::status), reply);
        GameServerStatus status{in.u8() != 0, in.u8() != 0, in.u64()};
        return in.failed() ? GameServerStatus{false, false, 0} : status;
    }
    FrameWriter matchmaking_request(MatchmakingCall which) {
        FrameWriter frame = request(HubRequest::matchmaking);
        frame.u8(uint8_t(which));
        return frame;
    }
    FrameWriter lobby_request(MatchmakingCall which, uint64_t lobby) {
        FrameWriter frame = matchmaking_request(which);
        frame.u64(lobby);
        return frame;
    }
    // A request of a kind whose first field is a call byte.
    static FrameWriter call_request(HubRequest kind, uint8_t which) {
        FrameWriter frame = request(kind);
        frame.u8(which);
        return frame;
    }
    static FrameWriter list_request(LobbyListCall which) {
        return call_request(HubRequest::lobby_list, uint8_t(which));
    }
    static FrameWriter list_request(ServerListCall which) {
        return call_request(HubRequest::server_list, uint8_t(which));
    }
    uint64_t lobby_list_number(LobbyListCall which, uint32_t value) {
        FrameWriter frame = list_request(which);
        frame.u32(value);
        std::vector<uint8_t> reply;
        return call(frame, reply).u64();
    }
    // The reply's text, kept under key until the same text is asked for again.
    const char* kept_text(FrameWriter frame, const std::string& key) {
        std::vector<uint8_t> reply;
        std::string text = call(frame, reply).text();
        std::lock_guard<std::mutex> guard(link_lock_);
        return texts_.insert_or_assign(key, text).first->second.c_str();
    }
    // The game server's side of the peer-to-peer calls.
    class ServerNetworking final : public SteamNetworkingApi {
    public:
        explicit ServerNetworking(LinkedContext& link) : link_(link) {}
        bool send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size, int send_type,
                             int channel) override {
            return link_.send_p2p(true, remote, bytes, size, send_type, channel);
        }
        bool is_p2p_packet_available(uint32_t& size, int channel) override {
            return link_.p2p_available(true, size, channel);
        }
        bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                             int channel) override {
            return link_.read_p2p(true, out, capacity, size, remote, channel);
        }
        bool accept_p2p_session(uint64_t remote) override {
            return link_.peer_call(true, HubRequest::accept_p2p, remote);
        }
        bool close_p2p_session(uint64_t remote) override {
            return link_.peer_call(true, HubRequest::close_p2p, remote);
        }
        bool p2p_session_state(uint64_t remote, P2PSessionState& out) override {
            return link_.p2p_state(true, remote, out);
        }

    private:
        LinkedContext& link_;
    };

    // The reply's fields after its header, read from storage; an empty reader (every field
    // zero) when the link is lost or the hub refused.
    FrameReader call(FrameWriter&& frame, std::vector<uint8_t>& storage) {
        return call(frame, storage);
    }
    FrameReader call(FrameWriter& frame, std::vector<uint8_t>& storage) override {
        std::lock_guard<std::mutex> guard(link_lock_);
        FrameReader none(nullptr, 0);
        std::vector<uint8_t>& bytes = frame.bytes();
        // The hub drops a frame over its limit unread: sent, it would go unanswered and the
        // link would be given up. Refused here, it fails this call alone.
        if (lost_ || bytes.size() > hub_max_frame)
            return none;
        uint32_t sequence = ++sequence_;
        for (int i = 0; i < 4; ++i)
            bytes[4 + size_t(i)] = uint8_t(sequence >> (8 * i));
        uint8_t kind = bytes[8];
        storage.resize(hub_max_frame);
        Clock::time_point give_up =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(hub_link_timeout));
        while (Clock::now() < give_up) {
            net::send_to(socket_, bytes.data(), uint32_t(bytes.size()), hub_);
            Clock::time_point resend = std::min(give_up, Clock::now() + attempt_wait);
            for (;;) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(resend - Clock::now());
                if (left.count() <= 0)
                    break;
                pollfd wait{socket_, POLLIN, 0};
                if (poll(&wait, 1, int(left.count())) <= 0)
                    continue;
                net::Ipv4Endpoint from;
                int got = net::receive_from(socket_, storage.data(), hub_max_frame, from);
                if (got < 9 || from.address != hub_.address || from.port != hub_.port)
                    continue;
                FrameReader in(storage.data(), size_t(got));
                if (in.u32() != hub_frame_magic || in.u32() != sequence)
                    continue; // a late reply to an earlier attempt
                uint8_t answer = in.u8();
                if (answer == hub_refused) {
                    lost_ = true;
                    return none;
                }
                if (answer != (kind | hub_reply_bit))
                    continue;
                return in;
            }
        }
        lost_ = true;
        return none;
    }

    net::SocketHandle socket_;
    net::Ipv4Endpoint hub_;
    std::mutex link_lock_;
    uint32_t sequence_ = 0;
    bool lost_ = false;
    std::string language_, country_, data_folder_;
    bool low_violence_ = false;
    std::map<uint64_t, std::string> names_;
    std::map<std::string, std::string> texts_;
    ServerNetworking server_networking_{*this};
    LinkedRemoteStorage linked_storage_{*this};
    LinkedLeaderboards linked_leaderboards_{*this};
    LinkedFriends friends_{*this};
    LinkedStats stats_{*this};
};

} // namespace

SteamHubContext* hub_connect_from_environment() {
    const char* address = std::getenv("KORVALIN_STEAM_HUB");
    const char* user = std::getenv("KORVALIN_STEAM_USER");
    net::Ipv4Endpoint hub;
    if (!address || !*address || !user || !parse_hub_address(address, hub))
        return nullptr;
    net::SocketHandle socket = net::open_socket(net::SocketKind::datagram);
    if (socket == net::invalid_socket)
        return nullptr;
    if (!net::bind_socket(socket, {0x7F000001, 0})) {
        net::close_socket(socket);
        return nullptr;
    }
    LinkedContext* context = new LinkedContext(socket, hub);
    if (!context->hello(user)) {
        delete context;
        return nullptr;
    }
    return context;
}

} // namespace korvalin::steamworks

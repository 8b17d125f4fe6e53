// The hub's record of one simulated process (internal to the platform layer): its user, app,
// interfaces, callback and call-result registrations, queued events, peer-to-peer sessions and
// the packets waiting for it. steam_hub.cpp serves it in this process; the loopback link
// (steam_hub_link.h) derives a context whose services the hub program answers, and the hub
// program's server (steam_hub_server.h) keeps one per connected process.
//
// Ownership and threads as steam_hub.h: every member is guarded by the hub's lock, taken by the
// methods themselves; callbacks run without it.
#pragma once

#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_controller.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "platform/steamworks/steam_hub_leaderboards.h"
#include "platform/steamworks/steam_hub_remote_storage.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "platform/steamworks/steam_hub_voice.h"
#include "platform/steamworks/steam_hub_lobby_list.h"
#include "platform/steamworks/steam_hub_server_list.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"
#include "platform/steamworks/steam_user_stats_api.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvalin::steamworks {

struct QueuedEvent {
    int32_t id = 0;
    std::vector<uint8_t> param;
    bool game_server = false;
    // A call's completion rather than a callback.
    bool completion = false;
    uint64_t handle = 0;
    bool io_failure = false;
    // Client runs left before it is delivered.
    int delay_runs = 0;
};

struct P2PPacket {
    uint64_t remote;
    int channel;
    bool reliable;
    double ready_at;
    std::vector<uint8_t> bytes;
};

struct P2PSession {
    // Accepted, or opened by this side's own send: its packets can be read.
    bool accepted = false;
    uint8_t error = 0;
};

struct CallRegistration {
    uint64_t handle;
    SteamCallbackBase* callback;
};

class SteamHubContext : public SteamUserApi,
                        public SteamFriendsApi,
                        public SteamAppsApi,
                        public SteamUtilsApi,
                        public SteamClientApi,
                        public SteamControllerApi,
                        public SteamNetworkingApi,
                        public SteamMatchmakingApi,
                        public SteamGameServerApi,
                        public SteamMatchmakingServersApi,
                        public SteamFriendsExApi,
                        public SteamUserStatsApi {
public:
    SteamHubContext(uint64_t user, uint32_t app) : user_id(user), app(app) {}
    virtual ~SteamHubContext() = default;
    SteamHubContext(const SteamHubContext&) = delete;
    SteamHubContext& operator=(const SteamHubContext&) = delete;

    // Before each run takes its events: a context served from elsewhere queues what is due there.
    virtual void fetch_events(bool game_server) { (void)game_server; }
    // Served by the hub program over a link (steam_hub_link.h).
    virtual bool linked() const { return false; }
    // The context's remote storage and leaderboards: its own, or the hub program's over the link.
    virtual SteamRemoteStorageApi* remote_storage_api() { return &remote_storage; }
    virtual SteamLeaderboardsApi* leaderboards_api() { return &leaderboards; }
    // The friends and stats interfaces: the context itself, or what a link sends on.
    virtual SteamFriendsExApi* friends_ex() { return this; }
    virtual SteamUserStatsApi* user_stats() { return this; }

    uint64_t steam_id() override { return user_id; }
    bool logged_on() override;
    const char* user_data_folder() override;
    const char* persona_name(uint64_t id) override;
    void activate_overlay_web_page(const char* url) override;
    const char* current_game_language() override;
    bool is_low_violence() override;
    uint32_t app_id() override { return app; }
    const char* ip_country() override;
    void set_overlay_notification_position(int position) override;
    void set_warning_message_hook(SteamWarningHook hook) override;
    bool init(const char* configuration_path) override;
    bool shutdown() override;
    bool controller_state(uint32_t index, SteamControllerState& out) override;
    uint32_t get_auth_session_ticket(void* out, uint32_t capacity, uint32_t& length) override;
    int begin_auth_session(const void* ticket, uint32_t size, uint64_t id) override;
    void end_auth_session(uint64_t id) override;
    void cancel_auth_ticket(uint32_t handle) override;
    bool send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size, int send_type,
                         int channel) override;
    bool is_p2p_packet_available(uint32_t& size, int channel) override;
    bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                         int channel) override;
    bool accept_p2p_session(uint64_t remote) override;
    bool close_p2p_session(uint64_t remote) override;
    bool p2p_session_state(uint64_t remote, P2PSessionState& out) override;
    uint64_t create_lobby(int type, int max_members) override;
    uint64_t join_lobby(uint64_t lobby) override;
    void leave_lobby(uint64_t lobby) override;
    bool set_lobby_data(uint64_t lobby, const char* key, const char* value) override;
    const char* lobby_data(uint64_t lobby, const char* key) override;
    void set_lobby_member_data(uint64_t lobby, const char* key, const char* value) override;
    const char* lobby_member_data(uint64_t lobby, uint64_t member, const char* key) override;
    uint64_t lobby_owner(uint64_t lobby) override;
    void set_lobby_game_server(uint64_t lobby, uint32_t ip, uint16_t port,
                               uint64_t server) override;
    bool lobby_game_server(uint64_t lobby, uint32_t& ip, uint16_t& port, uint64_t& server) override;
    int lobby_member_count(uint64_t lobby) override;
    uint64_t lobby_member_by_index(uint64_t lobby, int index) override;
    int add_favorite_game(uint32_t app, uint32_t ip, uint16_t connection_port, uint16_t query_port,
                          uint32_t flags, uint32_t last_played) override;
    void start_voice_recording() override;
    void stop_voice_recording() override;
    int get_voice(void* out, uint32_t capacity, uint32_t& written) override;
    int decompress_voice(const void* packet, uint32_t size, void* out, uint32_t capacity,
                         uint32_t& written, uint32_t sample_rate) override;
    bool image_size(int handle, uint32_t& width, uint32_t& height) override;
    bool image_rgba(int handle, uint8_t* out, uint32_t size) override;
    int friend_count(int flags) override;
    uint64_t friend_by_index(int index, int flags) override;
    int friend_relationship(uint64_t id) override;
    int friend_persona_state(uint64_t id) override;
    bool has_friend(uint64_t id, int flags) override;
    bool request_user_information(uint64_t id, bool name_only) override;
    void set_played_with(uint64_t id) override;
    bool friend_game_played(uint64_t id, FriendGameInfo& out) override;
    int small_friend_avatar(uint64_t id) override;
    int medium_friend_avatar(uint64_t id) override;
    int large_friend_avatar(uint64_t id) override;
    bool set_rich_presence(const char* key, const char* value) override;
    const char* friend_rich_presence(uint64_t id, const char* key) override;
    bool invite_user_to_game(uint64_t invitee, const char* connect) override;
    bool invite_user_to_lobby(uint64_t lobby, uint64_t invitee) override;
    std::vector<std::string> launch_arguments() override;
    bool request_current_stats() override;
    bool get_stat(const char* name, int32_t& value) override;
    bool get_stat(const char* name, float& value) override;
    bool set_stat(const char* name, int32_t value) override;
    bool set_stat(const char* name, float value) override;
    bool get_achievement(const char* name, bool& achieved) override;
    bool set_achievement(const char* name) override;
    bool store_stats() override;
    bool reset_all_stats(bool achievements_too) override;
    // Lobby lists (steam_hub_lobby_list.cpp).
    void add_request_lobby_list_string_filter(const char* key, const char* value,
                                              int comparison) override;
    void add_request_lobby_list_numerical_filter(const char* key, int value,
                                                 int comparison) override;
    void add_request_lobby_list_near_value_filter(const char* key, int value) override;
    void add_request_lobby_list_filter_slots_available(int slots) override;
    void add_request_lobby_list_distance_filter(int distance) override;
    uint64_t request_lobby_list() override;
    uint64_t lobby_by_index(int index) override;
    bool request_lobby_data(uint64_t lobby) override;
    // Server lists and favourites read back (steam_hub_server_list.cpp).
    ServerListRequest request_server_list(ServerListKind kind, uint32_t app,
                                          const ServerListFilter* filters, uint32_t count,
                                          SteamServerListResponse* response) override;
    void release_request(ServerListRequest request) override;
    bool server_details(ServerListRequest request, int index, GameServerDetails& out) override;
    void cancel_query(ServerListRequest request) override;
    void refresh_server(ServerListRequest request, int index) override;
    ServerQuery player_details(uint32_t ip, uint16_t query_port,
                               SteamPlayersResponse* response) override;
    int favorite_game_count() override;
    bool favorite_game(int index, SteamFavoriteGame& out) override;
    bool remove_favorite_game(uint32_t app, uint32_t ip, uint16_t connection_port,
                              uint16_t query_port, uint32_t flags) override;

    // The game server this process runs (steam_hub_game_server.cpp); a linked context runs it at
    // the hub program. The networking and utils of the running server, null when none runs.
    virtual bool start_game_server(uint32_t ip, uint16_t steam_port, uint16_t game_port,
                                   uint16_t query_port, int mode, const char* version);
    virtual void stop_game_server();
    virtual SteamNetworkingApi* game_server_networking();
    virtual SteamUtilsApi* game_server_utils();
    void set_product(const char* product) override;
    void set_game_description(const char* description) override;
    void set_mod_dir(const char* directory) override;
    void set_dedicated_server(bool dedicated) override;
    void set_spectator_port(uint16_t port) override;
    void set_server_name(const char* name) override;
    void set_map_name(const char* map) override;
    void set_max_player_count(int count) override;
    void set_bot_player_count(int count) override;
    void set_password_protected(bool protected_) override;
    void set_game_tags(const char* tags) override;
    void set_game_data(const char* data) override;
    void set_key_value(const char* key, const char* value) override;
    void clear_all_key_values() override;
    bool update_user_data(uint64_t user, const char* name, uint32_t score) override;
    void enable_heartbeats(bool active) override;
    void log_on_anonymous() override;
    void log_off() override;
    bool server_logged_on() override;
    bool server_secure() override;
    uint64_t server_steam_id() override;
    ServerQuery ping_server(uint32_t ip, uint16_t query_port, SteamPingResponse* response) override;
    ServerQuery server_rules(uint32_t ip, uint16_t query_port,
                             SteamRulesResponse* response) override;
    void cancel_server_query(ServerQuery query) override;
    // Answers a query as it is due: from the hub's registry here, at the hub program for a linked
    // context. Takes the hub's lock (or the link's).
    virtual void resolve_server_query(PendingServerQuery& query);

    // Under the hub's lock. Events a game server's own context posts go to its owner's
    // game-server runs (the receiver). post queues a notice, which is dropped once notices and
    // whatever waits fill hub_max_queued_notices; answer queues what a call promised, which is
    // never dropped: the call asked call_room first and was refused when there was none.
    void post(int32_t id, const void* param, size_t size);
    void answer(int32_t id, const void* param, size_t size);
    SteamHubContext& receiver() { return game_server.owner ? *game_server.owner : *this; }
    const SteamHubContext& receiver() const {
        return game_server.owner ? *game_server.owner : *this;
    }
    // Under the hub's lock: whether a call may start, the receiver's queue having room for the
    // events it promises.
    bool call_room(size_t events = 1) const {
        return receiver().queue.size() + events <= hub_max_queued_events;
    }
    std::deque<P2PPacket>::iterator readable(int channel);
    double draw();

    uint64_t user_id;
    bool refuse_auth = false;
    int auth_delay_runs = 0;
    int forced_auth_response = -1;
    std::set<uint64_t> begun_sessions;
    uint32_t app;
    // By SteamInterface.
    bool missing[32] = {};
    uint32_t lobby_create_result = result_ok;
    int lobby_member_read_faults = 0;
    size_t lobby_leaves = 0;
    // The lobbies this context created or joined and has not left.
    std::set<uint64_t> lobbies;
    bool has_controller = false;
    bool controller_up = false;
    bool initialised = false;
    int notification_position = -1;
    SteamWarningHook warning_hook = nullptr;
    std::string last_url;
    std::string controller_configuration;
    std::vector<SteamCallbackBase*> callbacks;
    std::vector<CallRegistration> call_results;
    std::deque<QueuedEvent> queue;
    // The running game server's newest logon status (servers connected and policy, a connect
    // failure, or servers disconnected) while the queue had no room for it: the next take of
    // events queues it first. A newer status replaces it, so it holds at most two events.
    std::vector<QueuedEvent> held_status;
    uint64_t next_call = 1;
    std::map<uint64_t, P2PSession> sessions;
    std::deque<P2PPacket> inbox;
    size_t inbox_bytes = 0;
    SteamP2PConditions conditions;
    uint64_t random_state = 1;
    HubFriendsState friends;
    HubStatsState stats;
    HubGameServerState game_server;
    HubRemoteStorage remote_storage{*this};
    HubLeaderboards leaderboards{*this};
    HubVoiceState voice;
    HubLobbyListState lobby_list;
    HubServerListState server_lists;
};

// The hub's lock and its contexts (under that lock), for the hub's own sources.
std::mutex& hub_lock();
std::vector<SteamHubContext*>& hub_contexts();
// Under the hub's lock: the port a peer-to-peer session reports for the context's side.
uint16_t hub_p2p_port(const SteamHubContext& context);
// What the area sources also use of the hub: the users it knows (under the lock; null for an
// unknown id), the started in-process context a user plays (under the lock; null for none), and
// the current context when it is started and has the interface, in-process or linked (null
// otherwise; it takes the lock).
const SteamHubUser* hub_user_locked(uint64_t id);
SteamHubContext* hub_running_context_locked(uint64_t user);
SteamHubContext* hub_serving_context(SteamInterface which);
// Each area forgets its hub-wide state on hub_reset (under the lock).
void hub_reset_friends_locked();
void hub_reset_stats_locked();

// Appends events fetched from elsewhere to the context's queue, due at once.
void hub_queue_events(SteamHubContext* context, std::vector<QueuedEvent> events);
// Takes the events due in the current context's run of that kind (client runs also count down
// the delayed ones), after the context fetched what it has from elsewhere.
// At most `most` of them; the rest wait for the next run.
std::vector<QueuedEvent> hub_take_events(SteamHubContext* context, bool game_server,
                                         size_t most = SIZE_MAX);

} // namespace korvalin::steamworks

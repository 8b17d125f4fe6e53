// The platform services as the engine calls them: start-up and shutdown, the callback runs, the
// callback and call-result registration, and the accessors of the user, friends, apps, utils,
// client, peer-to-peer networking and matchmaking interfaces (the controller's is in
// steam_controller.h). They are served by the local hub (steam_hub.h): each simulated process is a
// hub context, and these calls act on the current one.
//
// Threads: start-up, shutdown, registration and the callback runs belong to one thread per
// context (the engine's main thread); a thread that needs an interface from another thread takes
// it at its start and keeps it. Callbacks and call results run only inside run_callbacks (client
// ones) or game_server_run_callbacks (flag 2), on the caller's thread.
//
// Failure: api_init is false when no hub context is current (no hub named); every accessor may
// answer null (a context can lack any interface), and callers fall back as they document.
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

// What the callback and call-result registrations hold. flags bit 0 is set while registered; the
// value 2 marks a game-server callback. The owner keeps the object alive while it is registered.
class SteamCallbackBase {
public:
    virtual void run(void* param, bool io_failure, uint64_t api_call) = 0;
    virtual void run(void* param) = 0;
    virtual int parameter_size() const = 0;

    static constexpr uint8_t registered_flag = 1;
    static constexpr uint8_t game_server_flag = 2;

    uint8_t flags = 0;
    int32_t callback_id = 0;

protected:
    ~SteamCallbackBase() = default;
};

// Begin results and validation responses (callback 143, SteamTicketResponse).
constexpr int begin_auth_ok = 0;
constexpr int begin_auth_invalid_ticket = 1;
constexpr int begin_auth_duplicate = 2;
constexpr int auth_response_ok = 0;
constexpr int auth_response_invalid_ticket = 5;
constexpr int32_t ticket_response_callback = 143;

struct __attribute__((packed)) SteamTicketResponse {
    uint64_t steam_id;
    int32_t response;
    uint64_t owner_id;
};

class SteamUserApi {
public:
    virtual uint64_t steam_id() = 0;
    virtual bool logged_on() = 0;
    // The folder that holds the user's own files; "" when the services keep none.
    virtual const char* user_data_folder() = 0;
    // A new ticket proving this user, written to out (at most capacity bytes, its size in
    // length); its handle, 0 when none could be made.
    virtual uint32_t get_auth_session_ticket(void* out, uint32_t capacity, uint32_t& length) = 0;
    // begin_auth_ok when the ticket's validation as id's has begun: its response follows as a
    // client callback 143 of this process. Any other result begins nothing and nothing follows
    // (begin_auth_invalid_ticket also when the services cannot take the validation now).
    virtual int begin_auth_session(const void* ticket, uint32_t size, uint64_t id) = 0;
    virtual void end_auth_session(uint64_t id) = 0;
    // The ticket no longer validates.
    virtual void cancel_auth_ticket(uint32_t handle) = 0;
    // Voice: the microphone records from start to stop. get_voice compresses what it recorded
    // since the last call into out (at most capacity bytes, written says how many);
    // decompress_voice turns such a packet into 16-bit mono PCM at sample_rate, which must be
    // voice_sample_rate. Both answer a voice_* result and write nothing unless voice_ok
    // (voice_buffer_too_small sets written to the size needed).
    virtual void start_voice_recording() = 0;
    virtual void stop_voice_recording() = 0;
    virtual int get_voice(void* out, uint32_t capacity, uint32_t& written) = 0;
    virtual int decompress_voice(const void* packet, uint32_t size, void* out, uint32_t capacity,
                                 uint32_t& written, uint32_t sample_rate) = 0;

    static constexpr uint32_t voice_sample_rate = 11025;
    static constexpr int voice_ok = 0;
    static constexpr int voice_not_recording = 2;
    static constexpr int voice_no_data = 3;
    static constexpr int voice_buffer_too_small = 4;
    static constexpr int voice_unsupported_rate = 7;

protected:
    ~SteamUserApi() = default;
};

class SteamFriendsApi {
public:
    // The persona name the hub knows for the id; "" for an id it does not know.
    virtual const char* persona_name(uint64_t id) = 0;
    virtual void activate_overlay_web_page(const char* url) = 0;

protected:
    ~SteamFriendsApi() = default;
};

class SteamAppsApi {
public:
    virtual const char* current_game_language() = 0;
    virtual bool is_low_violence() = 0;

protected:
    ~SteamAppsApi() = default;
};

class SteamUtilsApi {
public:
    virtual uint32_t app_id() = 0;
    virtual const char* ip_country() = 0;
    // 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    virtual void set_overlay_notification_position(int position) = 0;
    // An image of the services (an avatar) by handle: its size, and its pixels as 4 bytes each
    // (red, green, blue, alpha) into a buffer of at least width x height x 4 bytes.
    virtual bool image_size(int handle, uint32_t& width, uint32_t& height) = 0;
    virtual bool image_rgba(int handle, uint8_t* out, uint32_t size) = 0;

protected:
    ~SteamUtilsApi() = default;
};

using SteamWarningHook = void (*)(int severity, const char* text);

class SteamClientApi {
public:
    virtual void set_warning_message_hook(SteamWarningHook hook) = 0;

protected:
    ~SteamClientApi() = default;
};

// Peer-to-peer send types, and the callbacks a session posts: a peer that has no session with this
// process yet asks for one (1202, it must be accepted before its packets can be read), and a
// session that could not reach its peer fails (1203).
constexpr int p2p_unreliable = 0;
constexpr int p2p_unreliable_no_delay = 1;
constexpr int p2p_reliable = 2;
constexpr int32_t p2p_session_request_callback = 1202;
constexpr int32_t p2p_session_connect_fail_callback = 1203;
// The error byte of callback 1203.
constexpr uint8_t p2p_error_not_running_app = 1;
constexpr uint8_t p2p_error_destination_not_logged_in = 3;
// The largest unreliable packet, and the largest reliable one.
constexpr uint32_t p2p_max_unreliable = 1200;
constexpr uint32_t p2p_max_reliable = 1024 * 1024;

struct __attribute__((packed)) P2PSessionRequest {
    uint64_t remote;
};

struct __attribute__((packed)) P2PSessionConnectFail {
    uint64_t remote;
    uint8_t error;
};

struct P2PSessionState {
    bool connection_active = false;
    bool connecting = false;
    // The error byte of the last failure, 0 when none.
    uint8_t session_error = 0;
    uint32_t packets_queued = 0;
    // IPv4 in host order, and port, as the peer is reached.
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
};

// One process's side of its peer-to-peer sessions; packets travel per channel and per peer pair,
// reliable ones whole and in order, unreliable ones as the hub's conditions let them.
class SteamNetworkingApi {
public:
    // False for a packet over the send type's limit or an invalid send type or channel, or one
    // the services cannot take now (the peer's queue is full, or there is no room for what the
    // packet must tell: the peer's session request, this side's connect failure); true when the
    // packet is on its way (a peer that cannot be reached is reported by callback 1203).
    virtual bool send_p2p_packet(uint64_t remote, const void* bytes, uint32_t size, int send_type,
                                 int channel) = 0;
    // The size of the next readable packet of the channel.
    virtual bool is_p2p_packet_available(uint32_t& size, int channel) = 0;
    // Takes the next readable packet of the channel: size is its whole size, of which at most
    // capacity bytes are copied to out.
    virtual bool read_p2p_packet(void* out, uint32_t capacity, uint32_t& size, uint64_t& remote,
                                 int channel) = 0;
    virtual bool accept_p2p_session(uint64_t remote) = 0;
    // Forgets the session and the packets still waiting from the peer.
    virtual bool close_p2p_session(uint64_t remote) = 0;
    // False when there is no session with the peer.
    virtual bool p2p_session_state(uint64_t remote, P2PSessionState& out) = 0;

    static constexpr int channel_count = 8;

protected:
    ~SteamNetworkingApi() = default;
};

// Matchmaking lobbies. A created lobby posts its completion as call result 513 (LobbyCreated), an
// entered one as 504 (LobbyEnter). Lobby data and member data are texts by key; an absent key
// reads as "".
constexpr int32_t lobby_enter_callback = 504;
constexpr int32_t lobby_created_callback = 513;
constexpr uint32_t result_ok = 1;
constexpr uint32_t result_fail = 2;
// A creation refused because the process holds as much as it may.
constexpr uint32_t result_limit_exceeded = 25;
constexpr uint32_t chat_room_enter_success = 1;
constexpr uint32_t chat_room_enter_doesnt_exist = 2;
constexpr uint32_t chat_room_enter_full = 4;
// An entry refused because the process is in as many lobbies as it may be.
constexpr uint32_t chat_room_enter_limited = 7;
constexpr uint32_t favorite_flag_favorite = 1;
constexpr uint32_t favorite_flag_history = 2;

// One entry of the user's favourite and history lists.
struct SteamFavoriteGame {
    uint32_t app = 0;
    uint32_t ip = 0;
    uint16_t connection_port = 0;
    uint16_t query_port = 0;
    uint32_t flags = 0;
    uint32_t last_played = 0;
};

struct __attribute__((packed)) LobbyCreated {
    uint32_t result;
    uint64_t lobby;
};

struct __attribute__((packed)) LobbyEnter {
    uint64_t lobby;
    uint32_t chat_permissions;
    bool locked;
    uint32_t response;
};

// Lobby lists: the comparisons and distances their filters take, and their answers.
constexpr int32_t lobby_data_update_callback = 505;
constexpr int32_t lobby_match_list_callback = 510;
constexpr int lobby_compare_less_or_equal = -2;
constexpr int lobby_compare_less = -1;
constexpr int lobby_compare_equal = 0;
constexpr int lobby_compare_greater = 1;
constexpr int lobby_compare_greater_or_equal = 2;
constexpr int lobby_compare_not_equal = 3;
constexpr int lobby_distance_close = 0;
constexpr int lobby_distance_default = 1;
constexpr int lobby_distance_far = 2;
constexpr int lobby_distance_worldwide = 3;

struct __attribute__((packed)) LobbyMatchList {
    uint32_t lobbies_matching;
};

struct __attribute__((packed)) LobbyDataUpdate {
    uint64_t lobby;
    // The lobby itself when the lobby's own data changed.
    uint64_t member;
    uint8_t success;
};

// The texts answered stay valid until the lobby's data changes or the lobby goes.
class SteamMatchmakingApi {
public:
    // Call handles (0 when no call began); the lobby's creator is its first member and owner.
    virtual uint64_t create_lobby(int type, int max_members) = 0;
    virtual uint64_t join_lobby(uint64_t lobby) = 0;
    // The owner who leaves hands the lobby to the next member; the last one ends it.
    virtual void leave_lobby(uint64_t lobby) = 0;
    // The owner only.
    virtual bool set_lobby_data(uint64_t lobby, const char* key, const char* value) = 0;
    virtual const char* lobby_data(uint64_t lobby, const char* key) = 0;
    // This user's own data, as a member.
    virtual void set_lobby_member_data(uint64_t lobby, const char* key, const char* value) = 0;
    virtual const char* lobby_member_data(uint64_t lobby, uint64_t member, const char* key) = 0;
    // 0 unless this user is a member.
    virtual uint64_t lobby_owner(uint64_t lobby) = 0;
    // The owner only.
    virtual void set_lobby_game_server(uint64_t lobby, uint32_t ip, uint16_t port,
                                       uint64_t server) = 0;
    // False when none was ever set or this user is not a member.
    virtual bool lobby_game_server(uint64_t lobby, uint32_t& ip, uint16_t& port,
                                   uint64_t& server) = 0;
    // 0 unless this user is a member; an index out of range answers the invalid id 0.
    virtual int lobby_member_count(uint64_t lobby) = 0;
    virtual uint64_t lobby_member_by_index(uint64_t lobby, int index) = 0;
    // Adds a game server to the user's lists (flags: favorite_flag_favorite, favorite_flag_history;
    // last_played in seconds since 1970); its index in them.
    virtual int add_favorite_game(uint32_t app, uint32_t ip, uint16_t connection_port,
                                  uint16_t query_port, uint32_t flags, uint32_t last_played) = 0;
    // Lobby lists. The filters gather until request_lobby_list takes them all for its list: the
    // public lobbies of this app that pass every filter, answered as call result 510
    // (LobbyMatchList). A text or number filter compares the lobby's value under the key with the
    // given one (lobby_compare_*); a lobby without the key fails a number filter and reads as ""
    // for a text filter. A near-value filter orders the list by closeness to the number (lobbies
    // without the key last); the slots filter keeps lobbies with that many free places; every
    // lobby of the hub lies within any distance.
    virtual void add_request_lobby_list_string_filter(const char* key, const char* value,
                                                      int comparison) = 0;
    virtual void add_request_lobby_list_numerical_filter(const char* key, int value,
                                                         int comparison) = 0;
    virtual void add_request_lobby_list_near_value_filter(const char* key, int value) = 0;
    virtual void add_request_lobby_list_filter_slots_available(int slots) = 0;
    virtual void add_request_lobby_list_distance_filter(int distance) = 0;
    virtual uint64_t request_lobby_list() = 0;
    // The lobby at index of the last list answered; the invalid id 0 out of range.
    virtual uint64_t lobby_by_index(int index) = 0;
    // Asks for a lobby's data, which any user may read: callback 505 (LobbyDataUpdate) answers,
    // with success 0 for a lobby that does not exist. False when nothing will answer.
    virtual bool request_lobby_data(uint64_t lobby) = 0;
    // The user's favourites and history, in the order added.
    virtual int favorite_game_count() = 0;
    // False for an index out of range.
    virtual bool favorite_game(int index, SteamFavoriteGame& out) = 0;
    // Removes the entries with all these values; false when there was none.
    virtual bool remove_favorite_game(uint32_t app, uint32_t ip, uint16_t connection_port,
                                      uint16_t query_port, uint32_t flags) = 0;

protected:
    ~SteamMatchmakingApi() = default;
};

bool api_init();
void api_shutdown();
bool is_steam_running();
void run_callbacks();
void game_server_run_callbacks();

// Sets callback's id and registered flag; it then hears every posted callback of that id whose
// kind (client or game server) matches its flags.
void register_callback(SteamCallbackBase* callback, int32_t id);
void unregister_callback(SteamCallbackBase* callback);
// Binds callback to the completion of the call with that handle; it runs once and is then
// unregistered.
void register_call_result(SteamCallbackBase* callback, uint64_t api_call);
void unregister_call_result(SteamCallbackBase* callback, uint64_t api_call);

SteamUserApi* steam_user();
SteamFriendsApi* steam_friends();
SteamAppsApi* steam_apps();
SteamUtilsApi* steam_utils();
SteamClientApi* steam_client();
SteamNetworkingApi* steam_networking();
SteamMatchmakingApi* steam_matchmaking();

} // namespace korvalin::steamworks

// SteamGameServer: the network backend of a Steam game server. It starts the services' game-server
// API with the ports and texts of its settings, logs on anonymously (again after every failure or
// loss of connection, without limit) and keeps its listing (name, map, password flag, player count,
// members' names and scores, key/value data) up to date. Peers join through the join protocol
// (steam_join_protocol.h), which its packet filter catches on channel 0 once the services' policy
// answer has come; admitted peers become members, whose endpoints the connection keeps. A member
// that leaves, or whose endpoint breaks, is dropped. New members are queued as events (at most 64;
// the oldest goes first) for the script to take.
//
// A password-protected server answers a join request with a challenge and admits the peer only on
// a proof made with the password (see the protocol); it holds the password and its derived key in
// memory only. max_players is capped at max_members, so a member list always fits one datagram.
//
// Ownership: made from the network object's allocator by the script function that attaches it, and
// destroyed by the one that shuts it down, after the backend is detached; it owns its transport,
// browsers, members, events and data. Threads: main thread; its callbacks run inside its update's
// game-server callback run, its filter inside the connection's receive. Failure: when the
// game-server API does not start the server stays disconnected for good: it never looks at a
// datagram, its peer id is the invalid id and the listing calls do nothing. Refused sends are
// tried again next update (accept answers, member lists) or not at all (the full answer).
#pragma once

#include "foundation/containers/array.h"
#include "network/network_backend.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "steam/key_value_list.h"
#include "steam/steam_callback.h"
#include "steam/steam_join_protocol.h"
#include "steam/steam_lobby_browser.h"
#include "steam/steam_p2p_transport.h"
#include "steam/steam_server_browser.h"

namespace korvalin {

class Connection;

// All texts NUL-terminated and cut to their array.
struct SteamGameServerSettings {
    i32 max_players = 0;
    // a.b.c.d as a<<24 | b<<16 | c<<8 | d; 0 for any.
    u32 ip_address = 0;
    i32 spectator_port = 0;
    i32 authentication_port = 8766;
    i32 server_port = 27015;
    i32 query_port = 27016;
    char gamedir[64] = {};
    char game_description[256] = {};
    char server_name[64] = {};
    // Empty for an open server.
    char password[32] = {};
    char map[32] = {};
    char server_version[32] = {};
    bool dedicated = false;
};

struct GameServerMember {
    // 1 until the accept answer was handed to the services.
    u8 accept_pending;
    // 1 while the member still has to receive the current member list.
    u8 list_pending;
    char name[join_protocol::name_size];
    i32 score;
};

struct GameServerEvent {
    enum Kind : i32 { member_added = 0 };
    i32 kind;
    PeerId peer;
};

class SteamGameServer final : public NetworkBackend {
public:
    enum State : i32 { connecting = 0, connected = 1, disconnected = 2 };
    static constexpr u32 max_members = join_protocol::max_list_members;
    static constexpr u32 max_events = 64;
    // Challenges waiting for their proof; a new one past this replaces the oldest.
    static constexpr u32 max_challenges = 32;
    static constexpr f32 accept_budget_max = 30.0f;
    static constexpr f32 accept_budget_refill = 10.0f; // per second

    SteamGameServer(Allocator& allocator, const SteamGameServerSettings& settings);
    ~SteamGameServer() override;
    SteamGameServer(const SteamGameServer&) = delete;
    SteamGameServer& operator=(const SteamGameServer&) = delete;

    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override;
    PeerId invalid_peer_id() override { return invalid_peer; }
    void update(float dt) override;
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet& peers) override;
    bool configure(BinaryConfigValue, bool) override { return true; }

    // Keeps the connection, installs the packet filter and starts the game-server API; logs on
    // when it started, else the state is disconnected for good.
    void start(Connection& connection);

    // The packet filter of the transport (context: the server).
    static bool filter_packet(PeerId sender, const u8* bytes, u32 size, void* context);
    void remove_member(PeerId peer);

    // The listing's key/value data, sorted by key; a null value removes the key (and lists it
    // with the empty value).
    void set_data(const char* key, const char* value);
    // Null when the key is absent.
    const char* data(const char* key) const;
    // Nothing for a non-member.
    void set_score(PeerId peer, i32 score);
    // The member's name, "" for a non-member.
    const char* member_name(PeerId peer) const;
    // Every member's id, in admission order.
    void members(Array<PeerId>& out) const;
    // The oldest queued event; false when there is none.
    bool pop_event(GameServerEvent& out);
    // The texts are cut to their arrays; the listing follows at the next update.
    void set_map(const char* map);
    void set_server_name(const char* name);
    // At once; nothing without the game-server API.
    void set_game_tags(const char* tags);
    // 0 without the game-server API.
    u32 app_id() const;

    State state() const { return state_; }
    bool secure() const { return secure_; }
    const SteamGameServerSettings& settings() const { return settings_; }
    SteamP2PTransport& steam_transport() { return transport_; }

private:
    struct Member {
        PeerId peer;
        GameServerMember value;
    };
    struct Challenge {
        PeerId peer;
        u8 nonce[join_protocol::nonce_size];
        char name[join_protocol::name_size];
    };

    void log_on();
    void push_server_data();
    void handle_packet(PeerId sender, const u8* bytes, u32 size);
    void handle_join_request(PeerId sender, const u8* bytes, u32 size);
    void handle_proof(PeerId sender, const u8* bytes, u32 size);
    void admit(PeerId sender, const char* name);
    void mark_list_pending();
    void push_event(const GameServerEvent& event);
    bool send(PeerId peer, const u8* bytes, u32 size);
    Member* find_member(PeerId peer);
    const Member* find_member(PeerId peer) const;

    void on_session_request(const steamworks::P2PSessionRequest& request);
    void on_session_failure(const steamworks::P2PSessionConnectFail&) {}
    void on_connected(const steamworks::ServersConnected&);
    void on_connect_failure(const steamworks::ServerConnectFailure& failure);
    void on_disconnected(const steamworks::ServersDisconnected& lost);
    void on_policy(const steamworks::PolicyResponse& policy);

    // Destroyed in reverse: the browsers and the transport before the callbacks.
    SteamCallback<SteamGameServer, steamworks::P2PSessionRequest> session_request_;
    SteamCallback<SteamGameServer, steamworks::P2PSessionConnectFail> session_failure_;
    SteamCallback<SteamGameServer, steamworks::ServersConnected> connected_;
    SteamCallback<SteamGameServer, steamworks::ServerConnectFailure> connect_failure_;
    SteamCallback<SteamGameServer, steamworks::ServersDisconnected> disconnected_;
    SteamCallback<SteamGameServer, steamworks::PolicyResponse> policy_;
    Connection* connection_ = nullptr;
    SteamP2PTransport transport_;
    SteamServerBrowser server_browser_;
    SteamLobbyBrowser lobby_browser_;
    State state_ = connecting;
    bool servers_connected_ = false;
    bool policy_received_ = false;
    bool secure_ = false;
    bool heartbeats_on_ = false;
    bool filter_installed_ = false;
    bool dirty_ = false;
    SteamGameServerSettings settings_;
    PodArray<Member> members_;
    GameServerEvent events_[max_events] = {};
    u32 event_first_ = 0;
    u32 event_count_ = 0;
    KeyValueList data_;
    f32 accept_budget_ = accept_budget_max;
    // The password's key and salt, and the challenges sent, oldest first.
    u8 key_[join_protocol::key_size] = {};
    u8 salt_[join_protocol::salt_size] = {};
    bool key_ready_ = false;
    Challenge challenges_[max_challenges] = {};
    u32 challenge_count_ = 0;
};

} // namespace korvalin

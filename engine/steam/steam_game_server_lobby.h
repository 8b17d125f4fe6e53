// SteamGameServerLobby: a client's place in a Steam game server. It pings the server's query port
// to learn the server's id, asks to join over the join protocol (steam_join_protocol.h), answering
// a password server's challenge with a proof made from the password, and then follows the member
// list the server sends (asking the services for the names of members it had not listed before)
// and keeps the description texts of its accept answer; it fetches the server's rules (key/value
// data) on request and, once asked to, every 30 seconds.
//
// Its packet filter sits on the Steam transport while it lives: from the server it takes every
// packet while joining, the join-protocol ones once joined (the rest goes to the connection) and
// every packet after a failure; from anyone else it takes only join-protocol packets.
//
// Ownership: made by create from the network object's allocator and registered in its lobby list;
// destroyed by the leave function or the backend's shutdown, which sends LEAVE_SERVER, cancels the
// queries that still run and removes the filter. The connection and transport must outlive it.
// Threads: main thread; query answers arrive inside the client callback runs. Failure: a ping
// that fails, 20 seconds without an answer to the join request, or the server's endpoint
// breaking end in failed with reason timeout; a full server in failed with reason
// server_is_full. A failed rules query keeps the rules there were.
#pragma once

#include "foundation/containers/array.h"
#include "network/network_lobby.h"
#include "platform/steamworks/steam_matchmaking_servers_api.h"
#include "steam/key_value_list.h"
#include "steam/steam_join_protocol.h"

namespace korvalin {

class Connection;
class SteamP2PTransport;

class SteamGameServerLobby final : public NetworkLobby,
                                   steamworks::SteamPingResponse,
                                   steamworks::SteamRulesResponse {
public:
    enum State : u32 { joining = 0, joined = 1, failed = 2 };
    enum FailReason : u32 { no_failure = 0, timeout = 1, server_is_full = 2 };
    static constexpr f32 join_time = 20.0f;
    static constexpr f32 refresh_time = 30.0f;

    // Installs the filter and starts the ping of ip (host order) at the query port; null (the
    // transport logs it) when the transport has no filter place left. A null or empty password is
    // none.
    static SteamGameServerLobby* create(Allocator& allocator, Connection& connection,
                                        SteamP2PTransport& transport, u32 ip, u16 query_port,
                                        const char* password);
    // Through create only: it installs the filter and starts the ping.
    SteamGameServerLobby(Allocator& allocator, Connection& connection, SteamP2PTransport& transport,
                         u32 ip, u16 query_port, const char* password);
    ~SteamGameServerLobby() override;
    SteamGameServerLobby(const SteamGameServerLobby&) = delete;
    SteamGameServerLobby& operator=(const SteamGameServerLobby&) = delete;

    void update(float dt) override;
    // The member list and the server.
    void add_peers_in_use(PeerIdSet& peers) override;

    State state() const { return state_; }
    FailReason fail_reason() const { return fail_reason_; }
    // The server's id, 0 before the ping answered.
    PeerId server_id() const { return server_id_; }
    const PodArray<PeerId>& members() const { return members_; }
    void auto_update_data() { auto_refresh_ = true; }
    // Starts a rules query unless one runs.
    void request_data();
    // The value of the last complete rules, null when the key is absent.
    const char* data(const char* key) const;
    const char* game_description() const { return texts_.description; }
    const char* server_name() const { return texts_.server_name; }
    const char* server_version() const { return texts_.version; }
    // Where the join object looks for its server, and whether it holds a password.
    u32 server_ip() const { return server_ip_; }
    u16 query_port() const { return query_port_; }
    bool has_password() const { return password_[0] != 0; }

    // The packet filter (context: the lobby).
    static bool filter_packet(PeerId sender, const u8* bytes, u32 size, void* context);

private:
    enum PingState : u32 { ping_idle = 0, ping_running = 1, ping_responded = 2, ping_failed = 3 };

    bool filter(PeerId sender, const u8* bytes, u32 size);
    void on_accepted(const u8* bytes, u32 size);
    void on_server_list(const u8* bytes, u32 size);
    void on_challenge(const u8* bytes, u32 size);
    void send_join_request();
    bool send(const u8* bytes, u32 size);
    void fail(FailReason reason);

    void server_responded(const steamworks::GameServerDetails& details) override;
    void server_failed_to_respond() override;
    void rules_responded(const char* rule, const char* value) override;
    void rules_failed_to_respond() override;
    void rules_refresh_complete() override;

    State state_ = joining;
    FailReason fail_reason_ = no_failure;
    Connection& connection_;
    SteamP2PTransport& transport_;
    // Kept only in memory, for the server's challenge.
    char password_[32] = {};
    // As pinged; as the session reports it once the server accepted.
    u32 server_ip_;
    bool ping_pending_ = true;
    bool join_request_sent_ = false;
    PingState ping_state_ = ping_idle;
    steamworks::ServerQuery ping_query_ = steamworks::invalid_server_query;
    PeerId pinged_server_id_ = 0;
    PeerId server_id_ = 0;
    f32 join_timer_ = 0.0f;
    PodArray<PeerId> members_;
    // The list before the last one, to find the members that are new.
    PodArray<PeerId> previous_members_;
    bool auto_refresh_ = false;
    u16 query_port_;
    u16 connection_port_ = 0;
    f32 refresh_timer_ = refresh_time;
    bool fetching_ = false;
    steamworks::ServerQuery rules_query_ = steamworks::invalid_server_query;
    KeyValueList pending_rules_;
    KeyValueList rules_;
    join_protocol::AcceptedTexts texts_ = {};
};

} // namespace korvalin

/*
 * Drives a client's join to a Steam game server as a state machine that update steps. create
 * installs the packet filter and starts the ping; the ping callbacks only record a result, which
 * update turns into server_id_ or a failure. From then on filter recognises the server's packets,
 * and its accept or refusal moves the state on from joining. Rules travel separately: request_data
 * starts a query, the callbacks collect into pending_rules_, and a complete answer replaces
 * rules_, which data reads.
 */
#include "steam/steam_game_server_lobby.h"

#include "foundation/memory/memory_globals.h"
#include "network/connection.h"
#include "platform/steamworks/steam_friends_api.h"
#include "steam/steam_p2p_transport.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace korvalin {

namespace jp = join_protocol;

SteamGameServerLobby* SteamGameServerLobby::create(Allocator& allocator, Connection& connection,
                                                   SteamP2PTransport& transport, u32 ip,
                                                   u16 query_port, const char* password) {
    auto* lobby = make_object<SteamGameServerLobby>(allocator, allocator, connection, transport, ip,
                                                    query_port, password);
    if (!lobby)
        return nullptr;
    // If the transport refuses the filter, the destructor run here finds server_id_ 0, an idle
    // ping and fetching_ false, so it sends no leave packet and cancels no query.
    if (!transport.add_filter(&SteamGameServerLobby::filter_packet, lobby)) {
        delete_object(allocator, lobby);
        return nullptr;
    }
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    // Without the servers interface, or when no query starts, the lobby is still returned; its
    // ping counts as failed and the first update ends it with timeout.
    lobby->ping_query_ =
        servers ? servers->ping_server(ip, query_port, lobby) : steamworks::invalid_server_query;
    lobby->ping_state_ =
        lobby->ping_query_ == steamworks::invalid_server_query ? ping_failed : ping_running;
    return lobby;
}

SteamGameServerLobby::SteamGameServerLobby(Allocator& allocator, Connection& connection,
                                           SteamP2PTransport& transport, u32 ip, u16 query_port,
                                           const char* password)
    : connection_(connection), transport_(transport), server_ip_(ip), members_(allocator),
      previous_members_(allocator), query_port_(query_port), pending_rules_(allocator),
      rules_(allocator) {
    if (password) {
        // The array starts zeroed and at most 31 of its 32 bytes are written, so the terminator
        // survives. A 40-character password is cut to its first 31.
        size_t length = strnlen(password, sizeof password_ - 1);
        std::memcpy(password_, password, length);
    }
}

SteamGameServerLobby::~SteamGameServerLobby() {
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    if (servers && fetching_)
        servers->cancel_server_query(rules_query_);
    // server_id_ stays set after a failure, so a join that timed out or was refused still sends
    // the leave packet; a lobby that never adopted a pinged id sends none.
    if (server_id_ != 0) {
        u8 leave[jp::header_size];
        send(leave, jp::write_header(leave, jp::leave_server));
    }
    transport_.remove_filter(&SteamGameServerLobby::filter_packet, this);
    if (servers && ping_state_ == ping_running)
        servers->cancel_server_query(ping_query_);
    std::memset(password_, 0, sizeof password_);
}

void SteamGameServerLobby::update(float dt) {
    switch (state_) {
    case joining:
        if (ping_pending_) {
            if (ping_state_ == ping_responded) {
                ping_pending_ = false;
                server_id_ = pinged_server_id_;
                // The 20 seconds begin when the ping result is adopted, not when the lobby is
                // made. With a dt of 0.5, the fortieth update after this one brings the timer to 0
                // and fails the join.
                join_timer_ = join_time;
            } else if (ping_state_ == ping_failed) {
                ping_pending_ = false;
                fail(timeout);
            }
            return;
        }
        // A failed send leaves the flag false, so each further update tries again until one
        // succeeds or the timer runs out.
        if (!join_request_sent_)
            send_join_request();
        join_timer_ -= dt;
        if (join_timer_ <= 0.0f)
            fail(timeout);
        return;
    case joined:
        if (auto_refresh_) {
            refresh_timer_ -= dt;
            if (refresh_timer_ <= 0.0f) {
                refresh_timer_ = refresh_time;
                request_data();
            }
        }
        if (connection_.is_broken(server_id_))
            fail(timeout);
        return;
    case failed:
        return;
    }
}

void SteamGameServerLobby::add_peers_in_use(PeerIdSet& peers) {
    for (PeerId member : members_)
        peers.get_or_insert(member);
    peers.get_or_insert(server_id_);
}

void SteamGameServerLobby::request_data() {
    if (fetching_)
        return;
    steamworks::SteamMatchmakingServersApi* servers = steamworks::steam_matchmaking_servers();
    if (!servers)
        return;
    // A failed query leaves the rules it had already received in pending_rules_; clearing here
    // keeps them out of the next answer.
    pending_rules_.clear();
    rules_query_ = servers->server_rules(server_ip_, query_port_, this);
    // With an invalid handle no callback would come to reset fetching_, and a true value would
    // block every later request.
    fetching_ = rules_query_ != steamworks::invalid_server_query;
}

const char* SteamGameServerLobby::data(const char* key) const {
    return rules_.find(key);
}

bool SteamGameServerLobby::filter_packet(PeerId sender, const u8* bytes, u32 size, void* context) {
    return static_cast<SteamGameServerLobby*>(context)->filter(sender, bytes, size);
}

bool SteamGameServerLobby::filter(PeerId sender, const u8* bytes, u32 size) {
    bool protocol = jp::is_join_packet(bytes, size);
    // True takes the packet, false leaves it to the connection. Until update adopts the pinged id,
    // server_id_ is 0 and even the server's own packets get only the protocol check.
    if (server_id_ == 0 || sender != server_id_)
        return protocol;
    switch (state_) {
    case failed:
        return true;
    case joined:
        if (jp::packet_kind(bytes, size) == jp::server_list)
            on_server_list(bytes, size);
        return protocol;
    case joining:
        switch (jp::packet_kind(bytes, size)) {
        case jp::request_join_accepted:
            on_accepted(bytes, size);
            break;
        case jp::request_server_full:
            fail(server_is_full);
            break;
        case jp::join_challenge:
            on_challenge(bytes, size);
            break;
        }
        return true;
    }
    return true;
}

void SteamGameServerLobby::on_accepted(const u8* bytes, u32 size) {
    jp::read_accepted(bytes, size, texts_);
    state_ = joined;
    steamworks::P2PSessionState session;
    steamworks::SteamNetworkingApi* networking = transport_.networking();
    // The address the session reports replaces the pinged one for later rules queries and the
    // history entry; without a session state the pinged address stays.
    if (networking && networking->p2p_session_state(server_id_, session)) {
        server_ip_ = session.remote_ip;
        connection_port_ = session.remote_port;
    }
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    if (matchmaking && utils)
        matchmaking->add_favorite_game(utils->app_id(), server_ip_, connection_port_, query_port_,
                                       steamworks::favorite_flag_history, u32(std::time(nullptr)));
    if (auto_refresh_)
        request_data();
}

void SteamGameServerLobby::on_server_list(const u8* bytes, u32 size) {
    // Both arrays share the allocator: the swap exchanges storage and cannot fail.
    previous_members_.swap(members_);
    // After the swap members_ holds the list before last, so it is emptied before reading. With
    // {A, B} known and {B, C} received, previous_members_ is {A, B}, members_ becomes {B, C} and
    // only C's name is requested.
    members_.clear();
    jp::read_server_list(bytes, size, [this](PeerId id) { members_.push_back(id); });
    // The names of members not listed before are fetched now, so that they are known by the
    // time the script shows them.
    steamworks::SteamFriendsExApi* friends = steamworks::steam_friends_ex();
    if (!friends)
        return;
    for (PeerId id : members_)
        if (std::find(previous_members_.begin(), previous_members_.end(), id) ==
            previous_members_.end())
            friends->request_user_information(id, true);
}

// The key comes from the password and the packet's salt; the proof comes from that key, the nonce
// and both ids, which ties it to this user and server. join_timer_ is not restarted, so the whole
// exchange must fit in the 20 seconds.
void SteamGameServerLobby::on_challenge(const u8* bytes, u32 size) {
    u8 nonce[jp::nonce_size], salt[jp::salt_size], key[jp::key_size], proof[jp::proof_size];
    steamworks::SteamUserApi* user = steamworks::steam_user();
    // Without a password there is nothing to prove: the server stays silent and the join times
    // out.
    if (!password_[0] || !user || !jp::read_challenge(bytes, size, nonce, salt) ||
        !jp::derive_key(password_, salt, key) ||
        !jp::compute_proof(key, nonce, user->steam_id(), server_id_, proof))
        return;
    std::memset(key, 0, sizeof key);
    u8 packet[jp::proof_packet_size];
    send(packet, jp::write_proof(packet, proof));
}

void SteamGameServerLobby::send_join_request() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    steamworks::SteamFriendsApi* friends = steamworks::steam_friends();
    const char* name = user && friends ? friends->persona_name(user->steam_id()) : nullptr;
    u8 packet[jp::request_size_max];
    join_request_sent_ = send(packet, jp::write_join_request(packet, name ? name : ""));
}

bool SteamGameServerLobby::send(const u8* bytes, u32 size) {
    steamworks::SteamNetworkingApi* networking = transport_.networking();
    return networking &&
           networking->send_p2p_packet(server_id_, bytes, size, steamworks::p2p_reliable,
                                       SteamP2PTransport::connection_channel);
}

void SteamGameServerLobby::fail(FailReason reason) {
    state_ = failed;
    fail_reason_ = reason;
}

void SteamGameServerLobby::server_responded(const steamworks::GameServerDetails& details) {
    ping_state_ = ping_responded;
    pinged_server_id_ = details.steam_id;
}

void SteamGameServerLobby::server_failed_to_respond() {
    ping_state_ = ping_failed;
}

void SteamGameServerLobby::rules_responded(const char* rule, const char* value) {
    pending_rules_.set(rule, value);
}

void SteamGameServerLobby::rules_failed_to_respond() {
    fetching_ = false;
}

// Swapping the whole list drops keys the server no longer reports: if "mode" was held before and
// is absent from the new answer, data("mode") returns null afterwards.
void SteamGameServerLobby::rules_refresh_complete() {
    fetching_ = false;
    rules_.swap(pending_rules_);
    pending_rules_.clear();
}

} // namespace korvalin

/*
 * Runs a game server's presence on Steam and decides which peers become members. update drives it
 * all: it runs the Steam callbacks, which move the state between connecting and connected, then
 * sends owed accept answers, drops broken members, pushes a changed listing and sends member
 * lists. Join datagrams come in separately through filter_packet and end in admit, directly on an
 * open server or after a challenge and proof on one with a password. Both paths meet in members_,
 * whose pending flags and the shared dirty_ flag leave work for the next update. start must run
 * once before any of this has effect, as it supplies the connection and the filter.
 */
#include "steam/steam_game_server.h"

#include "foundation/log.h"
#include "network/connection.h"
#include "platform/os/random_bytes.h"
#include "steam/steam_result_texts.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace korvalin {

namespace jp = join_protocol;

namespace {

constexpr const char* log_tag = "SteamGameServer";

// Cuts to N - 1 characters and terminates the result, so a char[32] keeps at most 31. strnlen
// stops at that bound, so a longer source is not read further.
template <size_t N> void copy_text(char (&out)[N], const char* text) {
    size_t length = text ? strnlen(text, N - 1) : 0;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

SteamGameServer::SteamGameServer(Allocator& allocator, const SteamGameServerSettings& settings)
    : session_request_(this, &SteamGameServer::on_session_request,
                       steamworks::p2p_session_request_callback, true),
      session_failure_(this, &SteamGameServer::on_session_failure,
                       steamworks::p2p_session_connect_fail_callback, true),
      connected_(this, &SteamGameServer::on_connected, steamworks::servers_connected_callback,
                 true),
      connect_failure_(this, &SteamGameServer::on_connect_failure,
                       steamworks::server_connect_failure_callback, true),
      disconnected_(this, &SteamGameServer::on_disconnected,
                    steamworks::servers_disconnected_callback, true),
      policy_(this, &SteamGameServer::on_policy, steamworks::policy_response_callback, true),
      settings_(settings), members_(allocator), data_(allocator) {
    // Negative counts become 0, which makes a server that answers every join as full. The upper
    // cap is also what lets update use stack arrays of max_members entries.
    settings_.max_players = std::clamp(settings_.max_players, 0, i32(max_members));
    // Texts handed in may lack their NUL.
    settings_.gamedir[sizeof settings_.gamedir - 1] = '\0';
    settings_.game_description[sizeof settings_.game_description - 1] = '\0';
    settings_.server_name[sizeof settings_.server_name - 1] = '\0';
    settings_.password[sizeof settings_.password - 1] = '\0';
    settings_.map[sizeof settings_.map - 1] = '\0';
    settings_.server_version[sizeof settings_.server_version - 1] = '\0';
    // admit adds a member only while the size is below max_players, so the list never outgrows
    // this capacity.
    members_.set_capacity(u32(settings_.max_players));
    if (settings_.password[0]) {
        // The salt is drawn once per server object and goes out with each challenge. If either
        // step fails, key_ready_ stays false and handle_join_request stops before making a
        // challenge, so the unset key is never used for a proof.
        key_ready_ = os::random_bytes(salt_, sizeof salt_) &&
                     jp::derive_key(settings_.password, salt_, key_);
        if (!key_ready_)
            log_info(log_tag, "No key for the join password: no peer can join.");
    }
}

SteamGameServer::~SteamGameServer() {
    // The filter was registered with this object as its context, so it has to go before the object
    // does. The flag limits this to a filter that add_filter accepted.
    if (filter_installed_)
        transport_.remove_filter(&SteamGameServer::filter_packet, this);
    if (steamworks::SteamGameServerApi* server = steamworks::steam_game_server()) {
        server->enable_heartbeats(false);
        server->log_off();
        steamworks::game_server_shutdown();
    }
    std::memset(key_, 0, sizeof key_);
}

PeerId SteamGameServer::peer_id() {
    steamworks::SteamGameServerApi* server = steamworks::steam_game_server();
    return server ? server->server_steam_id() : invalid_peer;
}

void SteamGameServer::start(Connection& connection) {
    connection_ = &connection;
    // The filter goes in before the API starts. Until the state is connected it takes every
    // datagram unread, so nothing is admitted in between.
    filter_installed_ = transport_.add_filter(&SteamGameServer::filter_packet, this);
    if (steamworks::game_server_init(settings_.ip_address, u16(settings_.authentication_port),
                                     u16(settings_.server_port), u16(settings_.query_port),
                                     steamworks::server_mode_authentication_and_secure,
                                     settings_.server_version))
        log_on();
    else
        state_ = disconnected;
}

// Shared by start and by both callbacks that report a lost or failed connection. It always ends in
// connecting, so on_policy has to come again before the filter handles join packets.
void SteamGameServer::log_on() {
    steamworks::SteamGameServerApi* server = steamworks::steam_game_server();
    if (server) {
        if (settings_.spectator_port != 0)
            server->set_spectator_port(u16(settings_.spectator_port));
        // Steam wants the product, description and mod directory set before the log on, so
        // log_on_anonymous comes last.
        server->set_product(settings_.gamedir);
        server->set_game_description(settings_.game_description);
        server->set_mod_dir(settings_.gamedir);
        server->set_dedicated_server(settings_.dedicated);
        server->set_password_protected(settings_.password[0] != '\0');
        server->set_map_name(settings_.map);
        server->set_server_name(settings_.server_name);
        server->log_on_anonymous();
    }
    state_ = connecting;
}

void SteamGameServer::push_server_data() {
    steamworks::SteamGameServerApi* server = steamworks::steam_game_server();
    if (!server)
        return;
    // Cleared only once the API is known to be there. Without it the early return keeps the flag,
    // and the change is pushed by a later update.
    dirty_ = false;
    server->set_server_name(settings_.server_name);
    server->set_max_player_count(settings_.max_players);
    server->set_password_protected(settings_.password[0] != '\0');
    server->set_map_name(settings_.map);
    server->set_bot_player_count(0);
    for (const Member& member : members_)
        server->update_user_data(member.peer, member.value.name, u32(member.value.score));
    // Heartbeats start after the first full push, so the server is not announced before its name,
    // map and player limit are set.
    if (!heartbeats_on_) {
        server->enable_heartbeats(true);
        heartbeats_on_ = true;
    }
}

void SteamGameServer::update(float dt) {
    // send goes through the transport's networking pointer, so it is refreshed before anything in
    // this update is sent.
    transport_.set_networking(steamworks::steam_game_server_networking());
    // The on_ handlers run inside this call. A dirty_ set by on_connected is therefore pushed
    // further down in the same update.
    steamworks::game_server_run_callbacks();

    u8 accepted[jp::accepted_size];
    jp::write_accepted(accepted, settings_.game_description, settings_.server_name,
                       settings_.server_version);
    u32 kept = 0;
    // Compacts in place: kept counts the survivors and never passes i, so each copy goes to its
    // own or an earlier slot and admission order holds. With members A, B, C and B broken, C moves
    // to slot 1 and the size becomes 2.
    for (u32 i = 0; i < members_.size(); ++i) {
        Member& member = members_[i];
        if (member.value.accept_pending && send(member.peer, accepted, sizeof accepted)) {
            log_info(log_tag, "Accept answer sent to %" PRIx64, member.peer);
            member.value.accept_pending = 0;
        }
        if (connection_ && connection_->is_broken(member.peer)) {
            log_info(log_tag, "Removing game server member %" PRIx64 " since connection is broken",
                     member.peer);
            // Runs while members_ still has its old size, so it reaches both the members already
            // kept and those not yet visited; the latter carry the flag along when copied.
            mark_list_pending();
            continue;
        }
        members_[kept++] = member;
    }
    members_.resize(kept);

    if (dirty_)
        push_server_data();

    // The list is built only when someone can receive it. A member whose accept answer is still
    // unsent is left out, so the accept answer always goes before the list, though both can go in
    // one update.
    bool list_due = false;
    for (const Member& member : members_)
        list_due |= !member.value.accept_pending && member.value.list_pending;
    if (list_due) {
        u8 list[jp::list_size(max_members)];
        PeerId ids[max_members];
        for (u32 i = 0; i < members_.size(); ++i)
            ids[i] = members_[i].peer;
        u32 size = jp::write_server_list(list, ids, members_.size());
        for (Member& member : members_) {
            // The flag falls only when the send is taken, so a refused member alone is tried again
            // next update.
            if (!member.value.accept_pending && member.value.list_pending &&
                send(member.peer, list, size))
                member.value.list_pending = 0;
        }
    }
    // With dt 0.05 an update adds 0.5, so an emptied budget pays for one more session after two
    // updates. The cap limits a burst to 30.
    accept_budget_ = std::min(accept_budget_max, accept_budget_ + dt * accept_budget_refill);
}

void SteamGameServer::add_peers_in_use(PeerIdSet& peers) {
    for (const Member& member : members_)
        peers.get_or_insert(member.peer);
}

// Returning true marks the datagram as taken; false leaves it to the connection. While not
// connected, every datagram is taken and dropped, ordinary game traffic included.
bool SteamGameServer::filter_packet(PeerId sender, const u8* bytes, u32 size, void* context) {
    auto* server = static_cast<SteamGameServer*>(context);
    if (server->state_ != connected)
        return true;
    if (!jp::is_join_packet(bytes, size))
        return false;
    server->handle_packet(sender, bytes, size);
    return true;
}

void SteamGameServer::handle_packet(PeerId sender, const u8* bytes, u32 size) {
    i32 kind = jp::packet_kind(bytes, size);
    switch (kind) {
    case -1:
        return;
    case jp::leave_server:
        log_info(log_tag, "Peer %" PRIx64 " wants to leave server", sender);
        remove_member(sender);
        return;
    case jp::request_join_server:
        handle_join_request(sender, bytes, size);
        return;
    case jp::join_proof:
        handle_proof(sender, bytes, size);
        return;
    default:
        log_info(log_tag, "Ignoring game server packet %s (%i)", jp::kind_name(u32(kind)), kind);
    }
}

// An open server admits at once. Otherwise the peer's name is parked in a challenge, and
// handle_proof later admits under that name, as the proof itself brings none.
void SteamGameServer::handle_join_request(PeerId sender, const u8* bytes, u32 size) {
    log_info(log_tag, "Join request received from %" PRIx64, sender);
    char name[jp::name_size];
    if (!jp::read_join_request(bytes, size, name))
        return;
    if (!settings_.password[0]) {
        admit(sender, name);
        return;
    }
    if (!key_ready_)
        return;
    // One challenge per peer: a new request replaces the one before.
    u32 slot = 0;
    // The search ends at challenge_count_ when the peer has no entry, which the next test uses to
    // mean a new slot.
    while (slot < challenge_count_ && challenges_[slot].peer != sender)
        ++slot;
    if (slot == challenge_count_) {
        if (challenge_count_ == max_challenges) {
            // Entry 0 is the oldest, so shifting the others down by one drops it and frees the
            // last slot.
            std::memmove(challenges_, challenges_ + 1, sizeof(Challenge) * (max_challenges - 1));
            --challenge_count_;
        }
        slot = challenge_count_++;
    }
    Challenge& challenge = challenges_[slot];
    challenge.peer = sender;
    copy_text(challenge.name, name);
    if (!os::random_bytes(challenge.nonce, sizeof challenge.nonce)) {
        challenges_[slot] = challenges_[--challenge_count_];
        return;
    }
    u8 packet[jp::challenge_size];
    send(sender, packet, jp::write_challenge(packet, challenge.nonce, salt_));
}

void SteamGameServer::handle_proof(PeerId sender, const u8* bytes, u32 size) {
    u32 slot = 0;
    while (slot < challenge_count_ && challenges_[slot].peer != sender)
        ++slot;
    if (slot == challenge_count_)
        return;
    // Each nonce answers one proof, right or wrong: a captured proof never works twice.
    Challenge challenge = challenges_[slot];
    // Closes the gap while keeping the oldest first: with 4 challenges and slot 1, the 2 entries
    // behind it move down. The entry was copied out beforehand because this overwrites it.
    std::memmove(challenges_ + slot, challenges_ + slot + 1,
                 sizeof(Challenge) * (challenge_count_ - slot - 1));
    --challenge_count_;
    u8 proof[jp::proof_size], expected[jp::proof_size];
    // The expected proof covers this challenge's nonce, the sender and this server's id, so a
    // proof made for another peer or server does not match. A failure gets no answer; the peer has
    // to request a join again.
    if (!jp::read_proof(bytes, size, proof) ||
        !jp::compute_proof(key_, challenge.nonce, sender, peer_id(), expected) ||
        !jp::proofs_equal(proof, expected))
        return;
    log_info(log_tag, "Password verified from %" PRIx64, sender);
    admit(sender, challenge.name);
}

void SteamGameServer::admit(PeerId sender, const char* name) {
    // A member that joins again is taken out first, so it does not compete with itself for room.
    // On a full server of 8 the size falls to 7 and the peer gets back in, at the end of the
    // order, with a score of 0 and a new accept answer due.
    if (Member* member = find_member(sender)) {
        members_.erase(member);
        mark_list_pending();
    }
    if (members_.size() < u32(settings_.max_players)) {
        log_info(log_tag, "Adding member %" PRIx64, sender);
        Member member{sender, {1, 1, {}, 0}};
        copy_text(member.value.name, name);
        members_.push_back(member);
        push_event({GameServerEvent::member_added, sender});
        dirty_ = true;
        mark_list_pending();
        return;
    }
    log_info(log_tag, "Server is full, sending reply to %" PRIx64, sender);
    u8 full[jp::header_size];
    send(sender, full, jp::write_header(full, jp::request_server_full));
}

void SteamGameServer::remove_member(PeerId peer) {
    Member* member = find_member(peer);
    if (!member)
        return;
    members_.erase(member);
    log_info(log_tag, "Removing game server member %" PRIx64, peer);
    mark_list_pending();
}

// Call after every change of membership: the list is sent whole, so each member needs it again.
void SteamGameServer::mark_list_pending() {
    for (Member& member : members_)
        member.value.list_pending = 1;
}

// A ring whose next free slot is first plus count, modulo max_events. When full, with first 5 and
// count 64, the oldest is dropped, first becomes 6 and the new event lands in (6 + 63) % 64 = 5,
// the slot just freed.
void SteamGameServer::push_event(const GameServerEvent& event) {
    if (event_count_ == max_events) {
        event_first_ = (event_first_ + 1) % max_events;
        --event_count_;
    }
    events_[(event_first_ + event_count_++) % max_events] = event;
}

bool SteamGameServer::pop_event(GameServerEvent& out) {
    if (event_count_ == 0)
        return false;
    out = events_[event_first_];
    event_first_ = (event_first_ + 1) % max_events;
    --event_count_;
    return true;
}

// False means the packet was not taken, either because there is no networking interface or because
// Steam refused it. Callers that need a retry keep their pending flag on false.
bool SteamGameServer::send(PeerId peer, const u8* bytes, u32 size) {
    steamworks::SteamNetworkingApi* networking = transport_.networking();
    return networking && networking->send_p2p_packet(peer, bytes, size, steamworks::p2p_reliable,
                                                     SteamP2PTransport::connection_channel);
}

// The pointer goes into members_, so it must not be used after an erase or an added member.
SteamGameServer::Member* SteamGameServer::find_member(PeerId peer) {
    for (Member& member : members_)
        if (member.peer == peer)
            return &member;
    return nullptr;
}

const SteamGameServer::Member* SteamGameServer::find_member(PeerId peer) const {
    // The cast selects the other overload, which changes nothing; without it this function would
    // call itself.
    return const_cast<SteamGameServer*>(this)->find_member(peer);
}

// Unlike the name and map, this goes to Steam at once and does not wait for dirty_. The local copy
// is updated even without the API, so data still answers from it.
void SteamGameServer::set_data(const char* key, const char* value) {
    if (steamworks::SteamGameServerApi* server = steamworks::steam_game_server())
        server->set_key_value(key, value ? value : "");
    if (value)
        data_.set(key, value);
    else
        data_.erase(key);
}

const char* SteamGameServer::data(const char* key) const {
    return data_.find(key);
}

void SteamGameServer::set_score(PeerId peer, i32 score) {
    if (Member* member = find_member(peer)) {
        member->value.score = score;
        dirty_ = true;
    }
}

// The text lies inside the member's record, so copy it if it has to outlast a change of
// membership.
const char* SteamGameServer::member_name(PeerId peer) const {
    const Member* member = find_member(peer);
    return member ? member->value.name : "";
}

void SteamGameServer::members(Array<PeerId>& out) const {
    out.clear();
    for (const Member& member : members_)
        out.push_back(member.peer);
}

void SteamGameServer::set_map(const char* map) {
    copy_text(settings_.map, map);
    dirty_ = true;
}

void SteamGameServer::set_server_name(const char* name) {
    copy_text(settings_.server_name, name);
    dirty_ = true;
}

void SteamGameServer::set_game_tags(const char* tags) {
    if (steamworks::SteamGameServerApi* server = steamworks::steam_game_server())
        server->set_game_tags(tags);
}

u32 SteamGameServer::app_id() const {
    steamworks::SteamUtilsApi* utils = steamworks::steam_game_server_utils();
    return utils ? utils->app_id() : 0;
}

void SteamGameServer::on_session_request(const steamworks::P2PSessionRequest& request) {
    // With room left, sessions are accepted freely. On a full server each costs 1 from the budget,
    // which still lets a peer connect and be told the server is full; below 1 the request is
    // ignored.
    if (members_.size() >= u32(settings_.max_players)) {
        if (accept_budget_ < 1.0f)
            return;
        accept_budget_ -= 1.0f;
    }
    log_info(log_tag, "Accepted connection from %" PRIx64 ".", request.remote);
    if (steamworks::SteamNetworkingApi* networking = steamworks::steam_game_server_networking())
        networking->accept_p2p_session(request.remote);
}

void SteamGameServer::on_connected(const steamworks::ServersConnected&) {
    if (state_ != connecting)
        return;
    servers_connected_ = true;
    // The state stays connecting here; only on_policy moves it to connected.
    dirty_ = true;
}

void SteamGameServer::on_connect_failure(const steamworks::ServerConnectFailure& failure) {
    if (state_ != connecting)
        return;
    log_info(log_tag, "Game server failed to connect to Steam. Error code: %s",
             steam_result_text(u32(failure.result)));
    log_info(log_tag, "Retrying connect.");
    log_on();
}

void SteamGameServer::on_disconnected(const steamworks::ServersDisconnected& lost) {
    // The disconnected state comes only from a failed start, so this keeps a server that never
    // started from logging on. In the other states members stay and a new log on begins.
    if (state_ == disconnected)
        return;
    log_info(log_tag, "Game server disconnected from Steam. Error code: %s",
             steam_result_text(u32(lost.result)));
    servers_connected_ = false;
    policy_received_ = false;
    log_on();
}

void SteamGameServer::on_policy(const steamworks::PolicyResponse&) {
    // Only the first answer after a log on counts; one that comes while already connected changes
    // nothing.
    if (state_ != connecting)
        return;
    policy_received_ = true;
    state_ = connected;
    steamworks::SteamGameServerApi* server = steamworks::steam_game_server();
    secure_ = server && server->server_secure();
    log_info(log_tag, "Game server is %sVAC secure", secure_ ? "" : "not ");
}

} // namespace korvalin

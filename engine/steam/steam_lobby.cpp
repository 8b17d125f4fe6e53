/*
 * Ties one Steam matchmaking lobby to an object whose state follows two asynchronous service
 * calls. A lobby starts pending, arms the call result that matches how it was made, and turns
 * joined or failed when the answer reaches its handler in a later callback run. Operations fetch
 * the service interface at the moment of use and fall back to doing nothing or to an empty answer
 * when it is absent. Only the member readers and the destructor look at the state; the data and
 * host operations pass on whatever id the lobby holds.
 */
#include "steam/steam_lobby.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "steam/steam_id.h"
#include "steam/steam_result_texts.h"

namespace korvalin {

namespace {

// Turns null into "", so the script binding that pushes this text gives a string and not nil.
const char* own_or_empty(const char* text) {
    return text ? text : "";
}

} // namespace

// Both call results are bound to their handlers here but wait until create or join arms one of
// them; a lobby uses just one.
SteamLobby::SteamLobby(u64 lobby_id, State state)
    : created_(this, &SteamLobby::on_created, steamworks::lobby_created_callback, false),
      entered_(this, &SteamLobby::on_entered, steamworks::lobby_enter_callback, false),
      allocator_("steam_lobby", default_allocator()), state_(state), id_(lobby_id) {}

SteamLobby* SteamLobby::create(Allocator& allocator, u32 type, u32 max_members) {
    // The id stays 0 until on_created stores the one the services assigned.
    SteamLobby* lobby = make_object<SteamLobby>(allocator, u64(0), creating);
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (lobby && matchmaking) {
        u64 call = matchmaking->create_lobby(int(type), int(max_members));
        // Arming comes before the check for a refused call, which then only has to correct the
        // state.
        lobby->created_.arm(call);
        lobby->fail_unless_started(call);
    }
    return lobby;
}

SteamLobby* SteamLobby::join(Allocator& allocator, u64 lobby_id) {
    SteamLobby* lobby = make_object<SteamLobby>(allocator, lobby_id, joining);
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (lobby && matchmaking) {
        u64 call = matchmaking->join_lobby(lobby_id);
        lobby->entered_.arm(call);
        lobby->fail_unless_started(call);
    }
    return lobby;
}

void SteamLobby::fail_unless_started(u64 api_call) {
    // A call the services refused to start (its handle the invalid 0) never answers.
    if (api_call == 0) {
        log_info("SteamLobby", "The services refused to start the lobby call");
        state_ = failed;
    }
}

SteamLobby::~SteamLobby() {
    // Joined is the one state in which an answer has confirmed the membership, so a pending or
    // failed lobby sends no leave.
    if (state_ != joined)
        return;
    if (steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking())
        matchmaking->leave_lobby(id_);
}

void SteamLobby::on_created(const steamworks::LobbyCreated& created, bool io_failure) {
    if (created.result != steamworks::result_ok || io_failure) {
        log_info("SteamLobby", "Failed creating lobby: %s", steam_result_text(created.result));
        state_ = failed;
        return;
    }
    // State and id change in the same callback, so main-thread code does not see a joined lobby
    // that still has id 0.
    state_ = joined;
    id_ = created.lobby;
}

void SteamLobby::on_entered(const steamworks::LobbyEnter& enter, bool io_failure) {
    if (enter.response != steamworks::chat_room_enter_success || io_failure) {
        log_info("SteamLobby", "Failed joining lobby: %s",
                 chat_room_enter_response_text(enter.response));
        state_ = failed;
        return;
    }
    // The id needs no update, because join passed it to the constructor.
    state_ = joined;
}

void SteamLobby::add_peers_in_use(PeerIdSet& peers) {
    if (state_ != joined)
        return;
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (!matchmaking)
        return;
    int count = matchmaking->lobby_member_count(id_);
    // An index that yields 0 is skipped and the loop goes on, whereas members starts a new pass.
    for (int i = 0; i < count; ++i)
        if (u64 member = matchmaking->lobby_member_by_index(id_, i))
            peers.get_or_insert(member);
}

void SteamLobby::set_data(const char* key, const char* value) {
    if (steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking())
        matchmaking->set_lobby_data(id_, key, value);
}

const char* SteamLobby::data(const char* key) {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    const char* value = matchmaking ? matchmaking->lobby_data(id_, key) : nullptr;
    // An empty value becomes null so that the script function returns nothing for it; member_data
    // keeps "" instead.
    return value && *value ? value : nullptr;
}

void SteamLobby::set_member_data(const char* key, const char* value) {
    if (steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking())
        matchmaking->set_lobby_member_data(id_, key, value);
}

const char* SteamLobby::own_data(const char* key) {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    // Needs the user interface for the own id and then the matchmaking one inside member_data;
    // either missing gives "".
    return user ? member_data(user->steam_id(), key) : "";
}

const char* SteamLobby::member_data(u64 member, const char* key) {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    return matchmaking ? own_or_empty(matchmaking->lobby_member_data(id_, member, key)) : "";
}

u64 SteamLobby::lobby_host() {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    return matchmaking ? matchmaking->lobby_owner(id_) : 0;
}

void SteamLobby::set_game_session_host(u64 host) {
    // The host is kept as the lobby's game server; address and port mean nothing here.
    if (steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking())
        matchmaking->set_lobby_game_server(id_, 0, 0, host);
}

u64 SteamLobby::game_session_host() {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    // The call fills all three values, but only the server id carries information, since
    // set_game_session_host stores 0 for address and port.
    u32 ip = 0;
    u16 port = 0;
    u64 server = 0;
    if (!matchmaking || !matchmaking->lobby_game_server(id_, ip, port, server))
        return 0;
    return server;
}

void SteamLobby::members(Array<u64>& out) {
    // Cleared before the checks, so an early return does not leave the caller's old contents in
    // place.
    out.clear();
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (state_ != joined || !matchmaking)
        return;
    for (u32 pass = 0; pass < max_member_passes; ++pass) {
        out.clear();
        int count = matchmaking->lobby_member_count(id_);
        bool whole = true;
        for (int i = 0; i < count && whole; ++i) {
            u64 member = matchmaking->lobby_member_by_index(id_, i);
            // An invalid id means the list shrank during the pass. With 4 members counted and one
            // leaving midway, index 3 fails, the pass ends, and the next one counts 3 and starts
            // from an empty array.
            whole = steam_id_is_valid(member);
            if (whole)
                out.push_back(member);
        }
        if (whole && matchmaking->lobby_member_count(id_) == count)
            return;
    }
}

} // namespace korvalin

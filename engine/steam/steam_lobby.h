// SteamLobby: a matchmaking lobby of the platform services that this user created or joined, with
// its key/value data, each member's own data, its owner (the lobby host) and the member that runs
// the game session, stored as the lobby's game server. The lobby keeps no membership of its own:
// every answer is read from the services when it is asked for.
//
// Ownership: made with make_lobby / join_lobby from the network object's allocator, registered in
// its lobby list, and destroyed by the leave function or the backend's shutdown; destroying a
// joined lobby leaves it. Threads: main thread; the creation and entry answers run inside the
// client callback runs. Failure: a refused creation or entry, or a call the services refused to
// start, logs under "SteamLobby" and ends in failed; without running services the lobby stays
// creating or joining and its reads answer nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/network_lobby.h"
#include "steam/steam_callback.h"

namespace korvalin {

class SteamLobby final : public NetworkLobby {
public:
    // The state constants the scripts see.
    enum State : u32 { creating = 0, joining = 1, joined = 2, failed = 3 };
    // Lobby types as the services take them.
    enum Type : u32 {
        type_private = 0,
        type_friends_only = 1,
        type_public = 2,
        type_invisible = 3
    };

    // Creates a lobby (state creating), or joins the lobby with that id (state joining); null when
    // the allocator has no memory.
    static SteamLobby* create(Allocator& allocator, u32 type, u32 max_members);
    static SteamLobby* join(Allocator& allocator, u64 lobby_id);

    explicit SteamLobby(u64 lobby_id, State state);
    ~SteamLobby() override;
    SteamLobby(const SteamLobby&) = delete;
    SteamLobby& operator=(const SteamLobby&) = delete;

    void update(float) override {}
    // The members, while joined.
    void add_peers_in_use(PeerIdSet& peers) override;

    State state() const { return state_; }
    // 0 for a created lobby before the services answered, or when they refused it.
    u64 id() const { return id_; }

    void set_data(const char* key, const char* value);
    // Null for an empty value.
    const char* data(const char* key);
    // This user's own member data.
    void set_member_data(const char* key, const char* value);
    // Possibly "".
    const char* own_data(const char* key);
    const char* member_data(u64 member, const char* key);
    u64 lobby_host();
    // 0 clears it.
    void set_game_session_host(u64 host);
    // 0 when none is stored.
    u64 game_session_host();
    // In the services' order; empty unless joined. A list that keeps changing while it is read is
    // read again a few times, then the last pass is taken as it is.
    void members(Array<u64>& out);

    static constexpr u32 max_member_passes = 4;

private:
    // A call the services refused to start fails the lobby.
    void fail_unless_started(u64 api_call);
    void on_created(const steamworks::LobbyCreated& created, bool io_failure);
    void on_entered(const steamworks::LobbyEnter& enter, bool io_failure);

    SteamCallResult<SteamLobby, steamworks::LobbyCreated> created_;
    SteamCallResult<SteamLobby, steamworks::LobbyEnter> entered_;
    ProxyAllocator allocator_;
    State state_;
    u64 id_;
};

} // namespace korvalin

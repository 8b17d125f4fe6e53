// SteamLobbyBrowser: the matchmaking lobbies of the running application that match a set of
// filters, each with a display name for a script to offer: the lobby's data under "name", or
// "Lobby %llx" of its id until a name arrives. Text, number and near-value filters share 16
// slots (further ones are dropped); the slots and distance filters are one each, a later one
// replacing the earlier. Filters stay stored and are applied by every refresh until
// clear_filters; a refresh while one runs does nothing.
//
// Ownership: embedded in the Steam client or game server that owns it; its entries come from its
// own "steam_lobby_browser" allocator. Threads: main thread; the list and name answers run inside
// the client callback runs. Failure: without the matchmaking interface a refresh does nothing;
// a refresh whose answer never comes leaves the browser refreshing; keys over 31 bytes and texts
// over 255 are cut, never inside a character.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "steam/steam_callback.h"

namespace korvalin {

struct LobbyListEntry {
    u64 id = 0;
    char name[256] = {};
};

struct LobbyFilter {
    u8 text_kind = 0;
    u8 near_kind = 0;
    i32 comparison = 0;
    char key[32] = {};
    // The text, or a number in its first four bytes.
    union {
        char text[256];
        i32 number;
    } value = {};
};

class SteamLobbyBrowser {
public:
    static constexpr u32 max_filters = 16;

    SteamLobbyBrowser();
    ~SteamLobbyBrowser() = default;
    SteamLobbyBrowser(const SteamLobbyBrowser&) = delete;
    SteamLobbyBrowser& operator=(const SteamLobbyBrowser&) = delete;

    void refresh();
    bool is_refreshing() const { return refreshing_; }
    u32 num_lobbies() const { return entries_.size(); }
    // index below num_lobbies.
    const LobbyListEntry& lobby(u32 index) const { return entries_[index]; }
    // The lobby's data under key, "" when it has none or the services are absent.
    const char* data(u32 index, const char* key) const;

    void clear_filters();
    void add_filter(const char* key, const char* value, i32 comparison);
    void add_number_filter(const char* key, i32 value, i32 comparison);
    void add_near_filter(const char* key, i32 value);
    void add_slots_filter(i32 count);
    void add_distance_filter(i32 distance);

private:
    void on_list(const steamworks::LobbyMatchList& list, bool io_failure);
    void on_data(const steamworks::LobbyDataUpdate& update);
    LobbyFilter* new_filter(const char* key);

    // Destroyed in reverse: the entries, then the data callback, then the list call result.
    SteamCallResult<SteamLobbyBrowser, steamworks::LobbyMatchList> list_;
    SteamCallback<SteamLobbyBrowser, steamworks::LobbyDataUpdate> data_;
    ProxyAllocator allocator_;
    Array<LobbyListEntry> entries_;
    bool refreshing_ = false;
    u32 filter_count_ = 0;
    LobbyFilter filters_[max_filters];
    bool slots_set_ = false;
    i32 slots_ = 0;
    bool distance_set_ = false;
    i32 distance_ = 0;
};

} // namespace korvalin

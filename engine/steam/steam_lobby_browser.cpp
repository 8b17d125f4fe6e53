/*
 * Searches for Steam lobbies and keeps a local list of ids and display names. Filters collect in
 * fixed storage and are handed to the services on each refresh, just before the request they
 * shape. The answer to that request rebuilds the list in on_list, and lobbies without a name get a
 * placeholder while their data is requested; on_data later swaps in the real name. Other lobby
 * data is not stored but read from the services by list index.
 */
#include "steam/steam_lobby_browser.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"

#include <cinttypes>
#include <cstdio>

namespace korvalin {

namespace {

// Both handlers read this key, so a lobby shows its own name only if its data has a text stored
// under it.
const char* name_key = "name";

} // namespace

// entries_ is built on allocator_, so the class must keep allocator_ declared before it.
SteamLobbyBrowser::SteamLobbyBrowser()
    : list_(this, &SteamLobbyBrowser::on_list, steamworks::lobby_match_list_callback, false),
      data_(this, &SteamLobbyBrowser::on_data, steamworks::lobby_data_update_callback, false),
      allocator_("steam_lobby_browser", default_allocator()), entries_(allocator_) {}

void SteamLobbyBrowser::refresh() {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    // This check must precede the filter calls: Steam gathers filters for the next list request,
    // so filters added without a request would carry over into a later one.
    if (refreshing_ || !matchmaking)
        return;
    for (u32 i = 0; i < filter_count_; ++i) {
        const LobbyFilter& filter = filters_[i];
        // A filter with neither flag set is a plain number comparison.
        if (filter.text_kind)
            matchmaking->add_request_lobby_list_string_filter(filter.key, filter.value.text,
                                                              filter.comparison);
        else if (filter.near_kind)
            matchmaking->add_request_lobby_list_near_value_filter(filter.key, filter.value.number);
        else
            matchmaking->add_request_lobby_list_numerical_filter(filter.key, filter.value.number,
                                                                 filter.comparison);
    }
    // Separate flags mark these filters as set because 0 is a usable value, such as the distance
    // CLOSE.
    if (slots_set_)
        matchmaking->add_request_lobby_list_filter_slots_available(slots_);
    if (distance_set_)
        matchmaking->add_request_lobby_list_distance_filter(distance_);
    list_.arm(matchmaking->request_lobby_list());
    // A request the services refused to start never answers: the next refresh asks again.
    refreshing_ = list_.api_call() != 0;
}

const char* SteamLobbyBrowser::data(u32 index, const char* key) const {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    // The index is not checked here; the caller must keep it below num_lobbies.
    const char* value = matchmaking ? matchmaking->lobby_data(entries_[index].id, key) : nullptr;
    return value ? value : "";
}

void SteamLobbyBrowser::clear_filters() {
    // Resetting the count is enough, since new_filter wipes a slot before it is used again.
    filter_count_ = 0;
    slots_set_ = false;
    distance_set_ = false;
}

LobbyFilter* SteamLobbyBrowser::new_filter(const char* key) {
    // With all 16 slots taken the null result makes the add functions drop the filter silently.
    if (filter_count_ == max_filters)
        return nullptr;
    LobbyFilter* filter = &filters_[filter_count_++];
    *filter = LobbyFilter{};
    string_copy_bounded(filter->key, key, sizeof filter->key);
    return filter;
}

void SteamLobbyBrowser::add_filter(const char* key, const char* value, i32 comparison) {
    if (LobbyFilter* filter = new_filter(key)) {
        // The flag tells refresh which member of the union to read, so it must be set together
        // with the text.
        filter->text_kind = 1;
        filter->comparison = comparison;
        string_copy_bounded(filter->value.text, value, sizeof filter->value.text);
    }
}

void SteamLobbyBrowser::add_number_filter(const char* key, i32 value, i32 comparison) {
    if (LobbyFilter* filter = new_filter(key)) {
        filter->comparison = comparison;
        filter->value.number = value;
    }
}

void SteamLobbyBrowser::add_near_filter(const char* key, i32 value) {
    if (LobbyFilter* filter = new_filter(key)) {
        filter->near_kind = 1;
        filter->value.number = value;
    }
}

void SteamLobbyBrowser::add_slots_filter(i32 count) {
    slots_set_ = true;
    slots_ = count;
}

void SteamLobbyBrowser::add_distance_filter(i32 distance) {
    distance_set_ = true;
    distance_ = distance;
}

void SteamLobbyBrowser::on_list(const steamworks::LobbyMatchList& list, bool) {
    // Cleared first, so a missing interface still leaves the browser ready for another refresh.
    refreshing_ = false;
    entries_.resize(0);
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (!matchmaking)
        return;
    for (u32 i = 0; i < list.lobbies_matching; ++i) {
        LobbyListEntry entry;
        entry.id = matchmaking->lobby_by_index(i32(i));
        const char* name = matchmaking->lobby_data(entry.id, name_key);
        if (name && *name) {
            string_copy_bounded(entry.name, name, sizeof entry.name);
        } else {
            // The answer to this request arrives in on_data. Until then the id serves as name in
            // hexadecimal, so id 26 reads "Lobby 1a".
            matchmaking->request_lobby_data(entry.id);
            std::snprintf(entry.name, sizeof entry.name, "Lobby %" PRIx64, entry.id);
        }
        entries_.push_back(entry);
    }
}

void SteamLobbyBrowser::on_data(const steamworks::LobbyDataUpdate& update) {
    steamworks::SteamMatchmakingApi* matchmaking = steamworks::steam_matchmaking();
    if (!matchmaking)
        return;
    for (LobbyListEntry& entry : entries_) {
        if (entry.id != update.lobby)
            continue;
        const char* name = matchmaking->lobby_data(entry.id, name_key);
        // An empty name leaves the placeholder, and an update for a lobby outside the list changes
        // nothing.
        if (name && *name)
            string_copy_bounded(entry.name, name, sizeof entry.name);
        return;
    }
}

} // namespace korvalin

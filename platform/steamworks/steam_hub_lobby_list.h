// The hub's lobby lists (internal to the platform layer, served by steam_hub_lobby_list.cpp): the
// filters a context gathers for its next list request, the list it was last answered, and what a
// test reads of them.
//
// Threads and ownership as steam_hub.h: the state is a member of its context, guarded by the
// hub's lock. Failure: nothing fails; unknown lobbies answer as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

struct HubLobbyFilter {
    enum Kind { text_kind, number_kind, near_kind } kind = text_kind;
    std::string key;
    std::string text_value;
    int number = 0;
    int comparison = 0;
};

struct HubLobbyListState {
    std::vector<HubLobbyFilter> filters;
    int slots = -1;
    int distance = -1;
    std::vector<uint64_t> last_list;
    // Every list call the context made, as text: "text KEY VALUE CMP", "number KEY N CMP",
    // "near KEY N", "slots N", "distance N", "request", "data ID".
    std::vector<std::string> calls;
};

// A lobby as a list sees it; data points into the hub's record, valid under the hub's lock.
struct HubLobbyView {
    uint64_t id = 0;
    uint32_t app = 0;
    int type = 0;
    size_t members = 0;
    int max_members = 0;
    const std::map<std::string, std::string>* data = nullptr;
};
// Under the hub's lock: every lobby, in id order.
std::vector<HubLobbyView> hub_lobby_views();

// The list calls the context made, in order (the format above).
std::vector<std::string> hub_lobby_list_calls(SteamHubContext* context);

} // namespace korvalin::steamworks

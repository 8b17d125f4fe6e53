#include "platform/steamworks/steam_hub_lobby_list.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace korvalin::steamworks {

namespace {

constexpr int public_lobby = 2;

bool compares(int order, int comparison) {
    switch (comparison) {
    case lobby_compare_less_or_equal:
        return order <= 0;
    case lobby_compare_less:
        return order < 0;
    case lobby_compare_equal:
        return order == 0;
    case lobby_compare_greater:
        return order > 0;
    case lobby_compare_greater_or_equal:
        return order >= 0;
    case lobby_compare_not_equal:
        return order != 0;
    default:
        return false;
    }
}

const std::string* value_of(const HubLobbyView& lobby, const std::string& key) {
    auto found = lobby.data->find(key);
    return found == lobby.data->end() ? nullptr : &found->second;
}

bool number_of(const HubLobbyView& lobby, const std::string& key, long& out) {
    const std::string* value = value_of(lobby, key);
    if (!value || value->empty())
        return false;
    char* end = nullptr;
    out = std::strtol(value->c_str(), &end, 10);
    return *end == 0;
}

bool passes(const HubLobbyView& lobby, const HubLobbyFilter& filter) {
    if (filter.kind == HubLobbyFilter::text_kind) {
        const std::string* value = value_of(lobby, filter.key);
        int order = (value ? *value : std::string()).compare(filter.text_value);
        return compares(order < 0 ? -1 : order > 0 ? 1 : 0, filter.comparison);
    }
    if (filter.kind == HubLobbyFilter::number_kind) {
        long value;
        if (!number_of(lobby, filter.key, value))
            return false;
        return compares(value < filter.number   ? -1
                        : value > filter.number ? 1
                                                : 0,
                        filter.comparison);
    }
    return true;
}

// How far the lobby's number lies from the near filter's; lobbies without one come last.
long distance_to(const HubLobbyView& lobby, const HubLobbyFilter& near) {
    long value;
    return number_of(lobby, near.key, value) ? std::labs(value - near.number) : __LONG_MAX__;
}

} // namespace

void SteamHubContext::add_request_lobby_list_string_filter(const char* key, const char* value,
                                                           int comparison) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubLobbyFilter filter;
    filter.key = key ? key : "";
    filter.text_value = value ? value : "";
    filter.comparison = comparison;
    lobby_list.calls.push_back("text " + filter.key + " " + filter.text_value + " " +
                               std::to_string(comparison));
    lobby_list.filters.push_back(std::move(filter));
}

void SteamHubContext::add_request_lobby_list_numerical_filter(const char* key, int value,
                                                              int comparison) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubLobbyFilter filter;
    filter.kind = HubLobbyFilter::number_kind;
    filter.key = key ? key : "";
    filter.number = value;
    filter.comparison = comparison;
    lobby_list.calls.push_back("number " + filter.key + " " + std::to_string(value) + " " +
                               std::to_string(comparison));
    lobby_list.filters.push_back(std::move(filter));
}

void SteamHubContext::add_request_lobby_list_near_value_filter(const char* key, int value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    HubLobbyFilter filter;
    filter.kind = HubLobbyFilter::near_kind;
    filter.key = key ? key : "";
    filter.number = value;
    lobby_list.calls.push_back("near " + filter.key + " " + std::to_string(value));
    lobby_list.filters.push_back(std::move(filter));
}

void SteamHubContext::add_request_lobby_list_filter_slots_available(int slots) {
    std::lock_guard<std::mutex> guard(hub_lock());
    lobby_list.slots = slots;
    lobby_list.calls.push_back("slots " + std::to_string(slots));
}

void SteamHubContext::add_request_lobby_list_distance_filter(int distance) {
    std::lock_guard<std::mutex> guard(hub_lock());
    lobby_list.distance = distance;
    lobby_list.calls.push_back("distance " + std::to_string(distance));
}

uint64_t SteamHubContext::request_lobby_list() {
    LobbyMatchList answer{0};
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        HubLobbyListState& list = lobby_list;
        list.calls.push_back("request");
        // A request takes the filters gathered for it, also one refused for a full event queue.
        std::vector<HubLobbyFilter> filters = std::move(list.filters);
        list.filters.clear();
        int slots = std::exchange(list.slots, -1);
        list.distance = -1;
        if (!call_room())
            return 0;
        std::vector<HubLobbyView> found;
        for (const HubLobbyView& lobby : hub_lobby_views()) {
            if (lobby.app != app || lobby.type != public_lobby)
                continue;
            if (slots >= 0 && long(lobby.max_members) - long(lobby.members) < slots)
                continue;
            if (std::all_of(filters.begin(), filters.end(),
                            [&](const HubLobbyFilter& filter) { return passes(lobby, filter); }))
                found.push_back(lobby);
        }
        // The first near filter orders first; a later one only breaks its ties.
        for (auto near = filters.rbegin(); near != filters.rend(); ++near) {
            if (near->kind != HubLobbyFilter::near_kind)
                continue;
            std::stable_sort(found.begin(), found.end(),
                             [&](const HubLobbyView& a, const HubLobbyView& b) {
                                 return distance_to(a, *near) < distance_to(b, *near);
                             });
        }
        list.last_list.clear();
        for (const HubLobbyView& lobby : found)
            list.last_list.push_back(lobby.id);
        answer.lobbies_matching = uint32_t(found.size());
    }
    uint64_t handle = hub_begin_call(this);
    if (handle != 0)
        hub_complete_call(this, handle, &answer, sizeof answer, false);
    return handle;
}

uint64_t SteamHubContext::lobby_by_index(int index) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (index < 0 || size_t(index) >= lobby_list.last_list.size())
        return 0;
    return lobby_list.last_list[size_t(index)];
}

bool SteamHubContext::request_lobby_data(uint64_t lobby) {
    LobbyDataUpdate update{lobby, lobby, 0};
    std::lock_guard<std::mutex> guard(hub_lock());
    char id[24];
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(lobby));
    lobby_list.calls.push_back(std::string("data ") + id);
    // Refused with no room for its answer.
    if (!call_room())
        return false;
    for (const HubLobbyView& view : hub_lobby_views())
        update.success |= view.id == lobby;
    answer(lobby_data_update_callback, &update, sizeof update);
    return true;
}

std::vector<std::string> hub_lobby_list_calls(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->lobby_list.calls;
}

} // namespace korvalin::steamworks

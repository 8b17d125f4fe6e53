// The hub's server lists (internal to the platform layer, served by steam_hub_server_list.cpp):
// the list requests a context made, what each answered, and the answers its next client runs
// deliver.
//
// Threads and ownership as steam_hub.h: the state is a member of its context, guarded by the
// hub's lock. Failure: nothing fails; unknown requests answer nothing.
#pragma once

#include "platform/steamworks/steam_matchmaking_servers_api.h"

#include <deque>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

struct HubServerList {
    ServerListRequest handle = no_server_list;
    SteamServerListResponse* response = nullptr;
    // The details of each server the list found, by index.
    std::vector<GameServerDetails> servers;
    // Indexes still to answer, then the completion.
    std::deque<int> unanswered;
    bool complete_pending = false;
};

struct HubServerListState {
    ServerListRequest next_request = 1;
    std::vector<HubServerList> lists;
    // Every list request, as text: "KIND app N filters K=V,K=V".
    std::vector<std::string> requests;
};

// The servers a list of that kind finds for the context, recorded in its requests; a friends list
// finds the servers the user's immediate friends play on. The kind is one of the five. Takes the
// hub's lock.
std::vector<GameServerDetails> hub_find_listed_servers(SteamHubContext& context,
                                                       ServerListKind kind, uint32_t app,
                                                       const ServerListFilter* filters,
                                                       uint32_t count);
// Under the hub's lock: a list request of the context that answers those servers in its client
// runs; its handle.
ServerListRequest hub_add_server_list(SteamHubContext& context, SteamServerListResponse* response,
                                      std::vector<GameServerDetails> servers);
// The list requests the context made, in order (the format above).
std::vector<std::string> hub_server_list_requests(SteamHubContext* context);
// Answers, in the context's client run, what its lists owe.
void hub_answer_server_lists(SteamHubContext* context);

} // namespace korvalin::steamworks

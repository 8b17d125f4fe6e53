// The hub's user stats for tests: the stat definitions of an app (int and float stats with
// their defaults, achievements), and how a context's requests are answered.
//
// Threads and ownership as steam_hub.h (every hook takes the hub's lock); hub_reset forgets the
// definitions and every user's values. Failure: nothing is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

struct HubStatDefinition {
    std::string name;
    bool is_float = false;
    int32_t int_default = 0;
    float float_default = 0.0f;
};

struct HubStatDefinitions {
    std::vector<HubStatDefinition> stats;
    std::vector<std::string> achievements;
};

// What one context holds of the stats area (in SteamHubContext, under the hub's lock).
struct HubStatsState {
    bool refuse_request = false;
    // The results of the next stores and resets, in order; result_ok once it is empty.
    std::deque<int32_t> store_results;
};

// The stats and achievements of the app's users; a second call replaces the first and resets
// every value.
void hub_set_stat_definitions(uint32_t app, const HubStatDefinitions& definitions);
// request_current_stats refuses.
void hub_set_stats_request_refused(SteamHubContext* context, bool refuse);
// The results the context's next stores and resets are answered with (1102), in order.
void hub_push_store_results(SteamHubContext* context, const std::vector<int32_t>& results);

} // namespace korvalin::steamworks

/*
 * Keeps the stats and achievements of all users in one process-wide store, keyed by user and app,
 * and queues the callbacks that answer a context's requests. A user's values come into being when
 * request_current_stats first succeeds, copied from the app's definitions; until then the getters,
 * setters, stores and resets answer false. Setters change the shared values at once, while the
 * callback of an unlock waits for store_stats. The context's methods and the hooks take the hub's
 * lock before touching the store, and the helpers expect it to be held.
 */
#include "platform/steamworks/steam_hub_stats.h"

#include "platform/steamworks/steam_hub_context.h"

#include <cstring>
#include <map>
#include <utility>

namespace korvalin::steamworks {

namespace {

struct StatValue {
    bool is_float = false;
    int32_t int_value = 0;
    float float_value = 0.0f;
};

struct UserStats {
    std::map<std::string, StatValue> stats;
    std::map<std::string, bool> achieved;
    // Unlocked since the last store, in order: each gets its 1103 then.
    std::vector<std::string> unlocked;
};

// Under the hub's lock.
struct StatsHub {
    std::map<uint32_t, HubStatDefinitions> definitions;
    // Keyed by user id, then app, so two contexts of the same user and app share one entry and see
    // each other's changes.
    std::map<std::pair<uint64_t, uint32_t>, UserStats> users;
};

// Built on first use. Pointers into it hold only while the hub's lock is held, since a reset or
// new definitions drop entries.
StatsHub& stats_hub() {
    static StatsHub instance;
    return instance;
}

// A name defined twice ends with the later definition's default, as the second assignment
// overwrites the first.
UserStats defaults_of(const HubStatDefinitions& definitions) {
    UserStats fresh;
    for (const HubStatDefinition& stat : definitions.stats)
        fresh.stats[stat.name] = {stat.is_float, stat.int_default, stat.float_default};
    for (const std::string& name : definitions.achievements)
        fresh.achieved[name] = false;
    return fresh;
}

// The user's values once the current stats were asked for; null before.
UserStats* loaded(uint64_t user, uint32_t app) {
    auto found = stats_hub().users.find({user, app});
    return found == stats_hub().users.end() ? nullptr : &found->second;
}

StatValue* stat_of(uint64_t user, uint32_t app, const char* name) {
    // A null name is stopped here, because the find below would build a std::string from it.
    UserStats* stats = name ? loaded(user, app) : nullptr;
    if (!stats)
        return nullptr;
    auto found = stats->stats.find(name);
    return found == stats->stats.end() ? nullptr : &found->second;
}

bool* achievement_of(UserStats* stats, const char* name) {
    if (!stats || !name)
        return nullptr;
    auto found = stats->achieved.find(name);
    return found == stats->achieved.end() ? nullptr : &found->second;
}

} // namespace

// The caller holds the hub's lock already; taking the std::mutex again on the same thread would be
// undefined.
void hub_reset_stats_locked() {
    stats_hub() = StatsHub{};
}

SteamUserStatsApi* steam_user_stats() {
    SteamHubContext* context = hub_serving_context(SteamInterface::user_stats);
    return context ? context->user_stats() : nullptr;
}

bool SteamHubContext::request_current_stats() {
    std::lock_guard<std::mutex> guard(hub_lock());
    const SteamHubUser* user = hub_user_locked(user_id);
    // Refused with no room for its answer.
    if (stats.refuse_request || !user || !user->logged_on || !call_room())
        return false;
    // A repeated request keeps the values as they are, set but not yet stored ones included, and
    // only queues another answer.
    if (!loaded(user_id, app)) {
        // An app without definitions gets an empty entry: the request succeeds, but every stat or
        // achievement name is then unknown.
        auto definitions = stats_hub().definitions.find(app);
        stats_hub().users[{user_id, app}] = definitions == stats_hub().definitions.end()
                                                ? UserStats{}
                                                : defaults_of(definitions->second);
    }
    UserStatsReceived received{app, int32_t(result_ok), user_id};
    answer(user_stats_received_callback, &received, sizeof received);
    return true;
}

bool SteamHubContext::get_stat(const char* name, int32_t& value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    StatValue* stat = stat_of(user_id, app, name);
    // A stat is read only as its own type. The other overload is refused, not converted, and value
    // stays untouched.
    if (!stat || stat->is_float)
        return false;
    value = stat->int_value;
    return true;
}

bool SteamHubContext::get_stat(const char* name, float& value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    StatValue* stat = stat_of(user_id, app, name);
    if (!stat || !stat->is_float)
        return false;
    value = stat->float_value;
    return true;
}

bool SteamHubContext::set_stat(const char* name, int32_t value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    StatValue* stat = stat_of(user_id, app, name);
    if (!stat || stat->is_float)
        return false;
    stat->int_value = value;
    return true;
}

bool SteamHubContext::set_stat(const char* name, float value) {
    std::lock_guard<std::mutex> guard(hub_lock());
    StatValue* stat = stat_of(user_id, app, name);
    if (!stat || !stat->is_float)
        return false;
    stat->float_value = value;
    return true;
}

bool SteamHubContext::get_achievement(const char* name, bool& achieved) {
    std::lock_guard<std::mutex> guard(hub_lock());
    bool* found = achievement_of(loaded(user_id, app), name);
    if (!found)
        return false;
    achieved = *found;
    return true;
}

bool SteamHubContext::set_achievement(const char* name) {
    std::lock_guard<std::mutex> guard(hub_lock());
    UserStats* stats = loaded(user_id, app);
    bool* found = achievement_of(stats, name);
    if (!found)
        return false;
    // Only the change from locked to unlocked is queued, so setting an achievement twice gives one
    // 1103, even with a store in between.
    if (!*found)
        stats->unlocked.push_back(name);
    *found = true;
    return true;
}

namespace {

// Under the hub's lock: the answer of one store or reset, in order (the call made room for it).
void answer_store(SteamHubContext& context) {
    // Each store or reset uses up one pushed result: with two pushed, the first two answers carry
    // them and the third carries result_ok.
    int32_t result = int32_t(result_ok);
    if (!context.stats.store_results.empty()) {
        result = context.stats.store_results.front();
        context.stats.store_results.pop_front();
    }
    UserStatsStored stored{context.app, result};
    context.answer(user_stats_stored_callback, &stored, sizeof stored);
}

} // namespace

bool SteamHubContext::store_stats() {
    std::lock_guard<std::mutex> guard(hub_lock());
    UserStats* stats = loaded(user_id, app);
    // A store promises its answer and one for each achievement it unlocks: with no room for
    // them it is refused, and the achievements wait for the next store.
    if (!stats || !call_room(1 + stats->unlocked.size()))
        return false;
    // The 1102 goes out first, then one 1103 for each unlock in order. Two waiting unlocks
    // therefore needed room for three answers above.
    answer_store(*this);
    for (const std::string& name : stats->unlocked) {
        UserAchievementStored progress{};
        progress.game_id = app;
        // Copies over a zeroed struct and stops one short of the limit, so a longer name is cut
        // but still ends in a null.
        std::strncpy(progress.name, name.c_str(), max_achievement_name - 1);
        answer(user_achievement_stored_callback, &progress, sizeof progress);
    }
    // Without this the next store would announce the same unlocks again.
    stats->unlocked.clear();
    return true;
}

bool SteamHubContext::reset_all_stats(bool achievements_too) {
    std::lock_guard<std::mutex> guard(hub_lock());
    UserStats* stats = loaded(user_id, app);
    // Refused, resetting nothing, with no room for its answer.
    if (!stats || !call_room())
        return false;
    auto definitions = stats_hub().definitions.find(app);
    UserStats fresh = definitions == stats_hub().definitions.end()
                          ? UserStats{}
                          : defaults_of(definitions->second);
    // Without achievements_too the unlocked list stays as well, so unlocks still waiting get their
    // 1103 at the next store.
    stats->stats = fresh.stats;
    if (achievements_too) {
        stats->achieved = fresh.achieved;
        // These unlocks were just taken back, so the next store must not announce them.
        stats->unlocked.clear();
    }
    answer_store(*this);
    return true;
}

void hub_set_stat_definitions(uint32_t app, const HubStatDefinitions& definitions) {
    std::lock_guard<std::mutex> guard(hub_lock());
    stats_hub().definitions[app] = definitions;
    // Drops this app's values for every user and leaves other apps alone. Each user has to request
    // the current stats again before reads and writes work.
    std::erase_if(stats_hub().users, [&](const auto& entry) { return entry.first.second == app; });
}

void hub_set_stats_request_refused(SteamHubContext* context, bool refuse) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->stats.refuse_request = refuse;
}

void hub_push_store_results(SteamHubContext* context, const std::vector<int32_t>& results) {
    std::lock_guard<std::mutex> guard(hub_lock());
    // Appends, so results pushed earlier and not yet used are answered first.
    context->stats.store_results.insert(context->stats.store_results.end(), results.begin(),
                                        results.end());
}

} // namespace korvalin::steamworks

#include "steam/steam_stats.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "steam/engine_running_lowered.h"
#include "steam/steam.h"

#include <cstring>

namespace korvalin {

static_assert(sizeof(steamworks::UserStatsStored) == 16);
static_assert(sizeof(steamworks::UserAchievementStored) == 152);

SteamStats* SteamStats::create(Steam& steam) {
    EngineRunningLowered lowered;
    SteamStats* stats = make_object<SteamStats>(static_allocator(), steam);
    steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (stats && api && api->request_current_stats())
        return stats;
    log_info("SteamStats", "Steam statistics failed, will be disabled.");
    destroy(stats);
    return nullptr;
}

void SteamStats::destroy(SteamStats* stats) {
    if (stats)
        delete_object(static_allocator(), stats);
}

SteamStats::SteamStats(Steam& steam)
    : steam_(&steam),
      received_(this, &SteamStats::on_stats_received, stats_received_callback, false),
      stored_callback_(this, &SteamStats::on_stats_stored, stats_stored_callback, false),
      achievement_stored_(this, &SteamStats::on_achievement_stored, achievement_stored_callback,
                          false) {}

SteamStats::~SteamStats() = default;

u32 SteamStats::next_request() {
    u32 number = issued_++;
    stored_[number % outcome_slots] = 1;
    return number;
}

u32 SteamStats::store() {
    if (steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats())
        api->store_stats();
    return next_request();
}

u32 SteamStats::reset_all(bool achievements_too) {
    if (steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats())
        api->reset_all_stats(achievements_too);
    return next_request();
}

StoreStatus SteamStats::status(u32 request) const {
    if (request >= answered_)
        return StoreStatus::pending;
    if (issued_ - request > outcome_slots)
        return StoreStatus::expired;
    return stored_[request % outcome_slots] ? StoreStatus::stored : StoreStatus::failed;
}

void SteamStats::on_stats_received(const steamworks::UserStatsReceived& received) {
    if (received.game_id != steam_->game_id())
        return;
    log_info("SteamStats", "RequestCurrentStats success(%s)",
             received.result == int32_t(steamworks::result_ok) ? "true" : "false");
}

void SteamStats::on_stats_stored(const steamworks::UserStatsStored& stored) {
    if (stored.game_id != steam_->game_id())
        return;
    bool ok = stored.result == int32_t(steamworks::result_ok);
    if (answered_ < issued_) {
        if (issued_ - answered_ <= outcome_slots)
            stored_[answered_ % outcome_slots] = ok ? 1 : 0;
        ++answered_;
    }
    log_info("SteamStats", "UserStatsStored success(%s)", ok ? "true" : "false");
}

void SteamStats::on_achievement_stored(const steamworks::UserAchievementStored& stored) {
    if (stored.game_id != steam_->game_id())
        return;
    char name[steamworks::max_achievement_name];
    std::memcpy(name, stored.name, sizeof name);
    name[sizeof name - 1] = 0;
    log_info("SteamStats", "UserAchievement %s, current prog(%d), max prog(%d)", name,
             int(stored.current_progress), int(stored.max_progress));
}

} // namespace korvalin

/*
 * Numbers the store requests and matches the services' answers to them by order alone.
 * next_request gives each request a slot in a ring of outcomes, on_stats_stored settles the oldest
 * one still waiting, and status reads the slot back. When the ring comes round to a slot still
 * waiting, that request is only counted in owed_far_, so that its answer is not credited to a
 * younger one.
 */
#include "steam/steam_stats.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "steam/engine_running_lowered.h"
#include "steam/steam.h"

#include <cstring>

namespace korvalin {

// The services hand these over as raw structures, so the sizes must match the layout they use.
static_assert(sizeof(steamworks::UserStatsStored) == 16);
static_assert(sizeof(steamworks::UserAchievementStored) == 152);

SteamStats* SteamStats::create(Steam& steam) {
    EngineRunningLowered lowered;
    SteamStats* stats = make_object<SteamStats>(static_allocator(), steam);
    steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats();
    if (stats && api && api->request_current_stats())
        return stats;
    log_info("SteamStats", "Steam statistics failed, will be disabled.");
    // Also reached when make_object gave null, which destroy accepts.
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

u32 SteamStats::next_request(bool accepted) {
    u32 number = issued_++;
    // Request 128 takes slot 0 again. If request 0 still waits there, owed_far_ becomes 1 and
    // far_floor_ 0, and the slot starts over for request 128.
    u8& slot = outcomes_[number % outcome_slots];
    // The request whose slot this was keeps waiting, its outcome no longer kept.
    if (number >= outcome_slots && slot == outcome_waiting) {
        if (owed_far_ == 0)
            far_floor_ = number - outcome_slots;
        ++owed_far_;
    }
    slot = accepted ? outcome_waiting : outcome_failed;
    return number;
}

u32 SteamStats::store() {
    steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats();
    return next_request(api && api->store_stats());
}

u32 SteamStats::reset_all(bool achievements_too) {
    steamworks::SteamUserStatsApi* api = steamworks::steam_user_stats();
    return next_request(api && api->reset_all_stats(achievements_too));
}

StoreStatus SteamStats::status(u32 request) const {
    // A number not issued yet has no outcome, and its slot may hold that of an older request.
    if (request >= issued_)
        return StoreStatus::pending;
    // With 129 issued, request 0 is 129 back and has lost its slot, while request 1 is 128 back
    // and still has slot 1.
    if (issued_ - request > outcome_slots)
        return owed_far_ > 0 && request >= far_floor_ ? StoreStatus::pending : StoreStatus::expired;
    switch (outcomes_[request % outcome_slots]) {
    case outcome_stored:
        return StoreStatus::stored;
    case outcome_failed:
        return StoreStatus::failed;
    default:
        return StoreStatus::pending;
    }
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
    if (owed_far_ > 0) {
        // The oldest waiting request, too far back to keep its outcome; the next is younger.
        --owed_far_;
        // This is a lower bound only: with 0 and 5 owed, the answer to 0 moves the floor to 1, and
        // 1 to 5 read pending until the next answer.
        ++far_floor_;
    } else {
        // The oldest waiting request among the kept ones; an answer with none waiting is ignored.
        for (u32 request = issued_ > outcome_slots ? issued_ - outcome_slots : 0; request < issued_;
             ++request) {
            u8& slot = outcomes_[request % outcome_slots];
            if (slot == outcome_waiting) {
                slot = ok ? outcome_stored : outcome_failed;
                break;
            }
        }
    }
    log_info("SteamStats", "UserStatsStored success(%s)", ok ? "true" : "false");
}

void SteamStats::on_achievement_stored(const steamworks::UserAchievementStored& stored) {
    if (stored.game_id != steam_->game_id())
        return;
    char name[steamworks::max_achievement_name];
    std::memcpy(name, stored.name, sizeof name);
    // A name that fills the whole field would otherwise have no end for the %s below.
    name[sizeof name - 1] = 0;
    log_info("SteamStats", "UserAchievement %s, current prog(%d), max prog(%d)", name,
             int(stored.current_progress), int(stored.max_progress));
}

} // namespace korvalin

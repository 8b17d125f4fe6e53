// SteamStats: the user's statistics and achievements with the platform services. At creation it
// asks for the user's current stats; afterwards it numbers the store requests (stores and resets)
// 0, 1, 2, ... as they are issued and matches the services' store answers to them in order, so
// that a script can poll how each request ended. A request the services refuse (or made without
// the user-stats interface) is answered by nothing: it reads failed at once, and the answers
// belong to the accepted requests in order. Single stats and achievements are read and written
// by the script tables straight through the services' user-stats interface.
//
// Ownership: made by create from the application static allocator, ended by destroy; the
// leaderboards keep a pointer to it while they live. Threads: main thread only; its handlers run
// inside the services' client callback runs. Failure: create logs "Steam statistics failed,
// will be disabled." under "SteamStats" and answers null without the user-stats interface or
// when the current stats are refused; answers for another game change nothing; only the newest
// 128 requests' outcomes are kept: an older request reads expired, or pending while answers are
// still owed to requests that far back (which it may be one of).
#pragma once

#include "platform/steamworks/steam_user_stats_api.h"
#include "steam/steam_callback.h"

namespace korvalin {

class Steam;

enum class StoreStatus : u32 { pending = 0, stored = 1, failed = 2, expired = 3 };

class SteamStats {
public:
    static constexpr u32 outcome_slots = 128;
    static constexpr i32 stats_received_callback = steamworks::user_stats_received_callback;
    static constexpr i32 stats_stored_callback = steamworks::user_stats_stored_callback;
    static constexpr i32 achievement_stored_callback = steamworks::user_achievement_stored_callback;

    // steam gives the own game id.
    static SteamStats* create(Steam& steam);
    static void destroy(SteamStats* stats);

    explicit SteamStats(Steam& steam);
    ~SteamStats();
    SteamStats(const SteamStats&) = delete;
    SteamStats& operator=(const SteamStats&) = delete;

    // Sends the changed stats and unlocked achievements; the request's number.
    u32 store();
    // Resets every stat (and every achievement too, when asked); it counts as a store request.
    u32 reset_all(bool achievements_too);
    StoreStatus status(u32 request) const;

    void on_stats_received(const steamworks::UserStatsReceived& received);
    void on_stats_stored(const steamworks::UserStatsStored& stored);
    void on_achievement_stored(const steamworks::UserAchievementStored& stored);

private:
    enum Outcome : u8 { outcome_failed, outcome_stored, outcome_waiting };

    // The new request's number; accepted: the services will answer it.
    u32 next_request(bool accepted);

    Steam* steam_;
    u32 issued_ = 0;
    // Request n's outcome at n mod outcome_slots, for the newest outcome_slots requests.
    u8 outcomes_[outcome_slots] = {};
    // Accepted requests older than the newest outcome_slots that wait for their answers: the
    // next answers are theirs, in order, and write no outcome. far_floor_ is at or below the
    // oldest of them.
    u32 owed_far_ = 0;
    u32 far_floor_ = 0;
    // Declared in registration order, so they unregister the other way round.
    SteamCallback<SteamStats, steamworks::UserStatsReceived> received_;
    SteamCallback<SteamStats, steamworks::UserStatsStored> stored_callback_;
    SteamCallback<SteamStats, steamworks::UserAchievementStored> achievement_stored_;
};

} // namespace korvalin

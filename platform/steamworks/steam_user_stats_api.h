// The user's statistics and achievements in the running app, as the app's stat definitions
// declare them (int and float stats, achievements).
//
// Threads and failure as steam_api.h. steam_user_stats() answers null without a started hub
// context and when the interface is missing; in a process linked to the hub program the hub
// program answers from the definitions it was given. Reads and writes fail until the current
// stats were requested, and for names the definitions lack or of the other type.
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

// The current stats arrived (1101); a store ended (1102, one per store or reset, in order); an
// achievement's unlock was stored (1103).
constexpr int32_t user_stats_received_callback = 1101;
constexpr int32_t user_stats_stored_callback = 1102;
constexpr int32_t user_achievement_stored_callback = 1103;
constexpr uint32_t max_achievement_name = 128;

struct UserStatsReceived {
    uint64_t game_id;
    int32_t result;
    uint64_t user_id;
};

struct UserStatsStored {
    uint64_t game_id;
    int32_t result;
};

struct UserAchievementStored {
    uint64_t game_id;
    bool group_achievement;
    char name[max_achievement_name];
    uint32_t current_progress;
    uint32_t max_progress;
};

class SteamUserStatsApi {
public:
    // Asks for the current stats; callback 1101 follows. False when refused.
    virtual bool request_current_stats() = 0;
    virtual bool get_stat(const char* name, int32_t& value) = 0;
    virtual bool get_stat(const char* name, float& value) = 0;
    virtual bool set_stat(const char* name, int32_t value) = 0;
    virtual bool set_stat(const char* name, float value) = 0;
    virtual bool get_achievement(const char* name, bool& achieved) = 0;
    virtual bool set_achievement(const char* name) = 0;
    // Sends what changed; callback 1102 answers, after it one 1103 per achievement unlocked since
    // the last store. False when refused: nothing is sent and nothing answers.
    virtual bool store_stats() = 0;
    // Back to the definitions' defaults (and every achievement locked when asked); answered by
    // callback 1102 as a store is. False when refused: nothing changes and nothing answers.
    virtual bool reset_all_stats(bool achievements_too) = 0;

protected:
    ~SteamUserStatsApi() = default;
};

SteamUserStatsApi* steam_user_stats();

} // namespace korvalin::steamworks

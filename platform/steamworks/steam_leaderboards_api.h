// Leaderboards of the running app: found (or made) by name, scores uploaded with up to 64 32-bit
// details, and ranked entries downloaded. Every call answers with a call handle (0 when the call
// was not accepted) whose completion arrives as a call result: 1104 for finds, 1106 for uploads,
// 1105 for downloads.
//
// Threads: the main thread, like the call results. Failure: handle 0, or the call result's I/O
// failure flag; a board that does not exist is found = 0. In a process linked to the hub program
// the boards are the hub program's, shared by every process it serves.
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

constexpr int32_t leaderboard_find_result_callback = 1104;
constexpr int32_t leaderboard_scores_downloaded_callback = 1105;
constexpr int32_t leaderboard_score_uploaded_callback = 1106;

constexpr int leaderboard_sort_none = 0;
constexpr int leaderboard_sort_ascending = 1;
constexpr int leaderboard_sort_descending = 2;
constexpr int leaderboard_upload_keep_best = 1;
constexpr int leaderboard_upload_force_update = 2;
constexpr int leaderboard_request_global = 0;
constexpr int leaderboard_request_around_user = 1;
constexpr int leaderboard_request_friends = 2;
constexpr int leaderboard_max_details = 64;

struct LeaderboardFindResult {
    uint64_t leaderboard;
    uint8_t found;
};
static_assert(sizeof(LeaderboardFindResult) == 16);

struct LeaderboardScoreUploaded {
    uint8_t success;
    uint64_t leaderboard;
    int32_t score;
    uint8_t score_changed;
    int32_t global_rank_new;
    int32_t global_rank_previous;
};
static_assert(sizeof(LeaderboardScoreUploaded) == 32);

struct LeaderboardScoresDownloaded {
    uint64_t leaderboard;
    uint64_t entries;
    int32_t entry_count;
};

struct LeaderboardEntryData {
    uint64_t user;
    int32_t global_rank;
    int32_t score;
    int32_t details;
    uint64_t ugc;
};

class SteamLeaderboardsApi {
public:
    virtual uint64_t find_leaderboard(const char* name) = 0;
    // Makes the board when it is missing; sort and display must not be 0.
    virtual uint64_t find_or_create_leaderboard(const char* name, int sort, int display) = 0;
    // At most leaderboard_max_details details.
    virtual uint64_t upload_leaderboard_score(uint64_t leaderboard, int method, int32_t score,
                                              const int32_t* details, int detail_count) = 0;
    // Ranks first to last (global), the user's rank + first to + last (around the user), or
    // the user and those they play with (friends).
    virtual uint64_t download_leaderboard_entries(uint64_t leaderboard, int request, int first,
                                                  int last) = 0;
    // Entry index of a download: its row and at most max_details of its details.
    virtual bool get_downloaded_leaderboard_entry(uint64_t entries, int index,
                                                  LeaderboardEntryData& out, int32_t* details,
                                                  int max_details) = 0;

protected:
    ~SteamLeaderboardsApi() = default;
};

SteamLeaderboardsApi* steam_leaderboards();

} // namespace korvalin::steamworks

// The hub's leaderboards (internal to the platform layer): boards are shared by every context of
// one app; each context answers its own calls, keeps its own downloads and meets its own faults.
// Names are found whatever their case. Ranks follow the board's sort (descending when it has none);
// equal scores keep the order they were first reached in. A friends download holds the user's own
// entry and those of the users the hub marked as played with (hub_set_leaderboard_friends).
//
// Ownership: a member of its context; the boards live until hub_reset. Threads: any thread; one
// lock of this file guards the boards and every context's leaderboard state, and is never held
// while the hub's lock is taken, so hub_reset may clear the boards under the hub's lock.
// Failure: as steam_leaderboards_api.h.
#pragma once

#include "platform/steamworks/steam_leaderboards_api.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

// Faults of the context's next calls: calls refused (handle 0), and answers with the I/O failure
// flag. Entries whose read fails, by index, in every download.
struct LeaderboardFaults {
    int refusals = 0;
    int io_failures = 0;
    std::set<int> unreadable_entries;
};

// The context's calls, by kind, since it was made.
struct LeaderboardCalls {
    int finds = 0;
    int find_or_creates = 0;
    int uploads = 0;
    int downloads = 0;
    // The method, detail count and details of the last upload.
    int last_method = 0;
    int last_detail_count = -1;
    std::vector<int32_t> last_details;
    // The request kind and range of the last download.
    int last_request = -1;
    int last_first = 0;
    int last_last = 0;
};

struct DownloadedEntry {
    LeaderboardEntryData row;
    std::vector<int32_t> details;
};

class HubLeaderboards final : public SteamLeaderboardsApi {
public:
    explicit HubLeaderboards(SteamHubContext& context) : context_(context) {}

    uint64_t find_leaderboard(const char* name) override;
    uint64_t find_or_create_leaderboard(const char* name, int sort, int display) override;
    uint64_t upload_leaderboard_score(uint64_t leaderboard, int method, int32_t score,
                                      const int32_t* details, int detail_count) override;
    uint64_t download_leaderboard_entries(uint64_t leaderboard, int request, int first,
                                          int last) override;
    bool get_downloaded_leaderboard_entry(uint64_t entries, int index, LeaderboardEntryData& out,
                                          int32_t* details, int max_details) override;

    // Under the file's lock.
    LeaderboardFaults faults;
    LeaderboardCalls calls;
    std::vector<uint64_t> friends;

private:
    uint64_t find(const char* name, bool create, int sort, int display);
    // A refusal to spend, or the I/O failure flag of the answer.
    bool refused();
    bool io_failure();

    SteamHubContext& context_;
    std::map<uint64_t, std::vector<DownloadedEntry>> downloads_;
    uint64_t next_download_ = 1;
};

void hub_set_leaderboard_faults(SteamHubContext* context, const LeaderboardFaults& faults);
LeaderboardCalls hub_leaderboard_calls(SteamHubContext* context);
void hub_set_leaderboard_friends(SteamHubContext* context, const std::vector<uint64_t>& friends);
// Makes the board in the app (sort and display as find_or_create takes them) and gives the user
// that score and those details, as a forced upload would.
void hub_set_leaderboard_score(uint32_t app, const std::string& name, int sort, uint64_t user,
                               int32_t score, const std::vector<int32_t>& details = {});
// The user's score on the board, false when there is none.
bool hub_leaderboard_score(uint32_t app, const std::string& name, uint64_t user, int32_t& score,
                           std::vector<int32_t>* details = nullptr);
// Forgets every board (hub_reset does it).
void hub_clear_leaderboards();

} // namespace korvalin::steamworks

// A linked process's leaderboards (steam_hub_wire.h's kind leaderboards): the call byte that
// follows the kind, the fields each call carries, the hub program's side that runs them on the
// process's context, and the process's side that asks for them. The boards live in the hub
// program, shared by the processes it serves; the answers come back as the call results of the
// process's events.
//
//   find            text name -> u64 call
//   find_or_create  text name, u32 sort, u32 display -> u64 call
//   upload          u64 board, u32 method, u32 score, u32 count, count x u32 details -> u64 call
//   download        u64 board, u32 request, u32 first, u32 last -> u64 call
//   entry           u64 entries, u32 index, u32 most details -> u8 read, u64 user, u32 rank,
//                   u32 score, u32 detail count, u64 ugc, u32 n, n x u32 details (n at most
//                   leaderboard_max_details)
//
// Threads: the serving function runs on the thread that serves the frames; LinkedLeaderboards on
// any thread. Failure: the serving function is false when the fields are malformed, and nothing
// is done (an upload of more than leaderboard_max_details details is refused, handle 0);
// LinkedLeaderboards answers as steam_leaderboards_api.h says, a lost link as a refused call.
#pragma once

#include "platform/steamworks/steam_hub_wire.h"
#include "platform/steamworks/steam_leaderboards_api.h"

#include <cstdint>

namespace korvalin::steamworks {

class SteamHubContext;

enum class LeaderboardCall : uint8_t { find = 1, find_or_create, upload, download, entry, end };

bool hub_serve_leaderboards_request(SteamHubContext& context, FrameReader& in, FrameWriter& out);

class LinkedLeaderboards final : public SteamLeaderboardsApi {
public:
    explicit LinkedLeaderboards(HubCaller& link) : link_(link) {}

    uint64_t find_leaderboard(const char* name) override;
    uint64_t find_or_create_leaderboard(const char* name, int sort, int display) override;
    uint64_t upload_leaderboard_score(uint64_t leaderboard, int method, int32_t score,
                                      const int32_t* details, int detail_count) override;
    uint64_t download_leaderboard_entries(uint64_t leaderboard, int request, int first,
                                          int last) override;
    bool get_downloaded_leaderboard_entry(uint64_t entries, int index, LeaderboardEntryData& out,
                                          int32_t* details, int max_details) override;

private:
    uint64_t call_handle(FrameWriter& frame);

    HubCaller& link_;
};

} // namespace korvalin::steamworks

// Leaderboards of linked processes, the link's side and the hub program's together: a board one
// process makes and scores with details is read by another with those details, and the detail
// counts that travel stay within the 64 a score holds.
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_leaderboards_wire.h"
#include "platform/steamworks/steam_hub_server.h"
#include "tests/platform_steamworks/direct_hub_caller.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo;

// The completion of the call among the events due at the hub program, as the link fetches them.
template <class Answer> bool completion(test::DirectHubCaller& link, uint64_t call, Answer& out) {
    FrameWriter frame(0, uint8_t(HubRequest::take_events));
    frame.u8(0);
    std::vector<uint8_t> reply;
    FrameReader in = link.call(frame, reply);
    uint32_t count = in.u32();
    for (uint32_t i = 0; i < count && !in.failed(); ++i) {
        in.u32();
        uint8_t flags = in.u8();
        uint64_t handle = in.u64();
        uint32_t size;
        const uint8_t* param = in.blob(size);
        if (handle == call && (flags & hub_event_completion) && size == sizeof out) {
            std::memcpy(&out, param, sizeof out);
            return !(flags & hub_event_io_failure);
        }
    }
    return false;
}

TEST(LinkedLeaderboards, AScoreWithDetailsCrossesToAnotherProcessWithinTheDetailBound) {
    hub_reset();
    hub_add_user({ada, "Ada"});
    hub_add_user({bo, "Bo"});
    {
        HubServer server(480);
        test::DirectHubCaller ada_link(server, 1, "Ada"), bo_link(server, 2, "Bo");
        LinkedLeaderboards ada_boards(ada_link), bo_boards(bo_link);

        LeaderboardFindResult found{};
        ASSERT_TRUE(completion(
            ada_link, ada_boards.find_or_create_leaderboard("Laps", leaderboard_sort_descending, 1),
            found));
        ASSERT_EQ(found.found, 1);
        std::vector<int32_t> details(leaderboard_max_details);
        for (int i = 0; i < leaderboard_max_details; ++i)
            details[size_t(i)] = i - 3;
        LeaderboardScoreUploaded uploaded{};
        ASSERT_TRUE(completion(
            ada_link,
            ada_boards.upload_leaderboard_score(found.leaderboard, leaderboard_upload_force_update,
                                                42, details.data(), leaderboard_max_details),
            uploaded));
        EXPECT_EQ(uploaded.success, 1);
        EXPECT_EQ(uploaded.global_rank_new, 1);

        // One detail more than a score holds is refused at the hub program, whoever sends it.
        FrameWriter over(0, uint8_t(HubRequest::leaderboards));
        over.u8(uint8_t(LeaderboardCall::upload));
        over.u64(found.leaderboard);
        over.u32(uint32_t(leaderboard_upload_force_update));
        over.u32(7);
        over.u32(leaderboard_max_details + 1);
        for (int i = 0; i <= leaderboard_max_details; ++i)
            over.u32(0);
        std::vector<uint8_t> reply;
        EXPECT_EQ(ada_link.call(over, reply).u64(), 0u);
        EXPECT_EQ(ada_boards.upload_leaderboard_score(found.leaderboard, 1, 7, details.data(),
                                                      leaderboard_max_details + 1),
                  0u);

        // Bo finds the board by another case and reads Ada's entry.
        LeaderboardFindResult seen{};
        ASSERT_TRUE(completion(bo_link, bo_boards.find_leaderboard("laps"), seen));
        EXPECT_EQ(seen.leaderboard, found.leaderboard);
        LeaderboardScoresDownloaded downloaded{};
        ASSERT_TRUE(completion(bo_link,
                               bo_boards.download_leaderboard_entries(
                                   seen.leaderboard, leaderboard_request_global, 1, 10),
                               downloaded));
        ASSERT_EQ(downloaded.entry_count, 1);
        struct Case {
            int most;
            int copied;
        } cases[] = {{2, 2}, {leaderboard_max_details + 30, leaderboard_max_details}, {0, 0}};
        for (const Case& c : cases) {
            std::vector<int32_t> got(leaderboard_max_details + 30, 99);
            LeaderboardEntryData entry{};
            ASSERT_TRUE(bo_boards.get_downloaded_leaderboard_entry(downloaded.entries, 0, entry,
                                                                   got.data(), c.most));
            EXPECT_EQ(entry.user, ada);
            EXPECT_EQ(entry.score, 42);
            EXPECT_EQ(entry.global_rank, 1);
            EXPECT_EQ(entry.details, leaderboard_max_details);
            for (int i = 0; i < int(got.size()); ++i)
                EXPECT_EQ(got[size_t(i)], i < c.copied ? i - 3 : 99) << c.most << " " << i;
        }
        LeaderboardEntryData entry{};
        EXPECT_FALSE(
            bo_boards.get_downloaded_leaderboard_entry(downloaded.entries, 1, entry, nullptr, 0));
    }
    hub_reset();
}

} // namespace
} // namespace korvalin::steamworks

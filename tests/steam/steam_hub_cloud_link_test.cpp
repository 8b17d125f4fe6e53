// Cloud files and leaderboards of processes linked to the hub program: one process writes a file
// larger than a frame and scores with details; another user's process reads that score and its
// details from the boards the hub program shares; the first user's next process reads its file
// back, which no other user sees. Each process is bounded in time.
#include "foundation/types.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_leaderboards_api.h"
#include "platform/steamworks/steam_remote_storage_api.h"
#include "tests/platform_steamworks/hub_user_ids.h"
#include "tests/support/child_process.h"
#include "tests/support/hub_program.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvalin::steam_hub_cloud_link_test {
namespace {

using namespace steamworks;
using Clock = std::chrono::steady_clock;

using test::ada;
// A negative value and one that needs more than 16 bits, so that a lost sign or a cut-off integer
// on the way would show.
const std::vector<i32> details = {7, -1, 65536};

// One call's result, waited for in the client runs.
struct Answer final : SteamCallbackBase {
    // The result's type is not known here, so 32 raw bytes are kept and await copies the front of
    // them into the caller's struct. A result type must therefore fit in 32 bytes.
    void run(void* param, bool failed, u64) override {
        std::memcpy(bytes, param, sizeof bytes);
        io_failure = failed;
        done = true;
    }
    void run(void* param) override { run(param, false, 0); }
    int parameter_size() const override { return int(sizeof bytes); }
    // Returns false at once for call 0, which stands for a call that did not start. Otherwise it
    // runs callbacks until the answer or the deadline, and on a timeout out is filled with zeros.
    // An Answer serves one call, since done is not reset.
    template <class Result> bool await(u64 call, Result& out, Clock::time_point deadline) {
        if (call == 0)
            return false;
        register_call_result(this, call);
        while (!done && Clock::now() < deadline) {
            run_callbacks();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Unregisters on a timeout too: the callers use a temporary Answer, and a late result
        // would otherwise be delivered to an object that is gone.
        unregister_call_result(this, call);
        std::memcpy(&out, bytes, sizeof out);
        return done && !io_failure;
    }
    u8 bytes[32] = {};
    bool done = false;
    bool io_failure = false;
};

// Writer and reader each build the same 100000 bytes, so the content can be compared without
// passing it between processes.
std::string save() {
    return test::counting_bytes(100000);
}

// Each process's exit code names the step that failed.
int run_as(const std::string& hub, const char* user, int (*steps)(Clock::time_point)) {
    // The hub's address and the user must be in the environment before api_init, which links the
    // process.
    setenv("KORVALIN_STEAM_HUB", hub.c_str(), 1);
    setenv("KORVALIN_STEAM_USER", user, 1);
    if (!api_init())
        return 10;
    // Shorter than the test's own 30 seconds, so that a slow process can still report the step it
    // was stuck on.
    int result = steps(Clock::now() + std::chrono::seconds(15));
    api_shutdown();
    return result;
}

// Exit code 11 means the cloud file, 12 the board and 13 the upload.
int write_and_score(Clock::time_point deadline) {
    SteamRemoteStorageApi* storage = steam_remote_storage();
    std::string bytes = save();
    if (!storage || !storage->is_cloud_enabled_for_app() ||
        !storage->file_write("progress.sav", bytes.data(), i32(bytes.size())))
        return 11;
    SteamLeaderboardsApi* boards = steam_leaderboards();
    LeaderboardFindResult found{};
    if (!boards ||
        !Answer().await(boards->find_or_create_leaderboard("Laps", leaderboard_sort_descending, 1),
                        found, deadline) ||
        !found.found)
        return 12;
    LeaderboardScoreUploaded uploaded{};
    if (!Answer().await(boards->upload_leaderboard_score(found.leaderboard,
                                                         leaderboard_upload_force_update, 42,
                                                         details.data(), int(details.size())),
                        uploaded, deadline) ||
        !uploaded.success)
        return 13;
    return 0;
}

// The board was created as "Laps" and is looked up as "laps", so the search must ignore case.
// Finding rather than creating makes sure the board is the shared one.
int read_the_score(Clock::time_point deadline) {
    SteamLeaderboardsApi* boards = steam_leaderboards();
    LeaderboardFindResult found{};
    if (!boards || !Answer().await(boards->find_leaderboard("laps"), found, deadline) ||
        !found.found)
        return 21;
    LeaderboardScoresDownloaded downloaded{};
    if (!Answer().await(boards->download_leaderboard_entries(found.leaderboard,
                                                             leaderboard_request_global, 1, 10),
                        downloaded, deadline) ||
        downloaded.entry_count != 1)
        return 22;
    // The buffer has room for the maximum number of details, and entry.details tells how many were
    // filled. Only those are compared, here 3.
    LeaderboardEntryData entry{};
    i32 got[leaderboard_max_details] = {};
    if (!boards->get_downloaded_leaderboard_entry(downloaded.entries, 0, entry, got,
                                                  leaderboard_max_details) ||
        entry.user != ada || entry.score != 42 || entry.global_rank != 1 ||
        std::vector<i32>(got, got + entry.details) != details)
        return 23;
    if (std::string(steam_friends()->persona_name(entry.user)) != "Ada")
        return 24;
    // Files are the user's own.
    if (steam_remote_storage()->file_exists("progress.sav"))
        return 25;
    return 0;
}

// Takes a deadline only to match the other steps: these calls return their results directly, with
// nothing to wait for.
int read_the_file(Clock::time_point) {
    SteamRemoteStorageApi* storage = steam_remote_storage();
    std::string bytes = save();
    std::string back(bytes.size(), '\0');
    if (!storage || storage->file_size("progress.sav") != i32(bytes.size()) ||
        storage->file_read("progress.sav", back.data(), i32(back.size())) != i32(bytes.size()) ||
        back != bytes)
        return 31;
    return 0;
}

pid_t launch(const std::string& hub, const char* user, int (*steps)(Clock::time_point)) {
    // The child leaves with _exit so that it does not run the test program's exit handlers or
    // flush output buffers copied from the parent. A failed fork is returned as -1 for the caller
    // to check.
    pid_t pid = fork();
    if (pid == 0)
        _exit(run_as(hub, user, steps));
    return pid;
}

TEST(SteamHubCloudLink, AFileAndAScoreOutliveTheProcessThatMadeThem) {
    hub_reset();
    test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM, {"110000100000001:Ada", "110000100000002:Bo"});
    ASSERT_NE(hub.port(), 0u);
    std::string address = hub.address();
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    pid_t first = launch(address, "Ada", write_and_score);
    ASSERT_GT(first, 0);
    // The writer must have ended before the readers start, as they look for what it stored. A
    // failure stops the test here, since their results would mean nothing.
    ASSERT_EQ(test::finish_child(first, deadline), 0);
    EXPECT_EQ(test::read_whole_file(hub.data() + "/1/cloud/480/progress.sav"), save());

    // The two readers run side by side, as neither depends on the other. Ada's is a new process,
    // so the file can only come from storage.
    pid_t other = launch(address, "Bo", read_the_score);
    pid_t again = launch(address, "Ada", read_the_file);
    ASSERT_GT(other, 0);
    ASSERT_GT(again, 0);
    EXPECT_EQ(test::finish_child(other, deadline), 0);
    EXPECT_EQ(test::finish_child(again, deadline), 0);
}

} // namespace
} // namespace korvalin::steam_hub_cloud_link_test

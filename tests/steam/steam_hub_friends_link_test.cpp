// Two processes linked to the hub program, each with its Friends and SteamStats objects under
// their tables: one sets its rich presence, a stat and an achievement and hears its stores and
// the achievement's unlock answered; the other finds it among its friends, reads its presence, starts from the stat
// definitions the hub program was given, and invites it; the invitation arrives. Bounded in time.
#include "foundation/types.h"
#include "platform/steamworks/steam_hub.h"
#include "steam/friends.h"
#include "steam/friends_script.h"
#include "steam/stats_script.h"
#include "steam/steam.h"
#include "steam/steam_stats.h"
#include "tests/support/child_process.h"
#include "tests/support/compiled_config.h"
#include "tests/support/hub_program.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace korvalin {
namespace {

using Clock = std::chrono::steady_clock;

// One process's services and the tables over them, playing the user named.
struct Player {
    Player(const std::string& hub, const char* user) {
        setenv("KORVALIN_STEAM_HUB", hub.c_str(), 1);
        setenv("KORVALIN_STEAM_USER", user, 1);
        steam = Steam::create(settings.root(), "");
        if (!steam)
            return;
        stats = SteamStats::create(*steam);
        friends = Friends::create();
        register_stats_script_api(environment, stats);
        register_friends_script_api(environment, friends);
    }
    ~Player() {
        Friends::destroy(friends);
        SteamStats::destroy(stats);
        Steam::destroy(steam);
    }
    bool started() const { return steam && stats && friends; }
    // "" when the source ran, else the error.
    std::string run(const std::string& source) { return test::run_lua(environment, source); }
    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }
    // Runs the callbacks until the expression reads "true".
    bool until(const std::string& expression, Clock::time_point deadline) {
        while (eval(expression) != "true") {
            if (Clock::now() > deadline)
                return false;
            steam->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    test::CompiledConfig settings{"a = 1"};
    Steam* steam = nullptr;
    SteamStats* stats = nullptr;
    Friends* friends = nullptr;
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

// Bo's process; its exit code names the step that failed.
int bo_process(const std::string& hub, int ready_pipe) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    test::LogCapture log;
    Player bo(hub, "Bo");
    if (!bo.started())
        return 10;
    if (!bo.run("Presence.set_presence('status', 'In the yard')").empty())
        return 11;
    if (bo.eval("Stats.set('wins', 3, 'distance', 2.5)") != "0" ||
        bo.eval("Achievement.unlock('first_win')") != "1")
        return 12;
    // Both stores are answered in order by the hub program, and what was stored reads back.
    if (!bo.until("Stats.progress(1).done == true and Stats.progress(0).error == nil", deadline))
        return 13;
    if (bo.eval("Stats.get('wins')") != "3" || bo.eval("Stats.get('distance')") != "2.5" ||
        bo.eval("Achievement.unlocked('first_win')") != "true" ||
        !log.contains("SteamStats: UserAchievement first_win, current prog(0), max prog(0)"))
        return 14;
    char ready = 1;
    if (write(ready_pipe, &ready, 1) != 1)
        return 15;
    // Ada's invitation: her server with the extra text, from her.
    std::string invite;
    for (;;) {
        invite = bo.eval("(function() local kind, target, extra, from = Friends.next_invite() "
                         "return table.concat({kind, target or '', extra or '', from or ''}, ' ') "
                         "end)()");
        if (invite != "0   " || Clock::now() > deadline)
            break;
        bo.steam->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (invite != "2 127.0.0.1:27015 tonight 110000100000001")
        return 16;
    return 0;
}

class SteamHubFriendsLinkTest : public ::testing::Test {
protected:
    void SetUp() override { steamworks::hub_reset(); }
    void TearDown() override {
        steamworks::hub_reset();
        unsetenv("KORVALIN_STEAM_HUB");
        unsetenv("KORVALIN_STEAM_USER");
    }
};

TEST_F(SteamHubFriendsLinkTest, PresenceStatsAndAnInviteCrossTheHubProgram) {
    test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM,
                         {"110000100000001:Ada", "110000100000002:Bo", "110000100000003:Cy"},
                         {"--friend", "110000100000001:110000100000002", "--stat", "wins:int",
                          "--stat", "distance:float:0.5", "--achievement", "first_win"});
    ASSERT_NE(hub.port(), 0u);
    int ready_pipe[2];
    ASSERT_EQ(pipe(ready_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready_pipe[0]);
        _exit(bo_process(hub.address(), ready_pipe[1]));
    }
    close(ready_pipe[1]);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);

    test::LogCapture log;
    {
        Player ada(hub.address(), "Ada");
        ASSERT_TRUE(ada.started());
        pollfd wait{ready_pipe[0], POLLIN, 0};
        char ready = 0;
        ASSERT_TRUE(poll(&wait, 1, 20000) > 0 && read(ready_pipe[0], &ready, 1) == 1)
            << "Bo's process ended with " << test::finish_child(pid, deadline);

        EXPECT_EQ(ada.eval("Friends.num_friends()"), "1");
        EXPECT_EQ(ada.eval("Friends.id(1)"), "110000100000002");
        EXPECT_EQ(ada.eval("Friends.name('110000100000002')"), "Bo");
        EXPECT_EQ(ada.eval("Friends.status('110000100000002') == Friends.ONLINE"), "true");
        EXPECT_EQ(ada.eval("Presence.presence('110000100000002', 'status')"), "In the yard");
        EXPECT_EQ(ada.eval("Presence.presence('110000100000003', 'status') == nil"), "true")
            << "Cy is nobody's friend";
        // Ada's own stats start from the definitions; Bo's values are his.
        EXPECT_EQ(ada.eval("Stats.get('wins')"), "0");
        EXPECT_EQ(ada.eval("Stats.get('distance')"), "0.5");
        EXPECT_EQ(ada.eval("Achievement.unlocked('first_win')"), "false");
        EXPECT_EQ(ada.run("Friends.invite('110000100000002', '127.0.0.1:27015', 'tonight')"), "");
        EXPECT_EQ(test::finish_child(pid, deadline), 0);
        ada.steam->update();
    }
    close(ready_pipe[0]);
    std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SteamStats: RequestCurrentStats success(true)"),
              lines.end())
        << "the current stats' answer reaches the process";
}

} // namespace
} // namespace korvalin

// Two processes of the sample game playing two users of one hub program, bounded in time: the
// first hosts its game over a Steam client and lobby; the second, started with the join settings,
// finds the lobby with the lobby browser, joins, sees the host's synchronised boxes move and
// quits; the host then finds its player gone and quits too.
#include "tests/application/sample_processes.h"
#include "tests/support/hub_program.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

FILE* start_sample(const std::string& data_home, const std::string& hub, const char* user,
                   const std::string& options) {
    return korvalin::test::start_sample("XDG_DATA_HOME=" + data_home + " KORVALIN_STEAM_HUB=" +
                                            hub + " KORVALIN_STEAM_USER='" + user + "'",
                                        options);
}

TEST(SampleSteamPlay, ASecondUserFindsTheHostsLobbyJoinsAndSeesItsBoxesMove) {
    korvalin::test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM,
                                   {"110000100000001:Player One", "110000100000002:Player Two"});
    ASSERT_NE(hub.port(), 0u);
    korvalin::test::TempDirectory host_home, joiner_home;
    FILE* host = start_sample(host_home.path(), hub.address(), "Player One", "");
    ASSERT_NE(host, nullptr);
    FILE* joiner = start_sample(joiner_home.path(), hub.address(), "Player Two", " -ini join");
    ASSERT_NE(joiner, nullptr);
    std::string joined = korvalin::test::finish_sample(joiner);
    std::string hosted = korvalin::test::finish_sample(host);
    korvalin::test::expect_in_order(
        joined, {"[Lua] steam play: looking for a lobby with the lobby browser",
                 "[Lua] steam play: found \"Korvalin sample\" (lobby ",
                 "[Lua] steam play: joined the lobby hosted by 110000100000001",
                 "[Lua] steam play: saw object ", "[Lua] quit: Steam play over"});
    korvalin::test::expect_in_order(
        hosted, {"[Lua] steam play: hosting lobby ", " \"Korvalin sample\" as Player One",
                 "[Lua] steam play: 110000100000002 joined the lobby and the session",
                 "[Lua] steam play: 2 boxes synchronised as objects ",
                 "[Lua] steam play: every player left", "[Lua] quit: Steam play over"});
    EXPECT_EQ(hosted.find("[Lua] lan: "), std::string::npos) << "no LAN play beside it";
}

} // namespace

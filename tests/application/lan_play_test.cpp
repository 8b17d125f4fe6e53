// Two processes of the sample game on the loopback network, bounded in time: the first hosts a
// LAN lobby and a game session; the second, started with the join settings, finds the lobby by
// broadcast, joins, sees the host's synchronised boxes move and quits; the host then finds its
// player gone and quits too.
#include "platform/net/sockets.h"
#include "tests/application/sample_processes.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A UDP port nobody uses now, so that this run's lobby meets no other run's.
int free_port() {
    using namespace korvalin::net;
    SocketHandle socket = open_socket(SocketKind::datagram);
    Ipv4Endpoint bound;
    bool found = bind_socket(socket, {0, 0}) && local_endpoint(socket, bound);
    close_socket(socket);
    return found ? int(bound.port) : 0;
}

FILE* start_sample(const std::string& data_home, int port, const std::string& options) {
    return korvalin::test::start_sample("XDG_DATA_HOME=" + data_home +
                                            " KORVALIN_SAMPLE_LAN_PORT=" + std::to_string(port),
                                        options);
}

TEST(SampleLanPlay, ASecondProcessFindsTheHostJoinsAndSeesItsBoxesMove) {
    korvalin::test::TempDirectory host_home, joiner_home;
    int port = free_port();
    ASSERT_GT(port, 0);
    FILE* host = start_sample(host_home.path(), port, "");
    ASSERT_NE(host, nullptr);
    FILE* joiner = start_sample(joiner_home.path(), port, " -ini join");
    ASSERT_NE(joiner, nullptr);
    std::string joined = korvalin::test::finish_sample(joiner);
    std::string hosted = korvalin::test::finish_sample(host);
    std::string at = "127.0.0.1:" + std::to_string(port);
    korvalin::test::expect_in_order(
        joined,
        {"[Lua] lan: looking for a lobby at port " + std::to_string(port),
         "[Lua] lan: found \"Korvalin sample\" at " + at, "[Lua] lan: joined the lobby hosted by ",
         "[Lua] lan: saw object ", "[Lua] quit: LAN play over"});
    korvalin::test::expect_in_order(
        hosted, {"[Lua] lan: hosting a lobby at port " + std::to_string(port) + ", state 2",
                 " joined the lobby and the session", "[Lua] lan: 2 boxes synchronised as objects ",
                 "[Lua] lan: every player left", "[Lua] quit: LAN play over"});
}

} // namespace

// A game server and a client in two processes over the hub program: the client joins through the
// join protocol, proving the password, a reliable message goes each way and the client leaves,
// within a time bound.
#include "platform/steamworks/steam_hub.h"
#include "tests/support/child_process.h"
#include "tests/support/hub_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvalin {
namespace {

using Clock = std::chrono::steady_clock;

// The driver with the hub and user named; its standard output goes to out when out is not -1.
pid_t launch(const std::string& hub, const char* user, std::initializer_list<const char*> verb,
             int out = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KORVALIN_STEAM_HUB", hub.c_str(), 1);
        setenv("KORVALIN_STEAM_USER", user, 1);
        if (out != -1)
            dup2(out, STDOUT_FILENO);
        std::vector<const char*> argv{KORVALIN_STEAM_PEER_DRIVER};
        argv.insert(argv.end(), verb);
        argv.push_back(nullptr);
        execv(KORVALIN_STEAM_PEER_DRIVER, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return pid;
}

// Whether the line "ready" came from the pipe before the deadline.
bool wait_ready(int pipe, Clock::time_point deadline) {
    std::string said;
    pollfd wait{pipe, POLLIN, 0};
    while (said.find("ready\n") == std::string::npos && Clock::now() < deadline) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (poll(&wait, 1, left > 0 ? left : 0) <= 0)
            break;
        char buffer[64];
        ssize_t got = read(pipe, buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, size_t(got));
    }
    return said.find("ready\n") != std::string::npos;
}

TEST(SteamJoinProcesses, AClientJoinsAPasswordServerAndMessagesGoBothWays) {
    steamworks::hub_reset();
    test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM, {"110000100000001:Ada", "110000100000002:Bo"});
    ASSERT_NE(hub.port(), 0u);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t server = launch(hub.address(), "Ada", {"game_server", "swordfish"}, out[1]);
    close(out[1]);
    ASSERT_GT(server, 0);
    // The drivers give up after 30 s (the server) and 20 s (the client) themselves; a hang past
    // that is killed here.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(45);
    bool ready = wait_ready(out[0], Clock::now() + std::chrono::seconds(20));
    close(out[0]);
    EXPECT_TRUE(ready) << "the server never logged on";
    if (ready) {
        // The client pings the query port, so it starts once the server runs.
        pid_t client = launch(hub.address(), "Bo", {"join_server", "27016", "swordfish"});
        ASSERT_GT(client, 0);
        EXPECT_EQ(test::finish_child(client, deadline), 0);
    }
    EXPECT_EQ(test::finish_child(server, deadline), 0);
}

} // namespace
} // namespace korvalin

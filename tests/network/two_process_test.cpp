// A host and a joiner, each a session_peer_driver process, over loopback UDP: the joiner checks the
// host's creations and a run of updates and leaves; both must end well within their bound.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace korvalin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Two UDP ports free on loopback at the time of asking.
std::pair<int, int> free_ports() {
    int sockets[2];
    int ports[2];
    for (int i = 0; i < 2; ++i) {
        sockets[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length);
        ports[i] = ntohs(address.sin_port);
    }
    close(sockets[0]);
    close(sockets[1]);
    return {ports[0], ports[1]};
}

pid_t launch(const char* role, int own_port, int other_port) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string own = std::to_string(own_port), other = std::to_string(other_port);
        execl(KORVALIN_SESSION_PEER_DRIVER, KORVALIN_SESSION_PEER_DRIVER, role, own.c_str(),
              other.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(SessionProcesses, AJoinerOverLoopbackGetsTheHostsObjectsAndUpdates) {
    auto [host_port, joiner_port] = free_ports();
    pid_t host = launch("host", host_port, joiner_port);
    pid_t joiner = launch("join", joiner_port, host_port);
    ASSERT_GT(host, 0);
    ASSERT_GT(joiner, 0);
    // The drivers give up after 20 s themselves; a hang past that is killed here.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
    EXPECT_EQ(finish_child(joiner, deadline), 0);
    EXPECT_EQ(finish_child(host, deadline), 0);
}

} // namespace
} // namespace korvalin::test

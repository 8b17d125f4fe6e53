// The hub program on loopback: one process's link to it, and two processes whose Steam clients
// prove themselves to each other and exchange reliable messages through it, within a time bound.
#include "foundation/types.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_link.h"
#include "platform/steamworks/steam_hub_wire.h"
#include "tests/platform_steamworks/hub_user_ids.h"
#include "tests/support/child_process.h"
#include "tests/support/hub_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace korvalin {
namespace {

using Clock = std::chrono::steady_clock;

using test::ada, test::bo;

// The hub program with Ada (French, in France) and Bo.
struct AdaAndBo : test::HubProgram {
    AdaAndBo()
        : HubProgram(KORVALIN_STEAM_HUB_PROGRAM,
                     {"110000100000001:Ada:french:FR", "110000100000002:Bo"}) {}
};

class SteamHubProgramTest : public ::testing::Test {
protected:
    void SetUp() override { steamworks::hub_reset(); }
    void TearDown() override {
        steamworks::api_shutdown();
        steamworks::hub_reset();
        unsetenv("KORVALIN_STEAM_HUB");
        unsetenv("KORVALIN_STEAM_USER");
    }
};

TEST_F(SteamHubProgramTest, AProcessPlaysAHubUserThroughItsLink) {
    AdaAndBo hub;
    ASSERT_NE(hub.port(), 0u);
    struct Refused {
        const char* address;
        const char* user;
    } refused[] = {{hub.address().c_str(), "Nobody"}, {"10.0.0.1:1", "Ada"}, {"", "Ada"}};
    std::string keep = hub.address();
    refused[0].address = keep.c_str();
    for (const Refused& c : refused) {
        setenv("KORVALIN_STEAM_HUB", c.address, 1);
        setenv("KORVALIN_STEAM_USER", c.user, 1);
        EXPECT_FALSE(steamworks::api_init()) << c.address << " " << c.user;
    }

    setenv("KORVALIN_STEAM_HUB", std::to_string(hub.port()).c_str(), 1);
    setenv("KORVALIN_STEAM_USER", "Ada", 1);
    ASSERT_TRUE(steamworks::api_init());
    steamworks::SteamUserApi* user = steamworks::steam_user();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->steam_id(), ada);
    EXPECT_TRUE(user->logged_on());
    EXPECT_EQ(std::string(user->user_data_folder()), hub.data() + "/1");
    EXPECT_STREQ(steamworks::steam_apps()->current_game_language(), "french");
    EXPECT_STREQ(steamworks::steam_utils()->ip_country(), "FR");
    EXPECT_STREQ(steamworks::steam_friends()->persona_name(bo), "Bo");

    // A packet to oneself goes round the hub program; the session request comes as an event.
    steamworks::SteamNetworkingApi* net = steamworks::steam_networking();
    ASSERT_TRUE(net->send_p2p_packet(ada, "ping", 4, steamworks::p2p_reliable, 3));
    u8 buffer[16];
    u32 size;
    u64 from;
    ASSERT_TRUE(net->read_p2p_packet(buffer, sizeof buffer, size, from, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "ping");
    EXPECT_EQ(from, ada);
    EXPECT_FALSE(net->send_p2p_packet(ada, buffer, steamworks::hub_max_payload + 1,
                                      steamworks::p2p_reliable, 0));

    // A ticket validates through the hub program, and its response arrives in the client run.
    u8 ticket[64];
    u32 length = 0;
    ASSERT_NE(user->get_auth_session_ticket(ticket, sizeof ticket, length), 0u);
    EXPECT_EQ(user->begin_auth_session(ticket, length, ada), steamworks::begin_auth_ok);

    // With the hub program gone, calls give up within the bound and answer as nobody would.
    hub.stop();
    Clock::time_point before = Clock::now();
    EXPECT_FALSE(user->logged_on());
    EXPECT_FALSE(net->send_p2p_packet(bo, "x", 1, steamworks::p2p_reliable, 0));
    EXPECT_LT(Clock::now() - before,
              std::chrono::duration<double>(steamworks::hub_link_timeout + 1.0));
}

// The ping thread uses channel 3 of a linked process while the main thread uses the others: the
// frames the two threads make must reach the hub program in the order of their sequence numbers,
// or it drops the older one as a late copy and the link is lost.
TEST_F(SteamHubProgramTest, TwoThreadsShareALinkWithoutLosingIt) {
    AdaAndBo hub;
    ASSERT_NE(hub.port(), 0u);
    setenv("KORVALIN_STEAM_HUB", std::to_string(hub.port()).c_str(), 1);
    setenv("KORVALIN_STEAM_USER", "Ada", 1);
    ASSERT_TRUE(steamworks::api_init());
    steamworks::SteamNetworkingApi* net = steamworks::steam_networking();
    constexpr int rounds = 1000;
    std::atomic<int> sent{0};
    std::thread pinger([&] {
        for (int i = 0; i < rounds; ++i)
            sent += net->send_p2p_packet(ada, "probe", 5, steamworks::p2p_unreliable, 3);
    });
    int read = 0;
    for (int i = 0; i < rounds; ++i) {
        u8 buffer[16];
        u32 size;
        u64 from;
        read += net->read_p2p_packet(buffer, sizeof buffer, size, from, 3);
    }
    pinger.join();
    EXPECT_EQ(sent.load(), rounds);
    EXPECT_TRUE(steamworks::steam_user()->logged_on());
    EXPECT_GT(read, 0);
}

pid_t launch_peer(const std::string& hub, const char* user, const char* other) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KORVALIN_STEAM_HUB", hub.c_str(), 1);
        setenv("KORVALIN_STEAM_USER", user, 1);
        execl(KORVALIN_STEAM_PEER_DRIVER, KORVALIN_STEAM_PEER_DRIVER, other,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST_F(SteamHubProgramTest, TwoProcessesExchangeReliableMessagesOnceProved) {
    AdaAndBo hub;
    ASSERT_NE(hub.port(), 0u);
    pid_t first = launch_peer(hub.address(), "Ada", "110000100000002");
    pid_t second = launch_peer(hub.address(), "Bo", "110000100000001");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // The drivers give up after 20 s themselves; a hang past that is killed here.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
    EXPECT_EQ(test::finish_child(first, deadline), 0);
    EXPECT_EQ(test::finish_child(second, deadline), 0);
}

} // namespace
} // namespace korvalin

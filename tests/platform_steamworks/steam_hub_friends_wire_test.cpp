// The friends area through a link: a hub server on a loopback socket in a thread of this test
// stands in for the hub program, with the hub's avatars and contexts set up in-process, so that
// what the program's command line cannot give (avatars, a second user acting directly) crosses
// the real frames.
#include "platform/net/sockets.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "platform/steamworks/steam_hub_friends_wire.h"
#include "platform/steamworks/steam_hub_server.h"
#include "platform/steamworks/steam_hub_wire.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo;

// Serves frames on 127.0.0.1 until destroyed.
class ServerThread {
public:
    ServerThread() {
        socket_ = net::open_socket(net::SocketKind::datagram);
        net::Ipv4Endpoint local{0x7F000001, 0};
        if (socket_ == net::invalid_socket || !net::bind_socket(socket_, local) ||
            !net::local_endpoint(socket_, local))
            return;
        port_ = local.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~ServerThread() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        net::close_socket(socket_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        HubServer server(480);
        std::vector<uint8_t> frame(hub_max_frame + 1), reply;
        while (!stop_) {
            pollfd wait{socket_, POLLIN, 0};
            if (poll(&wait, 1, 20) <= 0)
                continue;
            net::Ipv4Endpoint from;
            int got = net::receive_from(socket_, frame.data(), uint32_t(frame.size()), from);
            if (got >= 0 && server.handle(uint64_t(from.port), frame.data(), size_t(got), 0, reply))
                net::send_to(socket_, reply.data(), uint32_t(reply.size()), from);
        }
    }

    net::SocketHandle socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Hears one callback, whose parameter is a Param.
template <class Param> struct Heard final : SteamCallbackBase {
    explicit Heard(int32_t id) { register_callback(this, id); }
    ~Heard() { unregister_callback(this); }
    void run(void* param, bool, uint64_t) override { run(param); }
    void run(void* param) override {
        std::memcpy(&last, param, sizeof last);
        ++count;
    }
    int parameter_size() const override { return int(sizeof last); }
    Param last{};
    int count = 0;
};

class SteamHubFriendsWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        hub_add_user({ada, "Ada"});
        hub_add_user({bo, "Bo"});
        hub_add_friend(ada, bo, 3, 4);
        ASSERT_NE(server.port(), 0);
        setenv("KORVALIN_STEAM_HUB", std::to_string(server.port()).c_str(), 1);
        setenv("KORVALIN_STEAM_USER", "Ada", 1);
    }
    void TearDown() override {
        api_shutdown();
        hub_reset();
        unsetenv("KORVALIN_STEAM_HUB");
        unsetenv("KORVALIN_STEAM_USER");
    }

    ServerThread server;
};

TEST_F(SteamHubFriendsWireTest, AnAvatarLargerThanAFrameArrivesWhole) {
    // 184 x 184 pixels are 135,424 bytes: three pieces.
    std::vector<uint8_t> pixels(184 * 184 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 + i / 251);
    hub_set_avatar(bo, 2, 184, 184, pixels, 1);
    hub_set_avatar(bo, 0, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 0);
    ASSERT_TRUE(api_init());
    SteamFriendsExApi* friends = steam_friends_ex();
    ASSERT_NE(friends, nullptr);
    EXPECT_EQ(friends->large_friend_avatar(bo), avatar_pending);
    int large = friends->large_friend_avatar(bo);
    int small = friends->small_friend_avatar(bo);
    EXPECT_EQ(friends->medium_friend_avatar(bo), 0) << "none of that size";

    SteamUtilsApi* utils = steam_utils();
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(utils->image_size(large, width, height));
    EXPECT_EQ(width, 184u);
    EXPECT_EQ(height, 184u);
    std::vector<uint8_t> read(pixels.size());
    ASSERT_TRUE(utils->image_rgba(large, read.data(), uint32_t(read.size())));
    EXPECT_EQ(read, pixels);
    EXPECT_FALSE(utils->image_rgba(large, read.data(), uint32_t(read.size() - 1)))
        << "a buffer too small";
    std::vector<uint8_t> tiny(8);
    ASSERT_TRUE(utils->image_rgba(small, tiny.data(), 8));
    EXPECT_EQ(tiny, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(utils->image_size(small + 100, width, height)) << "an unknown handle";
    EXPECT_FALSE(utils->image_rgba(small + 100, tiny.data(), 8));
}

TEST_F(SteamHubFriendsWireTest, InvitesArriveWholeThroughTheEvents) {
    ASSERT_TRUE(api_init());
    Heard<GameRichPresenceJoinRequested> requests(rich_presence_join_requested_callback);
    Heard<GameLobbyJoinRequested> lobby_requests(lobby_join_requested_callback);
    // Bo plays in-process beside the server's contexts and invites Ada's linked process.
    SteamHubContext* bo_context = hub_create_context(bo, 480);
    hub_start_context(bo_context);
    std::string connect = "+connect 127.0.0.1:27015 " + std::string(230, 'x');
    ASSERT_EQ(connect.size(), max_connect_text - 1);
    ASSERT_TRUE(bo_context->invite_user_to_game(ada, connect.c_str()));
    ASSERT_TRUE(bo_context->invite_user_to_lobby(0x0186000000000042, ada));
    run_callbacks();
    ASSERT_EQ(requests.count, 1);
    EXPECT_EQ(requests.last.friend_id, bo);
    EXPECT_EQ(std::string(requests.last.connect), connect);
    ASSERT_EQ(lobby_requests.count, 1);
    EXPECT_EQ(lobby_requests.last.lobby, 0x0186000000000042u);
    EXPECT_EQ(lobby_requests.last.friend_id, bo);
}

TEST_F(SteamHubFriendsWireTest, PresenceTooLongForAFrameIsRefusedBeforeItIsSent) {
    ASSERT_TRUE(api_init());
    SteamFriendsExApi* friends = steam_friends_ex();
    EXPECT_FALSE(friends->set_rich_presence("status", std::string(70000, 'v').c_str()));
    EXPECT_FALSE(friends->set_rich_presence("status", std::string(256, 'v').c_str()));
    // Each text fits, the two together do not fit one frame.
    EXPECT_FALSE(friends->set_rich_presence(std::string(40000, 'k').c_str(),
                                            std::string(40000, 'v').c_str()));
    EXPECT_TRUE(friends->set_rich_presence("status", "here")) << "the link stays";
    EXPECT_STREQ(friends->friend_rich_presence(ada, "status"), "here");
    EXPECT_TRUE(friends->set_rich_presence("status", nullptr));
    EXPECT_STREQ(friends->friend_rich_presence(ada, "status"), "");
}

} // namespace
} // namespace korvalin::steamworks

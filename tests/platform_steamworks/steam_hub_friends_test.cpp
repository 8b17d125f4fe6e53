#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "platform/steamworks/steam_user_stats_api.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin::steamworks {
namespace {

constexpr uint64_t own = 0x0110000100000001;
constexpr uint64_t other = 0x0110000100000002;

class SteamHubFriendsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        hub_add_user({own, "Own"});
        hub_add_user({other, "Other"});
        context = hub_create_context(own, 480);
        hub_set_current_context(context);
        ASSERT_TRUE(api_init());
    }
    void TearDown() override { hub_reset(); }

    SteamHubContext* context = nullptr;
};

TEST_F(SteamHubFriendsTest, RichPresenceKeepsItsBounds) {
    SteamFriendsExApi& friends = *steam_friends_ex();
    EXPECT_FALSE(friends.set_rich_presence(std::string(64, 'k').c_str(), "v"));
    EXPECT_FALSE(friends.set_rich_presence("k", std::string(256, 'v').c_str()));
    EXPECT_TRUE(friends.set_rich_presence("k", std::string(255, 'v').c_str()));
    for (int i = 1; i < 20; ++i)
        ASSERT_TRUE(friends.set_rich_presence(("k" + std::to_string(i)).c_str(), "v"));
    EXPECT_FALSE(friends.set_rich_presence("one more", "v")) << "20 keys at most";
    EXPECT_TRUE(friends.set_rich_presence("k", "again")) << "a key it holds may change";
    EXPECT_STREQ(friends.friend_rich_presence(own, "k"), "again");

    EXPECT_FALSE(friends.invite_user_to_game(other, std::string(256, 'c').c_str()));
    EXPECT_FALSE(friends.invite_user_to_game(0x0110000100000099, "+connect_lobby 1"))
        << "nobody the hub knows";
    EXPECT_TRUE(friends.invite_user_to_game(other, "+connect_lobby 1"))
        << "sent, though the invitee plays nothing now";
}

TEST_F(SteamHubFriendsTest, StatsFollowTheirDefinitionsOnceRequested) {
    HubStatDefinitions definitions;
    definitions.stats = {{"wins", false, 2, 0.0f}, {"speed", true, 0, 0.5f}};
    definitions.achievements = {"won"};
    hub_set_stat_definitions(480, definitions);
    SteamUserStatsApi& stats = *steam_user_stats();
    int32_t wins = 0;
    float speed = 0.0f;
    EXPECT_FALSE(stats.get_stat("wins", wins)) << "not requested yet";
    EXPECT_FALSE(stats.store_stats());
    ASSERT_TRUE(stats.request_current_stats());
    ASSERT_TRUE(stats.get_stat("wins", wins));
    EXPECT_EQ(wins, 2);
    EXPECT_FALSE(stats.get_stat("wins", speed)) << "an integer stat";
    EXPECT_FALSE(stats.set_stat("speed", int32_t(1))) << "a float stat";
    EXPECT_TRUE(stats.set_stat("speed", 2.5f));
    ASSERT_TRUE(stats.get_stat("speed", speed));
    EXPECT_EQ(speed, 2.5f);
    EXPECT_FALSE(stats.set_achievement("lost"));
    EXPECT_TRUE(stats.set_achievement("won"));
    EXPECT_TRUE(stats.reset_all_stats(false));
    bool achieved = false;
    ASSERT_TRUE(stats.get_achievement("won", achieved));
    EXPECT_TRUE(achieved) << "stats only";
    ASSERT_TRUE(stats.get_stat("speed", speed));
    EXPECT_EQ(speed, 0.5f);

    hub_set_interface_missing(context, SteamInterface::user_stats, true);
    EXPECT_EQ(steam_user_stats(), nullptr);
}

} // namespace
} // namespace korvalin::steamworks

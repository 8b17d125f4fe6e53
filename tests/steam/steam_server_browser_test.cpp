// The server browser over the in-process hub: the Arabic user runs a game server, the English
// user's browser lists it, asks for its rules and players and keeps favourites.
#include "platform/steamworks/steam_game_server_api.h"
#include "platform/steamworks/steam_hub_context.h"
#include "steam/steam_server_browser.h"
#include "tests/steam/steam_fixture.h"

#include <memory>
#include <string>

namespace korvalin {
namespace {

// Gives each test a running game server of the Arabic user and a browser of the English user. Hub
// calls act for whichever context is current, so a test that changes the server switches to the
// Arabic context first and back to the English one before it touches the browser again. Answers
// arrive only when callbacks run, which is why requests are followed by answered().
class SteamServerBrowserTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
        steamworks::hub_set_current_context(arabic);
        // 27015 comes back as the connection port and 27016 as the query port; the version text
        // "7" is read back as the number 7.
        ASSERT_TRUE(steamworks::game_server_init(0, 8766, 27015, 27016, 3, "7"));
        server = steamworks::steam_game_server();
        server->set_map_name("docks");
        server->set_max_player_count(4);
        server->set_game_tags("duel,night");
        server->set_key_value("mode", "duel");
        // Makes Ada the one player on the server, with a score of 12. The player counts, the
        // "noplayers" filter and the friends list all depend on this entry.
        server->update_user_data(test::english_user, "Ada", 12);
        server->log_on_anonymous();
        steamworks::game_server_run_callbacks();
        steamworks::hub_set_current_context(english);
        browser = std::make_unique<SteamServerBrowser>();
    }
    void TearDown() override {
        // Without this the browser would live until the fixture object is destroyed, which is
        // after the base TearDown has run.
        browser.reset();
        SteamHubFixture::TearDown();
    }
    // One pass of callbacks is enough to finish whatever requests are pending in these tests.
    void answered() { steamworks::run_callbacks(); }

    // Not owned here. The test that shuts the game server down does not use this pointer
    // afterwards.
    steamworks::SteamGameServerApi* server = nullptr;
    std::unique_ptr<SteamServerBrowser> browser;
};

TEST_F(SteamServerBrowserTest, ARunningServerIsListedOnceWithItsAddressForAnEmptyName) {
    browser->refresh(SteamServerBrowser::internet);
    EXPECT_TRUE(browser->is_refreshing());
    answered();
    EXPECT_FALSE(browser->is_refreshing());
    ASSERT_EQ(browser->num_servers(), 1u);
    const ServerRecord& record = browser->server(0);
    EXPECT_EQ(record.address, 0x7F000001u);
    EXPECT_EQ(record.connection_port, 27015);
    EXPECT_EQ(record.query_port, 27016);
    EXPECT_STREQ(record.map, "docks");
    EXPECT_EQ(record.players, 1);
    EXPECT_EQ(record.max_players, 4);
    EXPECT_EQ(record.server_version, 7);
    // The server has set no name yet, so the record shows its address and connection port instead.
    // The same text then stands in for the name at the front of server_string.
    EXPECT_STREQ(record.server_name, "127.0.0.1:27015");
    EXPECT_STREQ(record.server_string, "127.0.0.1:27015 (1/4) at 127.0.0.1:27015 ping(0)");
    EXPECT_STREQ(record.tags, "duel,night");

    // Answering again updates the one record in place.
    steamworks::hub_set_current_context(arabic);
    // 100 characters are more than a record keeps: the name is cut to 63, and server_string is
    // built from the cut name.
    server->set_server_name(std::string(100, 'n').c_str());
    steamworks::hub_set_current_context(english);
    // Asks one server again by its index in the list, so the other details stay and the count must
    // remain 1.
    browser->refresh_server(0);
    EXPECT_TRUE(browser->is_refreshing());
    answered();
    ASSERT_EQ(browser->num_servers(), 1u);
    EXPECT_EQ(std::string(browser->server(0).server_name), std::string(63, 'n'));
    EXPECT_EQ(std::string(browser->server(0).server_string),
              std::string(63, 'n') + " (1/4) at 127.0.0.1:27015 ping(0)");
}

TEST_F(SteamServerBrowserTest, KindsAndFiltersChooseTheServers) {
    struct Case {
        const char* what;
        i32 kind;
        std::vector<std::pair<const char*, const char*>> filters;
        u32 expected;
    } cases[] = {
        {"internet", SteamServerBrowser::internet, {}, 1},
        {"lan", SteamServerBrowser::lan, {{"map", "other"}}, 1}, // takes no filters
        {"friends: none yet", SteamServerBrowser::friends, {}, 0},
        {"favourites: none yet", SteamServerBrowser::favorites, {}, 0},
        {"map", SteamServerBrowser::internet, {{"map", "docks"}}, 1},
        {"other map", SteamServerBrowser::internet, {{"map", "yard"}}, 0},
        {"tags", SteamServerBrowser::internet, {{"gametagsand", "night,duel"}}, 1},
        {"missing tag", SteamServerBrowser::internet, {{"gametagsand", "day"}}, 0},
        {"unknown key ignored", SteamServerBrowser::internet, {{"region", "eu"}}, 1},
        {"no players", SteamServerBrowser::internet, {{"noplayers", "1"}}, 0},
    };
    // The server's tags are "duel,night", so the "night,duel" row shows that their order does not
    // matter. The "noplayers" row gives 0 because Ada is on the server.
    for (const Case& c : cases) {
        // Starts each row without filters; otherwise the "yard" map filter could still exclude the
        // server in the rows after it.
        browser->clear_filters();
        for (auto [key, value] : c.filters)
            browser->add_filter(key, value);
        browser->refresh(c.kind);
        answered();
        // A refresh replaces the former list: the friends row expects 0 right after the lan row
        // found 1.
        EXPECT_EQ(browser->num_servers(), c.expected) << c.what;
        EXPECT_FALSE(browser->is_refreshing()) << c.what;
    }

    // A kind outside the five asks nothing and stays refreshing until aborted.
    browser->refresh(5);
    answered();
    EXPECT_EQ(browser->num_servers(), 0u);
    EXPECT_TRUE(browser->is_refreshing());
    browser->abort_refresh();
    EXPECT_FALSE(browser->is_refreshing());

    // The 17th filter is dropped: seventeen unknown keys and then a map that matches nothing.
    browser->clear_filters();
    for (int i = 0; i < 16; ++i)
        browser->add_filter("region", "eu");
    // Sixteen ignored filters came before this one, so it is the seventeenth. Had it been kept,
    // the count below would be 0, as in the "other map" row.
    browser->add_filter("map", "yard");
    browser->refresh(SteamServerBrowser::internet);
    answered();
    EXPECT_EQ(browser->num_servers(), 1u);
}

TEST_F(SteamServerBrowserTest, TheFriendsListHoldsTheServersImmediateFriendsPlayOn) {
    constexpr u64 cy = 0x0110000100000003;
    // A third user who never appears among the server's players, so a match through Cy can come
    // only from the game Cy is playing.
    steamworks::hub_add_user({cy, "Cy"});
    auto friends_servers = [&] {
        browser->refresh(SteamServerBrowser::friends);
        answered();
        return browser->num_servers();
    };
    // Bo runs the server but does not play on it; Ada, who plays, is no friend of her own.
    steamworks::hub_add_friend(test::english_user, test::arabic_user, 3, 4);
    // Ada is the only player at this point, and being friends with the server's owner is not
    // enough.
    EXPECT_EQ(friends_servers(), 0u);

    steamworks::hub_set_current_context(arabic);
    server->update_user_data(test::arabic_user, "Bo", 3);
    steamworks::hub_set_current_context(english);
    EXPECT_EQ(friends_servers(), 1u) << "an immediate friend among its players";
    // Adding the same friend again replaces the earlier flags: 4 stood for an immediate friend, 8
    // for a fellow clan member. Bo is still among the players, yet the server drops out.
    steamworks::hub_add_friend(test::english_user, test::arabic_user, 3, 8);
    EXPECT_EQ(friends_servers(), 0u) << "a clan member only";

    // A friend whose played game names the server, by app, address and query port.
    steamworks::hub_add_friend(test::english_user, cy, 3, 4);
    // Address and connection port already match the server; only the query port, 27017 instead of
    // 27016, keeps it off the list.
    steamworks::FriendGameInfo game{480, 0x7F000001, 27015, 27017, 0};
    steamworks::hub_set_game_played(cy, game);
    EXPECT_EQ(friends_servers(), 0u) << "another query port";
    game.query_port = 27016;
    steamworks::hub_set_game_played(cy, game);
    EXPECT_EQ(friends_servers(), 1u);
    browser->add_filter("map", "yard");
    EXPECT_EQ(friends_servers(), 0u) << "filters apply";
}

TEST_F(SteamServerBrowserTest, RulesAndPlayersComeOnRequestAndFailuresKeepOrEmptyThem) {
    // Rules and players are requested by index into the list, so a refresh has to fill it first.
    browser->refresh(SteamServerBrowser::lan);
    answered();
    ASSERT_EQ(browser->num_servers(), 1u);
    EXPECT_EQ(browser->rules(0), nullptr);
    EXPECT_EQ(browser->players(0), nullptr);

    browser->request_data(0);
    browser->request_players(0);
    // The request itself creates the entry, marked as fetching, where rules() and players() gave
    // null before.
    EXPECT_TRUE(browser->rules(0)->fetching);
    EXPECT_TRUE(browser->players(0)->fetching);
    answered();
    EXPECT_FALSE(browser->rules(0)->fetching);
    EXPECT_TRUE(browser->rules(0)->succeeded);
    EXPECT_STREQ(browser->rules(0)->value("mode"), "duel");
    EXPECT_EQ(browser->rules(0)->value("absent"), nullptr);
    ASSERT_EQ(browser->players(0)->players.size(), 1u);
    EXPECT_STREQ(browser->players(0)->players[0].name.c_str(), "Ada");
    EXPECT_EQ(browser->players(0)->players[0].score, 12);

    // A second rules answer keeps keys it does not mention.
    steamworks::hub_set_current_context(arabic);
    // The server now knows only "round", so "mode" below can come only from what the browser kept
    // of the first answer.
    server->clear_all_key_values();
    server->set_key_value("round", "3");
    steamworks::hub_set_current_context(english);
    browser->request_data(0);
    answered();
    EXPECT_STREQ(browser->rules(0)->value("mode"), "duel");
    EXPECT_STREQ(browser->rules(0)->value("round"), "3");

    // The server goes: rules stay, players are emptied, both report the failure.
    steamworks::hub_set_current_context(arabic);
    steamworks::game_server_shutdown();
    steamworks::hub_set_current_context(english);
    // No refresh has happened since, so the vanished server is still at index 0 and can be asked.
    // The failure also arrives through the callbacks.
    browser->request_data(0);
    browser->request_players(0);
    answered();
    EXPECT_FALSE(browser->rules(0)->succeeded);
    EXPECT_STREQ(browser->rules(0)->value("mode"), "duel");
    EXPECT_FALSE(browser->players(0)->succeeded);
    EXPECT_TRUE(browser->players(0)->players.empty());
}

TEST_F(SteamServerBrowserTest, FavouritesAreListedFlaggedAndRemovedWhateverTheirConnectionPort) {
    // Both favourites share the address and query port; only the connection port differs, and 1234
    // is not the server's own. They still lead to a single listed server.
    browser->add_favorite(0x7F000001, 27015, 27016);
    browser->add_favorite(0x7F000001, 1234, 27016);
    browser->refresh(SteamServerBrowser::favorites);
    answered();
    ASSERT_EQ(browser->num_servers(), 1u);
    EXPECT_TRUE(browser->server(0).favorite);
    // Takes no connection port, so this one call must remove both entries.
    browser->remove_favorite(0x7F000001, 27016);
    EXPECT_TRUE(steamworks::hub_favorite_games(english).empty());
    browser->refresh(SteamServerBrowser::favorites);
    answered();
    EXPECT_EQ(browser->num_servers(), 0u);
}

} // namespace
} // namespace korvalin

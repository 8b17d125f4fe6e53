// The lobby browser over the in-process hub: the English user makes lobbies, the Arabic user
// browses them. What the browser asked of the services is read from the hub's record of list
// calls.
#include "foundation/text/string_helpers.h"
#include "platform/steamworks/steam_hub_context.h"
#include "steam/steam_lobby_browser.h"
#include "tests/steam/steam_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Both users live in this process, and an API call acts for whichever context is current. The
// Arabic context stays current throughout, so the browser and run_callbacks() work for that user,
// while lobbies are made straight through the `english` pointer.
class SteamLobbyBrowserTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
        steamworks::hub_set_current_context(arabic);
        browser = std::make_unique<SteamLobbyBrowser>();
    }
    void TearDown() override {
        // Members outlive TearDown(), so the browser has to be destroyed here, while the hub it
        // talks to is still up.
        browser.reset();
        SteamHubFixture::TearDown();
    }
    // A lobby the English user owns, with its data.
    u64 lobby(int type, int max_members, std::vector<std::pair<const char*, const char*>> data) {
        english->create_lobby(type, max_members);
        u64 id;
        {
            // The creation's own answer is not waited for: the new lobby is the last in the hub's
            // list. The inner scope gives the lock back before set_lobby_data() is called, as one
            // thread must not lock a std::mutex twice.
            std::lock_guard<std::mutex> guard(steamworks::hub_lock());
            id = steamworks::hub_lobby_views().back().id;
        }
        for (auto [key, value] : data)
            english->set_lobby_data(id, key, value);
        return id;
    }
    // The list calls since the last look.
    std::vector<std::string> calls() {
        // The hub's record grows for the whole test, and `seen` marks how much of it was handed
        // out: after six calls it is 6, and the next look starts at the seventh.
        std::vector<std::string> all = steamworks::hub_lobby_list_calls(arabic);
        std::vector<std::string> fresh(all.begin() + std::ptrdiff_t(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // A failed ASSERT ends this helper alone and the test goes on with its next line. One pass of
    // callbacks is expected to complete a refresh.
    void refreshed() {
        browser->refresh();
        steamworks::run_callbacks();
        ASSERT_FALSE(browser->is_refreshing());
    }
    std::string id_text(u64 id) {
        char text[32];
        std::snprintf(text, sizeof text, "Lobby %llx", static_cast<unsigned long long>(id));
        return text;
    }

    std::unique_ptr<SteamLobbyBrowser> browser;
    size_t seen = 0;
};

TEST_F(SteamLobbyBrowserTest, ListsThePublicLobbiesNamedByTheirDataOrTheirIdUntilANameArrives) {
    // With no lobby made yet the list comes back empty, and the refresh still ends.
    refreshed();
    EXPECT_EQ(browser->num_lobbies(), 0u);

    u64 named = lobby(2, 4, {{"name", "Ada's game"}, {"level", "3"}});
    u64 unnamed = lobby(2, 4, {{"name", ""}});
    // Type 0 is not listed, so the count below is 2 although three lobbies exist.
    lobby(0, 4, {{"name", "private"}});
    refreshed();
    ASSERT_EQ(browser->num_lobbies(), 2u);
    EXPECT_EQ(browser->lobby(0).id, named);
    EXPECT_STREQ(browser->lobby(0).name, "Ada's game");
    EXPECT_STREQ(browser->data(0, "level"), "3");
    EXPECT_STREQ(browser->data(0, "absent"), "");
    EXPECT_EQ(browser->lobby(1).id, unnamed);
    EXPECT_EQ(browser->lobby(1).name, id_text(unnamed));

    // Only the unnamed lobby's data was asked for; its name arrives with the answer.
    std::vector<std::string> asked = calls();
    char data_call[32];
    std::snprintf(data_call, sizeof data_call, "data %llx",
                  static_cast<unsigned long long>(unnamed));
    // This is the first look at the record, so `asked` spans both refreshes. The data call is last
    // because it follows the answer to the second request.
    EXPECT_EQ(asked.back(), data_call);
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](const std::string& call) { return call.starts_with("data"); }),
              1);
    // The new name shows without another refresh, and 255 of its 300 characters are kept.
    english->set_lobby_data(unnamed, "name", std::string(300, 'x').c_str());
    steamworks::run_callbacks();
    EXPECT_EQ(std::string(browser->lobby(1).name), std::string(255, 'x'));
}

TEST_F(SteamLobbyBrowserTest, StoredFiltersApplyAtEveryRefreshButNotTwiceForOneRequest) {
    browser->add_filter("mode", "duel", 0);
    browser->add_number_filter("level", 5, 2);
    browser->add_near_filter("level", 8);
    browser->add_slots_filter(1);
    // There is one slots setting, not a list: 3 replaces 1, and just "slots 3" is sent.
    browser->add_slots_filter(3);
    browser->add_distance_filter(2);
    browser->refresh();
    browser->refresh(); // still refreshing: nothing is sent
    EXPECT_TRUE(browser->is_refreshing());
    const std::vector<std::string> applied = {
        "text mode duel 0", "number level 5 2", "near level 8", "slots 3", "distance 2", "request"};
    // Two refresh() calls gave one set of filters and one request; a second set would show here as
    // repeated lines.
    EXPECT_EQ(calls(), applied);
    steamworks::run_callbacks();
    refreshed();
    // Once the answer is in, a new refresh sends the whole stored set again.
    EXPECT_EQ(calls(), applied);

    browser->clear_filters();
    refreshed();
    // Clearing forgets the slots and distance settings too, so the request goes out bare.
    EXPECT_EQ(calls(), std::vector<std::string>{"request"});

    // Sixteen filters are kept, the 17th is dropped; clearing makes room for sixteen again.
    for (int round = 0; round < 2; ++round) {
        // Even values add number filters and odd ones near filters, which shows that the limit
        // counts both kinds together. The one added at i = 15 is the sixteenth and last kept; i =
        // 16 is dropped.
        for (int i = 0; i < 17; ++i) {
            if (i % 2)
                browser->add_near_filter("k", i);
            else
                browser->add_number_filter("k", i, 0);
        }
        refreshed();
        std::vector<std::string> sent = calls();
        // The 17 lines are sixteen filters plus the request, not the seventeen filters added.
        EXPECT_EQ(sent.size(), 17u);
        EXPECT_EQ(sent[15], "near k 15");
        browser->clear_filters();
    }
}

TEST_F(SteamLobbyBrowserTest, TheHubFiltersByValueAndFreeSlotsAndOrdersByNearness) {
    // The owner takes one place, which leaves 1 free in low, 3 in mid and 7 in both high and bare.
    // A filter for 4 free slots therefore lists high and bare.
    u64 low = lobby(2, 2, {{"mode", "duel"}, {"level", "2"}});
    u64 mid = lobby(2, 4, {{"mode", "race"}, {"level", "5"}});
    u64 high = lobby(2, 8, {{"mode", "duel"}, {"level", "9"}});
    u64 bare = lobby(2, 8, {});
    english->join_lobby(low); // already a member: still one of two places taken

    struct Case {
        const char* what;
        void (*filter)(SteamLobbyBrowser&);
        std::vector<u64> expected;
    };
    // The order in `expected` counts, since vectors compare element by element. From 8, level 9 is
    // 1 away, level 5 is 3 away and level 2 is 6 away; the other filters keep the order of
    // creation.
    const Case cases[] = {
        {"text equal", [](SteamLobbyBrowser& b) { b.add_filter("mode", "duel", 0); }, {low, high}},
        {"text not equal (absent reads as empty)",
         [](SteamLobbyBrowser& b) { b.add_filter("mode", "duel", 3); },
         {mid, bare}},
        {"number greater or equal (absent fails)",
         [](SteamLobbyBrowser& b) { b.add_number_filter("level", 5, 2); },
         {mid, high}},
        {"number less", [](SteamLobbyBrowser& b) { b.add_number_filter("level", 5, -1); }, {low}},
        {"near, absent last",
         [](SteamLobbyBrowser& b) { b.add_near_filter("level", 8); },
         {high, mid, low, bare}},
        {"free slots", [](SteamLobbyBrowser& b) { b.add_slots_filter(4); }, {high, bare}},
        {"any distance",
         [](SteamLobbyBrowser& b) { b.add_distance_filter(0); },
         {low, mid, high, bare}},
    };
    for (const Case& c : cases) {
        // Filters last from one refresh to the next, so those of the case before must go first.
        browser->clear_filters();
        c.filter(*browser);
        refreshed();
        std::vector<u64> listed;
        for (u32 i = 0; i < browser->num_lobbies(); ++i)
            listed.push_back(browser->lobby(i).id);
        EXPECT_EQ(listed, c.expected) << c.what;
    }
}

// A request the hub refuses to start (the process's events pile up untaken) never answers: the
// browser is not left refreshing, and asks again at its next refresh.
TEST_F(SteamLobbyBrowserTest, ARequestTheServicesRefuseToStartLeavesTheBrowserFree) {
    lobby(2, 4, {{"mode", "duel"}});
    steamworks::PersonaStateChange change{test::english_user, 1};
    for (size_t i = 0; i < steamworks::hub_max_queued_events; ++i)
        steamworks::hub_post_callback(arabic, steamworks::persona_state_change_callback, &change,
                                      sizeof change, false);
    browser->refresh();
    EXPECT_FALSE(browser->is_refreshing());
    // Taking the queued events makes room again, which the next refresh needs in order to start.
    steamworks::run_callbacks();
    refreshed();
    EXPECT_EQ(browser->num_lobbies(), 1u);
}

TEST_F(SteamLobbyBrowserTest, WithoutMatchmakingNothingIsAsked) {
    // The browser was built in SetUp() with matchmaking present, so it is refresh() that has to
    // notice the loss. The stored slots filter is not sent either.
    steamworks::hub_set_interface_missing(arabic, steamworks::SteamInterface::matchmaking, true);
    browser->add_slots_filter(1);
    browser->refresh();
    EXPECT_FALSE(browser->is_refreshing());
    EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace korvalin

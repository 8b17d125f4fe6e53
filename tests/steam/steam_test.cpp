/*
 * Runs the Steam client against the in-process hub as the English user: starting and stopping, its
 * queries, its installation events and its Lua table. Some tests hold a Steam object through
 * create and destroy; others use steam_init, steam_update and steam_shutdown, which keep it in
 * steam_services(). An installation is posted to the hub as a callback, is collected by the next
 * update and is then handed out once by install_event, in C++ or in Lua. Lua functions are
 * registered after steam_init, since the table stays without functions when Steam is not running.
 */
#include "foundation/threads/thread_registry.h"
#include "input/steam_controller.h"
#include "steam/steam.h"
#include "steam/steam_services.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

namespace korvalin {
namespace {

class SteamTest : public test::SteamHubFixture {
protected:
    // Only posts the callback; install_event has nothing to give until the next update has run.
    void install(u32 app_id) {
        SteamDlcInstalled installed{app_id};
        steamworks::hub_post_callback(english, Steam::dlc_installed_callback, &installed,
                                      sizeof installed, false);
    }

    // Settings without a steam section, so the defaults apply.
    test::CompiledConfig no_settings{"a = 1"};
};

TEST_F(SteamTest, StartingSetsTheOverlayPositionWarningHookAndController) {
    struct Case {
        const char* settings;
        int position;
    } cases[] = {
        {"a = 1", 3},
        {"steam = {notification_position = \"top-left\"}", 0},
        {"steam = {notification_position = \"top-right\"}", 1},
        {"steam = {notification_position = \"bottom-left\"}", 2},
        {"steam = {notification_position = \"bottom-right\"}", 3},
        {"steam = {notification_position = \"middle\"}", 3},
    };
    // Added once for all rows, so each new start has to find the controller again after the
    // previous destroy.
    steamworks::hub_add_controller(english);
    for (const Case& c : cases) {
        test::CompiledConfig settings(c.settings);
        Steam* steam = Steam::create(settings.root(), "data");
        ASSERT_NE(steam, nullptr);
        // A missing setting and an unknown word such as "middle" both give 3, the same as
        // "bottom-right".
        EXPECT_EQ(steamworks::hub_notification_position(english), c.position) << c.settings;
        EXPECT_TRUE(steamworks::hub_warning_hook_set(english));
        EXPECT_EQ(steamworks::hub_controller_configuration(english), "data\\steam_controller.vdf");
        EXPECT_TRUE(steam_controller_answered());
        EXPECT_EQ(steam->game_id(), 480u);
        // Each row must stop Steam completely, because the next one starts it again under the same
        // context.
        Steam::destroy(steam);
        EXPECT_FALSE(steamworks::hub_initialised(english));
        EXPECT_FALSE(steam_controller_answered());
    }
}

TEST_F(SteamTest, WithoutAHubNothingStartsAndTheTableStaysEmpty) {
    // No current context stands for a machine without Steam: create returns null, while the hooks
    // below must still run without it.
    steamworks::hub_set_current_context(nullptr);
    EXPECT_EQ(Steam::create(no_settings.root(), "data"), nullptr);
    // The hooks as the script game drives them.
    ThreadRegistry registry{"main"};
    steam_init(registry, no_settings.root(), "data");
    EXPECT_EQ(steam_services().steam, nullptr);
    EXPECT_NE(steam_services().voip, nullptr); // made also without Steam
    steam_update();
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    register_steam_script_api(environment, default_allocator(), nullptr);
    const char* functions = "(function() local n = 0 for _, v in pairs(Steam) do "
                            "if type(v) == 'function' then n = n + 1 end end return n end)()";
    // The Steam table itself must exist even now, since pairs would raise an error on nil; it just
    // holds no functions.
    EXPECT_EQ(test::eval_lua(environment, functions, "tostring"), "0");
    steam_shutdown();
    EXPECT_EQ(steam_services().voip, nullptr);
}

TEST_F(SteamTest, TheQueriesFallBackWhenTheirInterfaceIsMissing) {
    Steam* steam = Steam::create(no_settings.root(), "");
    ASSERT_NE(steam, nullptr);
    EXPECT_EQ(steam->user_id(), test::english_user);
    EXPECT_TRUE(steam->connected());
    EXPECT_STREQ(steam->user_name(test::arabic_user), "Bo");
    // In a Steam id the hexadecimal digit after the leading 01 is the account type: 1 for a
    // person, as in the users here, 3 for a game server and 4 for an anonymous one. Both server
    // types get this fixed name.
    EXPECT_STREQ(steam->user_name(0x0130000000000001), "<server>");
    EXPECT_STREQ(steam->user_name(0x0140000000000001), "<server>");
    EXPECT_STREQ(steam->country(), "GB");
    using steamworks::SteamInterface;
    for (SteamInterface kind : {SteamInterface::user, SteamInterface::friends,
                                SteamInterface::apps})
        steamworks::hub_set_interface_missing(english, kind, true);
    EXPECT_EQ(steam->user_id(), 0u);
    EXPECT_FALSE(steam->connected());
    // The same server id gave "<server>" above, so a missing friends interface is noticed before
    // the account type is looked at.
    EXPECT_STREQ(steam->user_name(0x0130000000000001), "");
    EXPECT_STREQ(steam->language(), "");
    EXPECT_FALSE(steam->is_low_violence());
    // Without the friends interface the call does nothing, and the hub has no address recorded.
    steam->open_url("https://example.invalid/");
    EXPECT_EQ(steamworks::hub_last_overlay_url(english), "");
    Steam::destroy(steam);
}

TEST_F(SteamTest, TwelveInstallationsBetweenPollsLoseTheOldestAndKeepTheirOrder) {
    Steam* steam = Steam::create(no_settings.root(), "");
    ASSERT_NE(steam, nullptr);
    // All twelve wait in the hub and reach the ring within the single update below.
    for (u32 app = 1; app <= 12; ++app)
        install(app);
    steam->update();
    // Wrapping needs a free record before the oldest kept one: two go.
    std::vector<u32> taken;
    u32 app_id = 0;
    while (steam->install_event(app_id))
        taken.push_back(app_id);
    // Of the twelve, 1 and 2 are lost, leaving ten in the order they were installed.
    EXPECT_EQ(taken, (std::vector<u32>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Past the wrap the ring goes on in order.
    for (u32 app = 20; app < 45; ++app) {
        // 25 installations (20 to 44) come in and 8 are taken, at 21, 24 and so on to 42. The 17
        // left over are more than the ring keeps, so it has to drop its oldest again.
        install(app);
        steam->update();
        if (app % 3 == 0) {
            ASSERT_TRUE(steam->install_event(app_id));
            taken.push_back(app_id);
        }
    }
    std::vector<u32> rest;
    while (steam->install_event(app_id))
        rest.push_back(app_id);
    ASSERT_FALSE(rest.empty());
    // Only the oldest may be lost, so what remains has no gaps and ends with the newest, 44.
    for (size_t i = 1; i < rest.size(); ++i)
        EXPECT_EQ(rest[i], rest[i - 1] + 1);
    EXPECT_EQ(rest.back(), 44u);
    EXPECT_LE(rest.size(), 11u);
    Steam::destroy(steam);
}

// Drives Steam as a script sees it, through the hooks and the Lua table, with steam_init done
// before the table is registered.
class SteamTableTest : public SteamTest {
protected:
    void SetUp() override {
        SteamTest::SetUp();
        steam_init(registry, no_settings.root(), "");
        ASSERT_NE(steam_services().steam, nullptr);
        register_steam_script_api(environment, default_allocator(), nullptr);
    }
    void TearDown() override {
        // Must come before the base TearDown, which ends the hub users that this Steam runs on.
        steam_shutdown();
        EXPECT_EQ(steam_services().steam, nullptr);
        SteamTest::TearDown();
    }

    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }

    ThreadRegistry registry{"main"};
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(SteamTableTest, AnswersTheUserAndApplicationQueries) {
    // Ids reach Lua as hexadecimal text without the leading zero. As a double the id would lose
    // digits: it is about 7.7e16, and whole numbers are exact only up to 2^53, about 9.0e15.
    EXPECT_EQ(eval("Steam.user_id()"), "110000100000001");
    EXPECT_EQ(eval("Steam.user_name()"), "Ada");
    EXPECT_EQ(eval("Steam.user_name('110000100000002')"), "Bo");
    EXPECT_EQ(eval("Steam.user_name('130000000000001')"), "<server>");
    EXPECT_EQ(eval("Steam.connected()"), "true");
    EXPECT_EQ(eval("Steam.app_id()"), "480");
    EXPECT_EQ(eval("Steam.country()"), "GB");
    EXPECT_EQ(eval("Steam.is_low_violence()"), "false");
    // Two results: the short code, then Steam's own name for the language.
    EXPECT_EQ(eval("select('#', Steam.language())"), "2");
    EXPECT_EQ(eval("table.concat({Steam.language()}, ',')"), "en,english");
    // An id that is not hexadecimal gives back a message naming the function.
    EXPECT_NE(eval("Steam.user_name('zz')").find("Steam.user_name"), std::string::npos);
    test::run_lua(environment, "Steam.open_url('https://example.invalid/')");
    EXPECT_EQ(steamworks::hub_last_overlay_url(english), "https://example.invalid/");
}

TEST_F(SteamTableTest, ALanguageOutsideTheTableIsLoggedAndGivesEnglishAlone) {
    // Adding a user with an existing id replaces that user's details, here the language.
    steamworks::hub_add_user({test::english_user, "Ada", "Arabic", "GB"});
    test::LogCapture log;
    EXPECT_EQ(eval("select('#', Steam.language())"), "1");
    EXPECT_EQ(eval("Steam.language()"), "en");
    // The name was given as "Arabic", so it is put in lower case before it is looked up and
    // logged.
    EXPECT_TRUE(log.contains("Steam: Failed to find language code for: arabic"));
}

TEST_F(SteamTableTest, InstallEventsReachTheScriptThroughTheFrameUpdate) {
    EXPECT_EQ(eval("Steam.install_event()"), "nil");
    install(1234);
    EXPECT_EQ(eval("Steam.install_event()"), "nil"); // not before the frame's callbacks
    steam_update();
    EXPECT_EQ(eval("Steam.install_event()"), "1234");
    // Each event is handed out once.
    EXPECT_EQ(eval("Steam.install_event()"), "nil");
}

} // namespace
} // namespace korvalin

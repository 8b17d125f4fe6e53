/*
 * Exercises the statistics object and the Lua tables over it against the hub, which plays the
 * Steam services. start() makes Steam, then the stats object from it, then the tables; script
 * calls issue store requests, numbered from 0 in the order they are made. Answers wait in the hub
 * until steam->update() delivers them, and each is booked to the oldest accepted request still
 * waiting. What the hub is to answer or refuse must therefore be set before the store it concerns.
 */
#include "foundation/fatal_error.h"
#include "foundation/threads/thread_registry.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "steam/stats_script.h"
#include "steam/steam.h"
#include "steam/steam_services.h"
#include "steam/steam_stats.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"

#include <algorithm>

namespace korvalin {
namespace {

// The game's definitions: an integer and a float stat, two achievements.
steamworks::HubStatDefinitions definitions() {
    steamworks::HubStatDefinitions stats;
    // Each stat gives its name, whether it is a float, and an integer and a float default, of
    // which the one of its kind counts: 3 for kills, the value a reset brings back, and 1.5 for
    // distance.
    stats.stats = {{"kills", false, 3, 0.0f}, {"distance", true, 0, 1.5f}};
    stats.achievements = {"first_blood", "marathon"};
    return stats;
}

class StatsTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        // Set before start(), because the stats object requests its stats when it is made. 480 is
        // also the game id that the tests' own answers carry.
        steamworks::hub_set_stat_definitions(480, definitions());
    }
    void TearDown() override {
        // The stats object goes before the Steam object it was made from. Either pointer may be
        // null here, as after the test that ends with both null.
        SteamStats::destroy(stats);
        Steam::destroy(steam);
        SteamHubFixture::TearDown();
    }
    // The Steam and stats objects with the tables over them.
    void start() {
        steam = Steam::create(settings.root(), "");
        ASSERT_NE(steam, nullptr);
        stats = SteamStats::create(*steam);
        ASSERT_NE(stats, nullptr);
        register_stats_script_api(environment, stats);
    }
    std::string run(const std::string& source) { return test::run_lua(environment, source); }
    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }
    // The request's progress table as text: "{}", "done" or "done failed".
    std::string progress(const std::string& table, u32 request) {
        // An unanswered request has neither field set and reads '{}'; a failed one has done and
        // the error 'failed', which gives 'done failed'. A number not issued yet reads like an
        // unanswered one.
        return eval("(function() local p = " + table + ".progress(" + std::to_string(request) +
                    ") return (p.done and 'done' or '{}') .. (p.error and ' ' .. p.error or '') "
                    "end)()");
    }

    test::CompiledConfig settings{"a = 1"};
    Steam* steam = nullptr;
    SteamStats* stats = nullptr;
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(StatsTest, UnlockingIssuesOneRequestWhoseProgressEndsDone) {
    start();
    // Captured after start(), so the RequestCurrentStats line below shows that this answer comes
    // in later than the creation.
    test::LogCapture log;
    EXPECT_EQ(progress("Stats", 0), "{}") << "before any request";
    // Two names go into one request, number 0, so the log has one UserStatsStored line against two
    // UserAchievement lines.
    EXPECT_EQ(eval("Achievement.unlock('first_blood', 'marathon')"), "0");
    // The unlock is visible to the script before the store has been answered.
    EXPECT_EQ(eval("Achievement.unlocked('first_blood')"), "true");
    EXPECT_EQ(eval("Achievement.exists('marathon')"), "true");
    EXPECT_EQ(eval("Achievement.exists('nothing')"), "false");
    EXPECT_EQ(eval("Achievement.unlocked('nothing')"), "false");
    EXPECT_EQ(progress("Achievement", 0), "{}");
    steam->update();
    EXPECT_EQ(progress("Achievement", 0), "done");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "SteamStats: RequestCurrentStats success(true)",
                               "SteamStats: UserStatsStored success(true)",
                               "SteamStats: UserAchievement first_blood, current prog(0), max "
                               "prog(0)",
                               "SteamStats: UserAchievement marathon, current prog(0), max "
                               "prog(0)",
                           }));
}

TEST_F(StatsTest, StoreAnswersAreMatchedInOrderAndOtherGamesAreIgnored) {
    start();
    // Another game's answer arrives first: taken for the own game, it would shift every outcome.
    steamworks::UserStatsStored foreign{481, 1};
    steamworks::hub_post_callback(english, steamworks::user_stats_stored_callback, &foreign,
                                  sizeof foreign, false);
    // The first store gets 2, a failure, and the second 1, stored. Had the foreign 1 been counted,
    // request 0 would read done and request 1 done failed.
    steamworks::hub_push_store_results(english, {2, 1});
    EXPECT_EQ(eval("Stats.set('kills', 4)"), "0");
    EXPECT_EQ(eval("Stats.set('kills', 5)"), "1");
    steam->update();
    EXPECT_EQ(progress("Stats", 0), "done failed");
    EXPECT_EQ(progress("Stats", 1), "done");
    EXPECT_EQ(progress("Stats", 2), "{}") << "not issued yet";

    // A reset takes a number and its answer.
    EXPECT_EQ(run("Stats.reset()"), "");
    EXPECT_EQ(eval("Stats.get('kills')"), "3") << "back to the default";
    // Stats.reset() returns nothing, so its number 2 shows in the 3 that this unlock gets;
    // Achievement.reset() then takes 4.
    EXPECT_EQ(eval("Achievement.unlock('marathon')"), "3");
    EXPECT_EQ(run("Achievement.reset()"), "");
    EXPECT_EQ(eval("Achievement.unlocked('marathon')"), "false");
    steam->update();
    EXPECT_EQ(progress("Stats", 2), "done");
    EXPECT_EQ(progress("Stats", 4), "done");
}

TEST_F(StatsTest, LongAnsweredRequestsReadDoneWhateverTheirOutcome) {
    start();
    // Request 10 and requests 100 to 109 fail, every other one is stored.
    std::vector<int32_t> results(200, 1);
    results[10] = 2;
    std::fill(results.begin() + 100, results.begin() + 110, 2);
    steamworks::hub_push_store_results(english, results);
    for (u32 i = 0; i < 200; ++i)
        stats->store();
    steam->update();
    // The last 128 outcomes are kept, which of 200 requests are those from 72 on. Request 10 has
    // expired, so the script sees a plain done in spite of its failure, while 105 still reads
    // failed.
    EXPECT_EQ(stats->status(10), StoreStatus::expired);
    EXPECT_EQ(progress("Stats", 10), "done");
    EXPECT_EQ(progress("Stats", 105), "done failed");
    EXPECT_EQ(progress("Stats", 110), "done");
    EXPECT_EQ(progress("Stats", 199), "done");

    // An answer with nothing outstanding changes nothing.
    steamworks::UserStatsStored late{480, 2};
    steamworks::hub_post_callback(english, steamworks::user_stats_stored_callback, &late,
                                  sizeof late, false);
    steam->update();
    EXPECT_EQ(stats->status(199), StoreStatus::stored);
    // The late answer carried a failure; had it been kept for the next request, number 200 would
    // not read pending.
    EXPECT_EQ(stats->status(200), StoreStatus::pending);
}

// This process's queue is full (another's invitations and its own events not yet taken), so the
// services refuse the next store: it reads failed at once, and the answers that come belong to
// the stores the services took.
TEST_F(StatsTest, ARefusedStoreReadsFailedAtOnceAndTheNextAnswerIsItsOwn) {
    constexpr int32_t untaken_callback = 9999; // nobody listens for it
    start();
    steamworks::hub_push_store_results(english, {2, 1});
    EXPECT_EQ(eval("Stats.set('kills', 4)"), "0");
    // The invitations fill the queue up to the limit for notices, and the posted callbacks below
    // go on from there to the limit for events.
    while (steamworks::hub_queued_event_count(english) < steamworks::hub_max_queued_notices)
        ASSERT_TRUE(arabic->invite_user_to_lobby(0x42, test::english_user));
    while (steamworks::hub_queued_event_count(english) < steamworks::hub_max_queued_events)
        steamworks::hub_post_callback(english, untaken_callback, nullptr, 0, false);
    // The refused store still takes number 1 but no answer: the pushed 2 goes to request 0 and the
    // 1 to request 2. Were it counted among the waiting ones, request 1 would take that 1.
    EXPECT_EQ(eval("Stats.set('kills', 5)"), "1");
    EXPECT_EQ(progress("Stats", 1), "done failed") << "refused, at once";
    EXPECT_EQ(progress("Stats", 0), "{}");
    // Taking the queued events out makes room, which the next store needs to be accepted.
    steam->update();
    EXPECT_EQ(progress("Stats", 0), "done failed");
    EXPECT_EQ(eval("Stats.set('kills', 6)"), "2");
    EXPECT_EQ(progress("Stats", 2), "{}");
    steam->update();
    EXPECT_EQ(progress("Stats", 1), "done failed");
    EXPECT_EQ(progress("Stats", 2), "done");
}

// Refused requests among more outstanding ones than the outcomes kept: every answer still finds
// its own request, and the requests too far back read expired once answered.
TEST_F(StatsTest, RefusedRequestsAmongManyOutstandingOnesShiftNoAnswer) {
    start();
    auto refused = [](u32 request) { return request % 3 == 1; };
    auto fails = [](u32 request) { return request % 5 == 0; };
    std::vector<int32_t> results;
    // Refused requests get no entry, since no answer comes for them: requests 0, 2, 3 and 5 make
    // the list begin 2, 1, 1, 2, with 1 and 4 left out.
    for (u32 i = 0; i < 200; ++i)
        if (!refused(i))
            results.push_back(fails(i) ? 2 : 1);
    steamworks::hub_push_store_results(english, results);
    for (u32 i = 0; i < 200; ++i) {
        // With the interface missing the call is refused but still returns the next number. Each
        // seventh call is a reset, which shows that resets and stores share one numbering.
        steamworks::hub_set_interface_missing(english, steamworks::SteamInterface::user_stats,
                                              refused(i));
        EXPECT_EQ(i % 7 == 0 ? stats->reset_all(false) : stats->store(), i);
    }
    steamworks::hub_set_interface_missing(english, steamworks::SteamInterface::user_stats, false);
    // 199 % 3 is 1, so this one was refused and needs no answer to read failed; 198 was accepted
    // and waits.
    EXPECT_EQ(stats->status(199), StoreStatus::failed) << "refused";
    EXPECT_EQ(stats->status(198), StoreStatus::pending);
    EXPECT_EQ(stats->status(0), StoreStatus::pending) << "answers are owed that far back";
    steam->update();
    for (u32 i = 0; i < 200; ++i) {
        // Expiry comes first: 200 requests less the 128 kept leave 0 to 71 expired, refused ones
        // included. Beyond that 72 was stored, 73 was refused and 75 was answered with a failure.
        StoreStatus expected = i < 72                   ? StoreStatus::expired
                               : refused(i) || fails(i) ? StoreStatus::failed
                                                        : StoreStatus::stored;
        EXPECT_EQ(stats->status(i), expected) << "request " << i;
    }
}

TEST_F(StatsTest, SetPassesIntegersAndFloatsPairByPair) {
    start();
    // Both values go in one request. 7.9 loses its fraction in the integer stat, while 2.25 has an
    // exact binary form, so its text comes back from the float unchanged.
    EXPECT_EQ(eval("Stats.set('kills', 7.9, 'distance', 2.25)"), "0");
    EXPECT_EQ(eval("Stats.get('kills')"), "7") << "the integer conversion";
    EXPECT_EQ(eval("Stats.get('distance')"), "2.25");
    EXPECT_EQ(eval("Stats.set('kills', 9, 'distance')"), "1") << "the last name is left out";
    EXPECT_EQ(eval("Stats.get('kills')"), "9");
    EXPECT_EQ(eval("Stats.get('distance')"), "2.25");
    // select('#') counts the returned values: an unknown stat gives none at all, not a nil.
    EXPECT_EQ(eval("select('#', Stats.get('nothing'))"), "0");
    EXPECT_EQ(eval("Stats.set('nothing', 1)"), "2") << "an unknown name still stores";
    EXPECT_EQ(eval("select('#', Stats.close(1))"), "0");
    EXPECT_EQ(eval("select('#', Achievement.close())"), "0");
}

TEST_F(StatsTest, RefusedStatsLeaveTheTablesEmptyAndTheFlagRestored) {
    steamworks::hub_set_stats_request_refused(english, true);
    steam = Steam::create(settings.root(), "");
    ASSERT_NE(steam, nullptr);
    // Set to true so that a failed creation which left the flag changed would show below.
    set_engine_running(true);
    {
        test::LogCapture log;
        EXPECT_EQ(SteamStats::create(*steam), nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "SteamStats: Steam statistics failed, will be disabled."});
    }
    EXPECT_TRUE(engine_running());
    set_engine_running(false);
    Steam::destroy(steam);
    // Nulled so that TearDown does not destroy the object a second time.
    steam = nullptr;

    // Through the services' hooks: no stats object, and no functions in the three tables.
    ThreadRegistry registry{"main"};
    // The hub still refuses the stats request here, so Steam comes up without a stats object.
    steam_init(registry, settings.root(), "");
    ASSERT_NE(steam_services().steam, nullptr);
    EXPECT_EQ(steam_services().stats, nullptr);
    register_steam_script_api(environment, default_allocator(), nullptr);
    // Walks the three tables and counts the functions in them; 0 means a script finds nothing to
    // call.
    const char* count = "(function() local n = 0 for _, t in ipairs({Stats, Achievement, "
                        "Leaderboard}) do for _, v in pairs(t) do if type(v) == 'function' then n "
                        "= n + 1 end end end return n end)()";
    EXPECT_EQ(eval(count), "0");
    steam_shutdown();
}

} // namespace
} // namespace korvalin

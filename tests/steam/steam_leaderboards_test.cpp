/*
 * Runs the leaderboards and their script table against an in-process hub, checking both the
 * results and the requests that reached it. A request follows one path: a transaction is opened,
 * requests are added, it is committed, the frame's callbacks bring the answers, its progress is
 * read and it is closed. The fixture holds the hub context, the Steam object and the leaderboards,
 * and the tests read the hub's call records through it. Boards and stats are set up in the hub
 * before api_init is called.
 */
#include "foundation/threads/thread_registry.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub_leaderboards.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "steam/leaderboard_script.h"
#include "steam/leaderboard_script_api.h"
#include "steam/steam.h"
#include "steam/steam_leaderboards.h"
#include "steam/steam_stats.h"
#include "tests/script/math_tables_fixture.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/compiled_config.h"
#include "tests/support/log_capture.h"

namespace korvalin::test {
namespace {

// Boards and stats are stored in the hub under this number and the context plays the same one, so
// the two have to agree.
constexpr u32 app = 480;

// Packs values (argument 2) by the format (argument 1) and gives the bytes in hexadecimal and
// the values unpacked from them again.
int round_trip(lua_State* L) {
    LeaderboardField fields[leaderboard_max_fields];
    // A malformed or oversized format is refused with a script error, so the lines below run only
    // with a valid one.
    u32 count = read_leaderboard_format(L, 1, fields);
    // 256 bytes are the 2048 bits a format may take at most, so accepted details always fit.
    u8 bytes[256];
    u32 size = pack_leaderboard_details(L, fields, count, 2, bytes);
    std::string hex;
    for (u32 i = 0; i < size; ++i) {
        char text[3];
        // Three characters: two digits and the terminator. The bytes are written in memory order,
        // so a 32-bit value shows its lowest byte first.
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        hex += text;
    }
    lua_pushstring(L, hex.c_str());
    // Argument 3, when given, is how many of the bytes the entry has.
    u32 available = lua_isnumber(L, 3) ? u32(lua_tointeger(L, 3)) : size;
    // Leaves the table of values on the stack above the hexadecimal text; the two are the
    // function's results, in that order.
    unpack_leaderboard_details(L, fields, count, bytes, available);
    return 2;
}

// The English user of the hub fixture playing app 480, its Steam object, a leaderboards object
// over it and the Leaderboard table.
class LeaderboardTest : public MathTablesFixture {
protected:
    // The order matters: the users exist before a context is made for one of them, and that
    // context is current before the Steam object is created. The API is not started here, so a
    // test can fill the hub first and then call api_init.
    void SetUp() override {
        steamworks::hub_reset();
        steamworks::hub_add_user({english_user, "Ada", "English", "GB"});
        steamworks::hub_add_user({arabic_user, "Bo", "arabic", "EG"});
        context = steamworks::hub_create_context(english_user, app);
        steamworks::hub_set_current_context(context);
        steam = Steam::create(no_settings.root(), "");
        ASSERT_NE(steam, nullptr);
        // Without a stats object there is no source for uploads from a stat; the tests that need
        // one install a reader or create a second leaderboards object.
        leaderboards = SteamLeaderboards::create(steam, nullptr);
        register_leaderboard_script_api(*environment, leaderboards);
        environment->register_global_function("round_trip", round_trip);
    }
    void TearDown() override {
        // Goes before the Steam object it was built on. The count that follows is taken between
        // the two, so the one registration allowed to remain is not the leaderboards' own.
        SteamLeaderboards::destroy(leaderboards);
        // Nothing of a closed transaction still listens.
        EXPECT_EQ(steamworks::hub_registration_count(context), 1u);
        Steam::destroy(steam);
        steamworks::hub_reset();
    }

    // The frame's callbacks, a few times over (a lookup and then its upload are two answers).
    void answer() {
        for (int i = 0; i < 3; ++i)
            steam->update();
    }
    // Gives the transaction status and then the work status, as in "done failed", or "null" for an
    // id that has no progress. The first says whether the transaction is over, the second how it
    // went.
    std::string statuses(u32 id) {
        const LeaderboardProgress* progress = leaderboards->progress(id);
        if (!progress)
            return "null";
        return std::string(leaderboard_status_text(*progress->transaction_status)) + " " +
               leaderboard_status_text(*progress->work_status);
    }
    // The counters run on through a whole test, so checks on a single step subtract an earlier
    // copy. The last_ fields describe the latest call.
    steamworks::LeaderboardCalls calls() { return steamworks::hub_leaderboard_calls(context); }

    CompiledConfig no_settings{"a = 1"};
    steamworks::SteamHubContext* context = nullptr;
    Steam* steam = nullptr;
    SteamLeaderboards* leaderboards = nullptr;
};

TEST_F(LeaderboardTest, DetailsPackMostSignificantBitFirstAndUnpackAgain) {
    // Bytes are filled from the top bit, but a value that crosses a byte gives its low bits first.
    // For true, 5, 'A': 1 and 0101 leave three places, which take the low bits 001 of 0x41 and
    // make a9; the remaining 01000 starts the next byte, giving 40, and the NUL gives 00.
    const struct {
        const char* format;
        const char* values;
        // Values wider than their field keep the low bits: 300 is 0x12c, so 8 bits hold 2c, which
        // is 44. A signed field extends its top bit, so c8 reads as -56.
        const char* hex;
        // The last digits show single precision: 0.1 comes back as 0.100000001490116, and the
        // largest 32-bit value reads as 4294967296 although its bytes are stored exactly.
        const char* shown;
    } cases[] = {
        {"B.BOOL, B.UINT(4), B.STRING(1)", "true, 5, 'A'", "a94000", "true 5 A"},
        {"B.INT(3), B.NUMBER", "-3, 1.0", "a00000fc20", "-3 1"},
        {"B.INT(32)", "-5", "fbffffff", "-5"},
        {"B.INT(8)", "200", "c8", "-56"},
        {"B.UINT(8)", "300", "2c", "44"},
        {"B.UINT(32)", "4294967295", "ffffffff", "4294967296"},
        {"B.NUMBER", "0.1", "cdcccc3d", "0.100000001490116"},
        // STRING(3) takes 4 bytes: the text and NUL bytes, or a longer text cut to 4.
        {"B.STRING(3)", "'hi'", "68690000", "hi"},
        {"B.STRING(3)", "'abcdef'", "61626364", "abcd"},
        {"B.INT(0), B.BOOL", "7, false", "00", "0 false"},
    };
    ASSERT_EQ(run("B = Leaderboard"), "");
    for (const auto& c : cases) {
        std::string call = std::string("round_trip({") + c.format + "}, {" + c.values + "})";
        ASSERT_EQ(run("hex, t = " + call), "") << call;
        EXPECT_EQ(shown("hex"), c.hex) << call;
        // Fifteen digits are printed so that the rounding to single precision stays visible; the
        // other types go through tostring.
        ASSERT_EQ(run("s = {} for i, v in ipairs(t) do s[i] = type(v) == 'number' and "
                      "string.format('%.15g', v) or tostring(v) end s = table.concat(s, ' ')"),
                  "");
        EXPECT_EQ(shown("s"), c.shown) << call;
    }
    // Fields beyond the bytes an entry really has read as 0, false and "".
    ASSERT_EQ(run("hex, t = round_trip({B.UINT(8), B.UINT(8), B.BOOL, B.STRING(2)}, "
                  "{300, 9, true, 'xy'}, 1)"),
              "");
    // One byte is available, so the first field still reads 300 as 44. The 9, the true and the
    // 'xy' were packed, but lie past that byte and come back empty.
    EXPECT_EQ(shown("t[1], t[2], t[3], #t[4]"), "44 0 false 0");

    // Entries are numbered from 1, as in Lua. STRING(256) takes 257 bytes with its NUL, which is
    // 2056 bits and over the limit; 65 BOOL fields are only 65 bits but exceed the separate limit
    // on the number of fields.
    const RefusalCase refusals[] = {
        {"round_trip({{}}, {})", "format entry 1 is not a field"},
        {"round_trip({B.BOOL, 2}, {})", "format entry 2 is not a field"},
        {"round_trip({B.INT(33)}, {1})", "wider than 32 bits"},
        {"round_trip({B.UINT(40)}, {1})", "wider than 32 bits"},
        {"round_trip({B.STRING(256)}, {'x'})", "more than 2048 bits"},
        {"local f = {} for i = 1, 65 do f[i] = B.BOOL end round_trip(f, {})", "at most 64"},
    };
    expect_refused(refusals);
}

TEST_F(LeaderboardTest, ScriptCallsReachTheRightRequests) {
    // Puts the board "best" into the hub, so the uploads below find it and don't fail on a missing
    // board.
    steamworks::hub_set_leaderboard_score(app, "best", 2, english_user, 1);
    ASSERT_TRUE(steamworks::api_init());
    // register_score's argument forms: method, detail count.
    const struct {
        const char* call;
        // 2 is the upload made with FORCE_UPDATE and 1 the one without it. The flag may be left
        // out, with the format table following the score directly.
        int method;
        // Counts 32-bit words, not fields: one INT(8) still takes a whole word, and two NUMBER
        // fields take two. A format given without values sends none.
        int detail_count;
    } uploads[] = {
        {"Leaderboard.register_score('best', 10)", 1, 0},
        {"Leaderboard.register_score('best', 11, Leaderboard.FORCE_UPDATE, "
         "{Leaderboard.INT(8)}, {5})",
         2, 1},
        {"Leaderboard.register_score('best', 12, {Leaderboard.NUMBER, Leaderboard.NUMBER}, {1, 2})",
         1, 2},
        {"Leaderboard.register_score('best', 13, {Leaderboard.NUMBER})", 1, 0},
    };
    for (const auto& c : uploads) {
        ASSERT_EQ(run(std::string("t = ") + c.call), "") << c.call;
        answer();
        EXPECT_EQ(shown("Leaderboard.progress(t).work_status"), "succeeded") << c.call;
        EXPECT_EQ(calls().last_method, c.method) << c.call;
        EXPECT_EQ(calls().last_detail_count, c.detail_count) << c.call;
        ASSERT_EQ(run("Leaderboard.close(t)"), "");
    }
    // Ranking ranges.
    const struct {
        const char* call;
        // Request 0 is a range, 1 is around the user and 2 is friends. A range takes a start and
        // an amount to add, so 1 and 10 ask for ranks 1 to 11. Around the user the first number is
        // negated, so 5 and 5 become -5 to 5.
        int request, first, last;
    } rankings[] = {
        {"Leaderboard.ranking_around_self('best', 5, 5)", 1, -5, 5},
        {"Leaderboard.ranking_range('best', 1, 10)", 0, 1, 11},
        // A last rank past the 32-bit range is held at its end.
        {"Leaderboard.ranking_range('best', 2^31 - 1, 2^31 - 1)", 0, 2147483647, 2147483647},
        {"Leaderboard.ranking_around_self('best', -(2^31 - 1), 0)", 1, 2147483647, 0},
        {"Leaderboard.ranking_for_friends('best')", 2, 1, 1000},
    };
    // Numbers that cannot be negated or are no 32-bit whole number are refused by name.
    for (const char* call : {"Leaderboard.ranking_around_self('best', -2^31, 0)",
                             "Leaderboard.ranking_around_self('best', 0, 0/0)",
                             "Leaderboard.ranking_range('best', 2^31, 1)"}) {
        // run gives the error text, empty on success. -2^31 is itself a 32-bit number but its
        // negation is not, which is why it is refused here while -(2^31 - 1) is accepted above.
        std::string result = run(call);
        EXPECT_NE(result.find("must be a whole number within 32 bits"), std::string::npos)
            << call << ": " << result;
        // The text before the bracket, such as "Leaderboard.ranking_range", has to appear in the
        // message so that a script's author sees which call was wrong.
        EXPECT_NE(result.find(std::string(call).substr(0, std::string(call).find('('))),
                  std::string::npos)
            << result;
    }
    for (const auto& c : rankings) {
        ASSERT_EQ(run(std::string("t = ") + c.call + " p = Leaderboard.progress(t)"), "");
        // Progress can be read straight after the call, before any answer: both statuses say
        // "commited", spelled as the status texts spell it, and the scores are an empty table, not
        // nil.
        EXPECT_EQ(shown("p.transaction_status, p.work_status, #p.scores, p.total_scores"),
                  "commited commited 0 0")
            << c.call;
        answer();
        steamworks::LeaderboardCalls made = calls();
        EXPECT_EQ(made.last_request, c.request) << c.call;
        EXPECT_EQ(made.last_first, c.first) << c.call;
        EXPECT_EQ(made.last_last, c.last) << c.call;
        ASSERT_EQ(run("Leaderboard.close(t)"), "");
    }
    // "Ascending" with a capital only looks the board up; three names and a number are three
    // finds.
    steamworks::LeaderboardCalls before = calls();
    ASSERT_EQ(run("a = Leaderboard.create_leaderboard('fresh', 'Ascending', 'numeric') "
                  "b = Leaderboard.init_leaderboards({'one', 'two', 7, 'three'})"),
              "");
    EXPECT_EQ(calls().find_or_creates, 0);
    // One find for the capitalised order and three for the names make 4; the number 7 in the list
    // is passed over without an error.
    EXPECT_EQ(calls().finds - before.finds, 4);
    answer();
    // Neither lookup can succeed, as none of these boards exist and a plain find creates nothing.
    EXPECT_EQ(shown("Leaderboard.progress(a).work_status, Leaderboard.progress(b).work_status"),
              "failed failed");
    ASSERT_EQ(run("c = Leaderboard.create_leaderboard('fresh', 'ascending', 'numeric')"), "");
    answer();
    EXPECT_EQ(shown("Leaderboard.progress(c).work_status"), "succeeded");
    EXPECT_EQ(calls().find_or_creates, 1);
    ASSERT_EQ(run("Leaderboard.close(a) Leaderboard.close(b) Leaderboard.close(c)"), "");
    // A closed transaction has no progress, which a script sees as nil.
    EXPECT_EQ(shown("Leaderboard.progress(a)"), "nil");
}

TEST_F(LeaderboardTest, DownloadedEntriesCarryTheirDetailsInRankOrder) {
    // Ten users, the best scores first; details packed as (UINT(8) rank, BOOL).
    for (u32 i = 0; i < 10; ++i) {
        u64 user = english_user + 16 + i;
        steamworks::hub_add_user({user, "P" + std::to_string(i), "english", "GB"});
        // Scores fall from 100 to 91, so user i has rank i + 1. The detail word is i * 2 + 1, at
        // most 19, so it fits in the first byte and leaves that byte's top bit clear.
        steamworks::hub_set_leaderboard_score(app, "best", 2, user, 100 - i32(i),
                                              {i32(i << 1 | 1)});
    }
    ASSERT_TRUE(steamworks::api_init());
    steamworks::LeaderboardFaults unreadable;
    // Counted from 0, so this is the fourth entry, P3. It is left out, and the entries after it
    // keep their own ranks: P4 is still fifth.
    unreadable.unreadable_entries = {3};
    steamworks::hub_set_leaderboard_faults(context, unreadable);
    // Asks for more ranks than there are users; the download simply ends with the last existing
    // entry.
    ASSERT_EQ(run("t = Leaderboard.ranking_range('best', 1, 20, "
                  "{Leaderboard.BOOL, Leaderboard.UINT(7)})"),
              "");
    answer();
    ASSERT_EQ(run("p = Leaderboard.progress(t) s = {} for i, e in ipairs(p.scores) do "
                  "s[i] = e.name .. ':' .. e.global_rank .. ':' .. e.score .. ':' .. "
                  "tostring(e.data[1]) end s = table.concat(s, ' ')"),
              "");
    // Counts the entries that could be read, 10 less the unreadable one, and that one doesn't make
    // the work fail.
    EXPECT_EQ(shown("p.total_scores, p.work_status"), "9 succeeded");
    // Details are little-endian 32-bit words: the first byte 0x01 is BOOL false, then 0x00.
    EXPECT_EQ(shown("s"), "P0:1:100:false P1:2:99:false P2:3:98:false P4:5:96:false "
                          "P5:6:95:false P6:7:94:false P7:8:93:false P8:9:92:false "
                          "P9:10:91:false");
    ASSERT_EQ(run("Leaderboard.close(t)"), "");
}

// With the stats object, an upload from a stat scores the user's integer stat as the services
// hold it; a stat the game does not define reads as missing.
TEST_F(LeaderboardTest, UploadsFromAStatScoreTheUsersStat) {
    steamworks::HubStatDefinitions definitions;
    // Defines one integer stat with the value 12, which is the score the upload has to carry.
    definitions.stats = {{"kills", false, 12, 0.0f}};
    steamworks::hub_set_stat_definitions(app, definitions);
    // Another user's score creates the board, so the score found later for the English user can
    // come only from the upload.
    steamworks::hub_set_leaderboard_score(app, "best", 2, arabic_user, 5);
    ASSERT_TRUE(steamworks::api_init());
    SteamStats* stats = SteamStats::create(*steam);
    ASSERT_NE(stats, nullptr);
    // A second leaderboards object beside the fixture's, this one with stats. It shares the
    // fixture's Steam object, so answer() brings its answers too.
    SteamLeaderboards* with_stats = SteamLeaderboards::create(steam, stats);
    // Runs the callbacks once before any upload, so that what the stats object has asked for can
    // arrive before a stat is read.
    answer();
    LogCapture log;
    // Takes one upload through its whole life. The status is copied into a string before close,
    // because afterwards the transaction has no progress to read.
    auto upload_from = [&](const char* stat) {
        u32 upload = with_stats->new_upload_transaction();
        with_stats->add_upload_from_stat(upload, "best", stat, 1, 0, nullptr);
        with_stats->commit(upload);
        answer();
        const LeaderboardProgress* progress = with_stats->progress(upload);
        std::string status = progress ? leaderboard_status_text(*progress->work_status) : "null";
        with_stats->close(upload);
        return status;
    };

    EXPECT_EQ(upload_from("kills"), "succeeded");
    i32 score = 0;
    EXPECT_TRUE(steamworks::hub_leaderboard_score(app, "best", english_user, score));
    EXPECT_EQ(score, 12);
    // The stat is unknown, so no request is added and the commit finds an empty transaction, which
    // ends as failed.
    EXPECT_EQ(upload_from("deaths"), "failed");
    EXPECT_TRUE(log.contains("SteamLeaderboards: Failed to get score from stat(deaths)"));

    // Destroyed before the stats object it was created with; the fixture then takes down the rest.
    SteamLeaderboards::destroy(with_stats);
    SteamStats::destroy(stats);
}

TEST_F(LeaderboardTest, TransactionsCountTheirRequestsAndEndOnce) {
    steamworks::hub_set_leaderboard_score(app, "best", 2, arabic_user, 5);
    ASSERT_TRUE(steamworks::api_init());
    LogCapture log;

    // Two requests for one name are one.
    u32 find = leaderboards->new_find_transaction();
    leaderboards->add_find(find, "best");
    leaderboards->add_find(find, "best");
    // An id that was never handed out is logged and ignored, and the real transaction beside it is
    // not disturbed.
    leaderboards->add_find(find + 100, "best");
    EXPECT_TRUE(log.contains("SteamLeaderboards: Failed to find Leaderboard Transaction"));
    leaderboards->commit(find);
    EXPECT_EQ(statuses(find), "commited commited");
    answer();
    EXPECT_EQ(statuses(find), "done succeeded");
    // The two requests for "best" led to a single lookup, and the one for the unknown id led to
    // none.
    EXPECT_EQ(calls().finds, 1);

    // A missing board fails; an empty commit is done and failed at once.
    u32 missing = leaderboards->new_find_transaction();
    // With these arguments the missing board is not created, so the request ends without a handle
    // and the log names the board.
    leaderboards->add_find_or_create(missing, "absent", 0, 1);
    leaderboards->commit(missing);
    answer();
    EXPECT_EQ(statuses(missing), "done failed");
    EXPECT_TRUE(
        log.contains("SteamLeaderboards: Failed to acquire handle for leaderboard(absent)!."));
    u32 empty = leaderboards->new_upload_transaction();
    leaderboards->commit(empty);
    // Checked without answer(): nothing was sent, so no callback could ever end this transaction
    // and the commit has to do it.
    EXPECT_EQ(statuses(empty), "done failed");

    // "best" is cached now: a lower-case upload is one call, a name with capitals two.
    const struct {
        const char* name;
        // The extra lookups expected on top of the one upload. "Best" is looked up although "best"
        // is already known, and its upload still succeeds.
        int finds;
    } uploads[] = {{"best", 0}, {"Best", 1}};
    for (const auto& c : uploads) {
        steamworks::LeaderboardCalls before = calls();
        u32 upload = leaderboards->new_upload_transaction();
        u8 details[256] = {1, 2, 3};
        // The 3 is a number of bytes. They are sent as one little-endian word with the missing
        // byte zero: 1, 2, 3 become 0x030201.
        leaderboards->add_upload(upload, c.name, 7, 1, 3, details);
        leaderboards->commit(upload);
        answer();
        EXPECT_EQ(statuses(upload), "done succeeded") << c.name;
        EXPECT_EQ(calls().finds - before.finds, c.finds) << c.name;
        EXPECT_EQ(calls().uploads - before.uploads, 1) << c.name;
        // 3 detail bytes are one detail.
        EXPECT_EQ(calls().last_details, std::vector<i32>{0x030201}) << c.name;
        leaderboards->close(upload);
    }

    // A stat that reads -1 adds nothing.
    leaderboards->set_stat_reader([](const char*, i32& value) {
        // The reader reports success and yet the value is refused, because -1 counts as a failed
        // read. A stat that really holds -1 therefore can't be uploaded this way.
        value = -1;
        return true;
    });
    u32 stat = leaderboards->new_upload_transaction();
    leaderboards->add_upload_from_stat(stat, "best", "kills", 1, 0, nullptr);
    leaderboards->commit(stat);
    EXPECT_EQ(statuses(stat), "done failed");
    EXPECT_TRUE(log.contains("SteamLeaderboards: Failed to get score from stat(kills)"));

    // Refused calls and I/O failures fail their request.
    steamworks::LeaderboardFaults refuse;
    // The hub turns down one call. The board is already known, so the download is tried during the
    // commit and the failure shows without waiting for answers.
    refuse.refusals = 1;
    steamworks::hub_set_leaderboard_faults(context, refuse);
    u32 refused = leaderboards->new_download_transaction();
    leaderboards->add_download(refused, "best", 0, 1, 10);
    leaderboards->commit(refused);
    EXPECT_EQ(statuses(refused), "done failed");
    steamworks::LeaderboardFaults io;
    io.io_failures = 1;
    steamworks::hub_set_leaderboard_faults(context, io);
    u32 failed = leaderboards->new_download_transaction();
    leaderboards->add_download(failed, "best", 0, 1, 10);
    // A transaction with two requests that fail in different ways, one by the I/O fault and one
    // for want of a board; it must still end once, with no entries.
    leaderboards->add_download(failed, "absent", 0, 1, 10);
    leaderboards->commit(failed);
    answer();
    EXPECT_EQ(statuses(failed), "done failed");
    EXPECT_EQ(leaderboards->progress(failed)->entry_count, 0u);

    // Closed before its answers: nothing changes afterwards, nothing leaks, no progress.
    u32 closed = leaderboards->new_download_transaction();
    leaderboards->add_download(closed, "Best", 0, 1, 10);
    leaderboards->commit(closed);
    // Closed while its answers are still on the way. The callbacks run next must not bring it
    // back, and the registration count in TearDown would show a listener left behind.
    leaderboards->close(closed);
    answer();
    EXPECT_EQ(leaderboards->progress(closed), nullptr);
    EXPECT_TRUE(log.contains("SteamStats: Status for transaction not found!"));
    // Committing a closed id is logged and has no other effect; ids are not revived.
    leaderboards->commit(closed);
    EXPECT_TRUE(log.contains("SteamStats: Transaction for commit not found!"));
}

} // namespace
} // namespace korvalin::test

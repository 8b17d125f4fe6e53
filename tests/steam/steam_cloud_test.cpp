/*
 * Tests cloud saves through the Lua Cloud table, and once through the cloud object itself, over a
 * remote storage kept in a temporary folder. start() brings up the services, the cloud and the
 * table; a save, load, forget or delete then returns a token, and the cloud's update() takes in
 * the completions. finish() repeats that update until the token reads done, after which the script
 * reads the error or data from Cloud.progress() and gives the token up with Cloud.close(). Faults
 * are set in the hub before the request they are meant for.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_registry.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_remote_storage.h"
#include "steam/cloud_script.h"
#include "steam/steam_cloud.h"
#include "steam/steam_services.h"
#include "tests/script/math_tables_fixture.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/cloud_file.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace korvalin::test {
namespace {

// Atomic, so that the sleep may be called on another thread than the one that reads the sum.
std::atomic<u32> slept_ms{0};

// Adds up the time instead of waiting, so the retries cost no real time and a test can tell their
// number from the sum.
void fake_sleep(u32 milliseconds) {
    slept_ms += milliseconds;
}

// The English user of the hub fixture with a data folder of the test's own, a cloud over its
// remote storage (with a sleep that only counts) and the Cloud table.
class CloudTest : public MathTablesFixture {
protected:
    void SetUp() override {
        steamworks::hub_reset();
        steamworks::hub_add_user(
            {english_user, "Ada", "English", "GB", true, false, directory / "ada"});
        context = steamworks::hub_create_context(english_user, 480);
        steamworks::hub_set_current_context(context);
        // The counter is global and would otherwise carry over from the test before.
        slept_ms = 0;
    }
    void TearDown() override {
        // The cloud works on the hub's remote storage, so it goes before the hub is reset.
        SteamCloud::destroy();
        steamworks::hub_reset();
    }

    // Starts the services; false when no cloud was made.
    bool start(bool cloud_enabled = true) {
        steamworks::hub_set_cloud_enabled(context, cloud_enabled);
        EXPECT_TRUE(steamworks::api_init());
        bool made = SteamCloud::create(registry);
        // Without a cloud the services' pointer is null and there is no sleep to replace. The
        // table is registered all the same, so scripts can call it with cloud storage off.
        if (made)
            steam_services().cloud->set_sleep(fake_sleep);
        register_cloud_script_api(*environment, steam_services().cloud);
        return made;
    }

    // Runs the frame's completions until the token's request is done.
    void finish(const char* token) {
        // The token is the name of a Lua global. It must belong to an open request: a closed one
        // has no progress, and indexing nil would end the poll with a script error.
        std::string poll = std::string("done = Cloud.progress(") + token + ").done";
        // The bound turns a request that is never completed into a failure instead of a hang; the
        // yield lets other threads run between polls.
        for (int i = 0; i < 100000; ++i) {
            steam_services().cloud->update();
            ASSERT_EQ(run(poll), "");
            if (shown("done") == "true")
                return;
            std::this_thread::yield();
        }
        FAIL() << "never done";
    }

    std::string file(const std::string& name) {
        return steamworks::hub_remote_storage_folder(context) + "/" + name;
    }
    void put_file(const std::string& name, const std::string& bytes) {
        // Tests may place files before anything has been saved, when the folder need not exist
        // yet.
        std::filesystem::create_directories(steamworks::hub_remote_storage_folder(context));
        write_whole_file(file(name), bytes);
    }

    TempDirectory directory;
    steamworks::SteamHubContext* context = nullptr;
    ThreadRegistry registry{"main"};
};

TEST_F(CloudTest, EveryValueKindIsSavedAndLoadedBack) {
    ASSERT_TRUE(start());
    // Vectors and matrices are saved in their boxes and come back as boxes, which is why the
    // checks below unbox them.
    ASSERT_EQ(run("value = {a = 1.5, b = 'text', c = true, d = {1, 2, {x = false}}, "
                  "v = Vector3Box(1, 2, 3), m = Matrix4x4Box(Matrix4x4.from_translation(Vector3(7, "
                  "8, 9)))} "
                  "t = Cloud.auto_save('slot.sav', value)"),
              "");
    finish("t");
    EXPECT_EQ(shown("Cloud.progress(t).error"), "nil");
    // The file holds the outer header and the blob, not the value's bytes.
    EXPECT_EQ(read_whole_file(file("slot.sav")).substr(0, 4), std::string("\xD4\xFD\x1C\x6B", 4));
    ASSERT_EQ(run("Cloud.close(t) t = Cloud.auto_load('slot.sav')"), "");
    finish("t");
    ASSERT_EQ(run("p = Cloud.progress(t)"), "");
    EXPECT_EQ(shown("p.error, p.data.a, p.data.b, p.data.c, p.data.d[3].x, #p.data.d"),
              "nil 1.5 text true false 3");
    EXPECT_EQ(shown("p.data.v:unbox(), Matrix4x4.translation(p.data.m:unbox())"),
              "(1, 2, 3) (7, 8, 9)");
    // Each progress reads the value afresh.
    EXPECT_EQ(shown("Cloud.progress(t).data ~= p.data"), "true");
    // A load that succeeds at the first try does not wait.
    EXPECT_EQ(slept_ms.load(), 0u);
}

TEST_F(CloudTest, FilesTheReaderRefusesGiveTheirErrors) {
    using data_writer::CloudFileForm;
    // Each file departs from the good form in one respect. The bare one lacks the outer header and
    // still loads; the others must be refused.
    put_file("bare", data_writer::cloud_file("{a = 7}", CloudFileForm{.outer = false}));
    put_file("outer2", data_writer::cloud_file("1", CloudFileForm{.outer_version = 2}));
    put_file("inner2", data_writer::cloud_file("1", CloudFileForm{.inner_version = 2}));
    put_file("crc", data_writer::cloud_file("1", CloudFileForm{.bad_crc = true}));
    put_file("high", data_writer::cloud_file("1", CloudFileForm{.size_high = 1}));
    // These two are cut off in the stored file itself. The storage delivers them whole, so they
    // count as broken contents and not as short reads, and are not retried.
    put_file("short", data_writer::cloud_contents("\"text\"").substr(0, 20));
    put_file("cut", data_writer::cloud_contents("\"a longer text\"").substr(0, 30));
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"bare", "nil 7"},
        {"outer2", "unsupported_version nil"},
        {"inner2", "unsupported_version nil"},
        {"crc", "broken_file nil"},
        {"high", "unsupported_version nil"},
        {"short", "broken_file nil"},
        {"cut", "broken_file nil"},
        {"missing", "non_existing_file nil"},
    };
    ASSERT_TRUE(start());
    LogCapture log;
    for (const auto& c : cases) {
        ASSERT_EQ(run(std::string("t = Cloud.auto_load('") + c.name + "')"), "");
        finish("t");
        // The error comes first, then the field a of the data; the empty table stands in when
        // there is no data, as indexing nil would raise an error.
        EXPECT_EQ(shown("Cloud.progress(t).error, (Cloud.progress(t).data or {}).a"), c.shown)
            << c.name;
        ASSERT_EQ(run("Cloud.close(t)"), "");
    }
    EXPECT_TRUE(log.contains("Cloud: File outer2 has unsupported version 2"));
    EXPECT_TRUE(log.contains("Cloud: File crc is broken"));
    EXPECT_TRUE(log.contains("Cloud: File missing not found"));
    // Only empty and short reads are tried again.
    EXPECT_EQ(slept_ms.load(), 0u);
}

TEST_F(CloudTest, EmptyAndShortReadsAreTriedTenTimes) {
    put_file("slot", data_writer::cloud_file("{a = 1}"));
    ASSERT_TRUE(start());
    LogCapture log;
    // Nine empty answers and then a good one: read on the tenth try.
    steamworks::hub_set_remote_storage_faults(context, {.empty_sizes = 9});
    ASSERT_EQ(run("t = Cloud.auto_load('slot')"), "");
    finish("t");
    EXPECT_EQ(shown("Cloud.progress(t).data.a"), "1");
    // Ten tries have nine waits between them.
    EXPECT_EQ(slept_ms.load(), 9 * SteamCloud::retry_delay_ms);

    const struct {
        steamworks::RemoteStorageFaults faults;
        const char* line;
    } cases[] = {
        {{.empty_sizes = 10}, "Cloud: File slot is empty"},
        {{.short_reads = 10}, "Cloud: File slot could not be loaded fully"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, since the sum is compared with the waits of one load. Giving up
        // after the tenth try adds no further wait, so the total is again nine delays.
        slept_ms = 0;
        steamworks::hub_set_remote_storage_faults(context, c.faults);
        ASSERT_EQ(run("Cloud.close(t) t = Cloud.auto_load('slot')"), "");
        finish("t");
        EXPECT_EQ(shown("Cloud.progress(t).error, Cloud.progress(t).data"), "broken_file nil");
        EXPECT_EQ(slept_ms.load(), 9 * SteamCloud::retry_delay_ms);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(CloudTest, ForgetDeleteAndFailedWritesReportTheirOutcome) {
    put_file("kept", data_writer::cloud_file("1"));
    ASSERT_TRUE(start());
    // One write fails, which the save below uses up.
    steamworks::hub_set_remote_storage_faults(context, {.failed_writes = 1});
    ASSERT_EQ(run("t = Cloud.auto_save('kept', 2)"), "");
    finish("t");
    EXPECT_EQ(shown("Cloud.progress(t).error"), "save_failed");
    // The failed write left the file as it was.
    EXPECT_EQ(read_whole_file(file("kept")), data_writer::cloud_file("1"));

    // The order matters: a forgotten file is still there to be deleted, and the second delete
    // fails because the first one removed it.
    const struct {
        const char* call;
        const char* shown;
    } cases[] = {
        {"Cloud.forget('kept')", "true nil"},
        {"Cloud.forget('absent')", "true forget_failed"},
        {"Cloud.delete('kept')", "true nil"},
        {"Cloud.delete('kept')", "true delete_failed"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(std::string("Cloud.close(t) t = ") + c.call), "");
        finish("t");
        EXPECT_EQ(shown("Cloud.progress(t).done, Cloud.progress(t).error"), c.shown) << c.call;
        // Looked at right after the forget, while the later cases have not yet deleted the file.
        if (std::string(c.call) == "Cloud.forget('kept')") {
            EXPECT_TRUE(steamworks::hub_remote_file_forgotten(context, "kept"));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(file("kept")));
}

TEST_F(CloudTest, NamesThatLeaveTheFolderAreRefused) {
    ASSERT_TRUE(start());
    // The names are Lua source, quotes included: the third reaches the cloud as a, one backslash,
    // b. The last has 256 characters, one more than is allowed.
    const char* names[] = {"'../escape'",         "'a/b'", "'a\\\\b'", "'..'", "'.'", "''",
                           "string.rep('x', 256)"};
    for (const char* name : names) {
        ASSERT_EQ(run(std::string("t = Cloud.auto_save(") + name + ", 1)"), "");
        finish("t");
        EXPECT_EQ(shown("Cloud.progress(t).error"), "save_failed") << name;
    }
    // The longest name is still a name.
    ASSERT_EQ(run("t = Cloud.auto_save(string.rep('x', 255), 1)"), "");
    finish("t");
    EXPECT_EQ(shown("Cloud.progress(t).error"), "nil");
    // With the parent step followed, the first name would have left a file outside the storage
    // folder; neither place may have one.
    EXPECT_FALSE(std::filesystem::exists(directory / "escape"));
    EXPECT_FALSE(std::filesystem::exists(directory / "ada/cloud/escape"));
    // A zero byte inside a name raises a script error that mentions NUL, where the names above
    // still give a token that fails.
    EXPECT_NE(run("Cloud.auto_load('a\\0b')").find("NUL"), std::string::npos);
}

TEST_F(CloudTest, TokensOfClosedOrAbsentRequestsHaveNoProgress) {
    ASSERT_TRUE(start());
    // Progress is read before any update, so the request cannot be done yet.
    ASSERT_EQ(run("t = Cloud.auto_save('slot', {1, 2}) p = Cloud.progress(t)"), "");
    EXPECT_EQ(shown("p.done, p.error, Cloud.enabled()"), "false nil true");
    // Closed before its command finished: the completion finds no record and frees its data.
    ASSERT_EQ(run("Cloud.close(t) u = Cloud.auto_load('slot') Cloud.close(u)"), "");
    // Fifty updates give the completions of both closed requests time to come in; neither may
    // bring its token back to life.
    for (int i = 0; i < 50; ++i)
        steam_services().cloud->update();
    EXPECT_EQ(shown("Cloud.progress(t), Cloud.progress(u)"), "nil nil");
}

TEST_F(CloudTest, DestroyingTheCloudFreesTheRequestsStillQueuedAndTheirData) {
    ASSERT_TRUE(start());
    LockedTestAllocator counted;
    {
        // A second cloud beside the services' own, with a counting allocator, so that the blocks
        // counted are its own.
        SteamCloud cloud(registry, *steamworks::steam_remote_storage(), counted);
        for (int i = 0; i < 20; ++i) {
            // The buffer comes from the cloud's allocator because write() takes it over and the
            // cloud frees it.
            void* data = cloud.allocator().allocate(4096, 16).pointer;
            std::memset(data, i, 4096);
            cloud.write("slot", data, 4096);
            // No update follows, so the completions are not collected and the destructor has to
            // free what the twenty writes and twenty reads still hold.
            cloud.read("slot");
        }
    }
    EXPECT_EQ(counted.live_blocks(), 0u);
}

TEST_F(CloudTest, WithCloudStorageOffNothingIsMadeAndTokensAreZero) {
    EXPECT_FALSE(start(false));
    EXPECT_EQ(steam_services().cloud, nullptr);
    // With a null cloud the calls still run without a script error; they give tokens that have no
    // progress, and closing one is accepted.
    ASSERT_EQ(run("t = Cloud.auto_save('slot', 1) u = Cloud.auto_load('slot')"), "");
    EXPECT_EQ(shown("Cloud.enabled(), Cloud.progress(t), Cloud.progress(u)"), "false nil nil");
    ASSERT_EQ(run("Cloud.close(t)"), "");
    // Not even the user's data folder may have been created.
    EXPECT_FALSE(std::filesystem::exists(directory / "ada"));
}

} // namespace
} // namespace korvalin::test

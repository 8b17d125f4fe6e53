/*
 * Drives a SaveSystem on a real temporary directory, through a file system that can be told to
 * fail or to stop at a gate, and compares the files left on disk with the blobs data_writer makes.
 * The fixture's helpers start a save or load, call update() on the test thread until the operation
 * is done, copy its result and close it. Two tests skip part of that path to hold the save thread
 * in the middle of a job and look at or close operations meanwhile. The last test checks how an
 * OperationMap alone hands out ids.
 */
#include "foundation/threads/thread_registry.h"
#include "script/save_system.h"
#include "tests/support/doubles/faulty_file_system.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/save_data.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace korvalin::test {
namespace {

// Holds copies, so a test can still compare them once the operation has been closed.
struct Outcome {
    std::string error; // "" for none
    std::string data;  // what a load decoded
};

class SaveSystemTest : public testing::Test {
protected:
    // The system goes first, by hand: it would otherwise live until the members are destroyed,
    // after this body had already counted the blocks.
    ~SaveSystemTest() override {
        system.reset();
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    // The buffer comes from the system's own allocator and passes to the system with the call.
    // Nothing here frees it, so a path that forgot it would show up as a live block in the
    // fixture's destructor.
    u32 save(const char* name, const std::string& data) {
        void* copy = system->allocator().allocate(data.size(), 16).pointer;
        std::memcpy(copy, data.data(), data.size());
        return system->auto_save(name, copy, u32(data.size()));
    }

    // Completes operations until id is done; the save thread needs no help, so this only spins
    // while it works.
    template <class Operation> Operation& finished(u32 id) {
        for (;;) {
            // Each round calls update() before it looks the operation up again by its id, so the
            // test thread does both and needs no lock of its own.
            system->update();
            auto* operation = static_cast<Operation*>(system->find_operation(id));
            if (!operation || operation->done)
                return *operation;
            std::this_thread::yield();
        }
    }

    Outcome saved(const char* name, const std::string& data) {
        u32 id = save(name, data);
        auto& operation = finished<SaveWriteOperation>(id);
        // Copied before close(), after which the id finds no operation any more. A null error,
        // meaning success, becomes "".
        Outcome outcome{operation.error ? operation.error : "", ""};
        system->close(id);
        return outcome;
    }

    Outcome loaded(const char* name) {
        u32 id = system->auto_load(name);
        auto& operation = finished<SaveLoadOperation>(id);
        Outcome outcome{operation.error ? operation.error : "", ""};
        // A refused load may have no data, and the outcome then keeps "". The length is passed
        // along because saved bytes need no terminator and may contain zeros.
        if (operation.data)
            outcome.data.assign(static_cast<const char*>(operation.data), operation.size);
        system->close(id);
        return outcome;
    }

    // A missing file gives "(none)", which keeps it apart from an existing but empty one.
    std::string file(const std::string& name) {
        return std::filesystem::exists(directory / name) ? read_whole_file(directory / name)
                                                         : "(none)";
    }
    std::string blob(const std::string& data) { return data_writer::save_blob(data); }

    // The order matters: files needs the directory's path, and system is built from the three
    // members above it. Destruction runs the other way round, so nothing the system uses goes
    // before it.
    TempDirectory directory;
    FaultyFileSystem files{directory.path()};
    ThreadRegistry registry{"main"};
    LockedTestAllocator allocator;
    std::unique_ptr<SaveSystem> system = std::make_unique<SaveSystem>(registry, files, allocator);
};

// Each save moves the current .sav to .old, so one earlier save is kept: after "third", .old holds
// "second" and "first" is gone from it. The .new file exists only while a save is under way.
TEST_F(SaveSystemTest, SavesRotateThePreviousSaveToOld) {
    EXPECT_EQ(saved("slot_1-a", "first").error, "");
    EXPECT_EQ(file("slot_1-a.sav"), blob("first"));
    EXPECT_EQ(file("slot_1-a.old"), "(none)");
    EXPECT_EQ(file("slot_1-a.new"), "(none)");

    EXPECT_EQ(saved("slot_1-a", "second").error, "");
    EXPECT_EQ(file("slot_1-a.sav"), blob("second"));
    EXPECT_EQ(file("slot_1-a.old"), blob("first"));
    EXPECT_EQ(loaded("slot_1-a").data, "second");

    EXPECT_EQ(saved("slot_1-a", "third").error, "");
    EXPECT_EQ(file("slot_1-a.old"), blob("second"));
}

// A save has two stages. While the new file is opened and written, a failure leaves no .new and an
// untouched .old; once it is complete, a failed link or replace leaves it behind as .new. In both
// stages .sav must still load as "current".
TEST_F(SaveSystemTest, AFailingDiskLeavesThePreviousSavesInPlace) {
    const struct {
        const char* what;
        // A pointer to member lets each row pick the flag that the loop below raises and lowers.
        std::atomic<bool> FaultyFileSystem::*fault;
        bool keeps_new; // the complete new save stays as <name>.new
        bool keeps_old; // the rotation had not begun
    } cases[] = {
        {"open", &FaultyFileSystem::fail_open_output, false, true},
        {"write", &FaultyFileSystem::fail_write, false, true},
        {"link", &FaultyFileSystem::fail_link, true, false},
        {"replace", &FaultyFileSystem::fail_replace, true, false},
    };
    // Two saves are needed so that .sav and .old both hold something before the first fault.
    ASSERT_EQ(saved("slot", "old").error, "");
    ASSERT_EQ(saved("slot", "current").error, "");
    for (const auto& c : cases) {
        files.*c.fault = true;
        EXPECT_EQ(saved("slot", "new").error, "KORVALIN_SAVEDATA_IO_ERROR") << c.what;
        // Lowered before the load below, which goes through the same file system.
        files.*c.fault = false;
        EXPECT_EQ(file("slot.sav"), blob("current")) << c.what;
        EXPECT_EQ(loaded("slot").data, "current") << c.what;
        EXPECT_EQ(file("slot.new"), c.keeps_new ? blob("new") : "(none)") << c.what;
        // Rows that may already have changed .old come last in the table and are not checked here;
        // the rows before them can still rely on finding "old".
        if (c.keeps_old) {
            EXPECT_EQ(file("slot.old"), blob("old")) << c.what;
        }
        // Each row starts without a .new, so the check above speaks of that row's save alone.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(directory / "slot.new");
    }
    // The first save of a name has nothing to keep.
    files.fail_replace = true;
    EXPECT_EQ(saved("other", "data").error, "KORVALIN_SAVEDATA_IO_ERROR");
    EXPECT_EQ(file("other.sav"), "(none)");
}

TEST_F(SaveSystemTest, ALinkPlantedAsTheNewFileIsRemovedNotFollowed) {
    TempDirectory elsewhere;
    write_whole_file(elsewhere / "victim", "untouched");
    // If the save opened this name as it stands, its bytes would land in the victim file outside
    // the save directory.
    std::filesystem::create_symlink(elsewhere / "victim", directory / "slot.new");
    EXPECT_EQ(saved("slot", "data").error, "");
    EXPECT_EQ(read_whole_file(elsewhere / "victim"), "untouched");
    EXPECT_EQ(file("slot.sav"), blob("data"));
    // file() reads through links, so the comparison above could not tell a real slot.sav from a
    // link that had been renamed to it.
    EXPECT_FALSE(std::filesystem::is_symlink(directory / "slot.sav"));
    EXPECT_EQ(file("slot.new"), "(none)");
    // A leftover of a save cut short goes the same way.
    write_whole_file(directory / "slot.new", "a longer leftover of a save that was cut short");
    EXPECT_EQ(saved("slot", "next").error, "");
    // Writing over the leftover without cutting it could leave its tail behind the new blob, which
    // this comparison would notice.
    EXPECT_EQ(file("slot.sav"), blob("next"));
    EXPECT_EQ(file("slot.old"), blob("data"));
}

TEST_F(SaveSystemTest, LoadsReportWhatIsWrongWithTheFile) {
    // Eleven bytes are one less than the 12-byte header of a blob.
    write_whole_file(directory / "short.sav", std::string(11, '\0'));
    write_whole_file(directory / "damaged.sav", blob("damaged") + "x");
    std::string unreadable = blob("damaged");
    // Index 14 lies past the 12-byte header, so the sizes in the header still fit the file and
    // only the payload is wrong.
    unreadable[14] ^= 1;
    write_whole_file(directory / "unreadable.sav", unreadable);
    write_whole_file(directory / "good.sav", blob("good"));
    // A name with a capital letter, a path or nothing at all is refused as a name, which is a
    // different error from a valid name without a file.
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"Slot1", "KORVALIN_SAVEDATA_INVALID_FILENAME"},
        {"../good", "KORVALIN_SAVEDATA_INVALID_FILENAME"},
        {"", "KORVALIN_SAVEDATA_INVALID_FILENAME"},
        {"missing", "KORVALIN_SAVEDATA_ERROR_MISSING"},
        {"short", "KORVALIN_SAVEDATA_BROKEN"},
        {"unreadable", "KORVALIN_SAVEDATA_BROKEN"},
        {"good", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loaded(c.name).error, c.error) << c.name;
    EXPECT_EQ(loaded("good").data, "good");
    // Saving applies the same rule to names and creates no file. The buffer passed in must still
    // be released, or the fixture's block count fails.
    EXPECT_EQ(saved("Slot1", "x").error, "KORVALIN_SAVEDATA_INVALID_FILENAME");
    EXPECT_EQ(file("Slot1.sav"), "(none)");

    // good.sav exists and loaded a moment ago, so a failed open counts as a broken save and not as
    // a missing one.
    files.fail_open_input = true;
    EXPECT_EQ(loaded("good").error, "KORVALIN_SAVEDATA_BROKEN");
}

TEST_F(SaveSystemTest, OperationsGoFromPendingToHalfToDone) {
    files.gated = true;
    u32 id = system->auto_load("missing");
    // Returns once the save thread has reached the gate, so the update() that follows surely meets
    // an unfinished job.
    files.entered.wait();
    system->update();
    auto* operation = static_cast<SaveLoadOperation*>(system->find_operation(id));
    ASSERT_NE(operation, nullptr);
    EXPECT_FALSE(operation->done);
    EXPECT_EQ(operation->progress, 0.0f);
    // The gate is lifted before the waiting job is let go, so the job does not meet it again on a
    // later file call.
    files.gated = false;
    files.proceed.set();
    EXPECT_EQ(finished<SaveLoadOperation>(id).progress, 1.0f);
    // A finished operation stays in the map until it is closed; done alone does not remove it.
    EXPECT_EQ(system->find_operation(id)->kind, u32(save_load_operation));
    system->close(id);
    EXPECT_EQ(system->find_operation(id), nullptr);
}

// With the save thread held by the first load, the second load and the write are still queued when
// they are closed. Their memory then has no operation left to be closed through, so the jobs have
// to see to it.
TEST_F(SaveSystemTest, ClosingBeforeTheJobRanFreesItsData) {
    ASSERT_EQ(saved("kept", "a save to load").error, "");
    files.gated = true;
    u32 waiting = system->auto_load("kept"); // holds the save thread at the gate
    files.entered.wait();
    u32 load = system->auto_load("kept");
    u32 write = save("other", "data that goes with its job");
    system->close(waiting);
    system->close(load);
    system->close(write);
    // The id is gone at once, although its job has not run yet.
    EXPECT_EQ(system->find_operation(load), nullptr);
    files.gated = false;
    files.proceed.set();
    // The destructor lets the jobs finish; the fixture then finds nothing left in the allocator.
    system.reset();
    // Closing does not cancel a write: the queued job still reaches the disk with its data whole,
    // so close() must not free a buffer that a job has yet to read.
    EXPECT_EQ(file("other.sav"), blob("data that goes with its job"));
}

// Ids start at 1 and are not reused, so an id kept after its removal cannot come to mean another
// operation.
TEST(OperationMapTest, IdsOnlyGrow) {
    LockedTestAllocator allocator;
    {
        OperationMap map(allocator);
        AsyncOperation a(0), b(0), c(0), d(0);
        EXPECT_EQ(map.add(&a), 1u);
        EXPECT_EQ(map.add(&b), 2u);
        EXPECT_EQ(map.add(&c), 3u);
        EXPECT_TRUE(map.remove(2));
        EXPECT_FALSE(map.remove(2));
        EXPECT_EQ(map.find(1), &a);
        EXPECT_EQ(map.find(2), nullptr);
        EXPECT_EQ(map.find(3), &c);
        // 3 is the newest id, so numbering from the last entry still in the map would hand it out
        // again; the next one must be 4.
        EXPECT_TRUE(map.remove(3));
        EXPECT_EQ(map.add(&d), 4u);
        EXPECT_EQ(map.first_id(), 1u);
        EXPECT_TRUE(map.remove(1));
        // With 2 and 3 gone as well, the first id steps over the gap from 1 to 4.
        EXPECT_EQ(map.first_id(), 4u);
    }
    // Counted outside the inner scope, after the map's destructor has run.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace korvalin::test

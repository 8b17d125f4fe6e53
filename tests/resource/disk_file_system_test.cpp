/*
 * Checks the disk file system against a real temporary directory: listing, queries, streams,
 * creating, deleting, renaming and path joining, and then the lookup of the user's data folder.
 * Files are mostly set up and inspected with standard or POSIX calls, so the class is not judged
 * by its own answers alone. Paths go in with backslashes although the disk uses slashes, which
 * tests the translation along the way. Output streams are closed by leaving their scope before the
 * file is read back.
 */
#include "foundation/memory/memory_globals.h"
#include "resource/disk_file_system.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvalin {
namespace {

using test::TempDirectory;

// A directory gives its names in no fixed order, so they are sorted before being compared.
std::vector<std::string> sorted(const Array<String>& names) {
    std::vector<std::string> out;
    for (const String& name : names)
        out.push_back(name.c_str());
    std::sort(out.begin(), out.end());
    return out;
}

class DiskFileSystemTest : public testing::Test {
protected:
    // Must stay above fs, which is built from this directory's path.
    TempDirectory directory;
    DiskFileSystem fs{directory.path().c_str()};
    test::TestAllocator allocator;
};

TEST_F(DiskFileSystemTest, ListingSkipsHiddenAndLeftoverNamesAndAppends) {
    std::filesystem::create_directory(directory / "scripts");
    // The first five are skipped for a leading dot, a leading double underscore or their ending.
    // The last has ".orig" only in the middle and must be listed.
    for (const char* name : {".hidden", "__pycache", "a.orig", "b.rej", "c.level_editor",
                             "boot.lua", "game.lua.orig.lua"})
        test::write_whole_file(directory / "scripts/" + name, "x");

    Array<String> names(allocator);
    // Put in before listing, to show that list adds to the array instead of clearing it.
    push_back_string(names, "kept");
    fs.list("scripts", names);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"boot.lua", "game.lua.orig.lua", "kept"}));

    Array<String> paths(allocator);
    // Unlike list, the names come back with the listed directory in front, joined by a backslash.
    fs.list_paths("scripts", paths);
    EXPECT_EQ(sorted(paths),
              (std::vector<std::string>{"scripts\\boot.lua", "scripts\\game.lua.orig.lua"}));

    Array<String> none(allocator);
    fs.list("missing", none);
    fs.list("scripts\\boot.lua", none); // a file cannot be listed
    EXPECT_EQ(none.size(), 0u);
}

TEST_F(DiskFileSystemTest, QueriesAnswerWithValuesOrErrorTexts) {
    test::write_whole_file(directory / "file.txt", "12345");
    std::filesystem::create_directory(directory / "dir");
    // UTIME_OMIT leaves the access time alone; the second entry sets the modification time, with a
    // nanosecond part to test the rounding.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (directory / "file.txt").c_str(), times, 0), 0);

    EXPECT_TRUE(fs.exists("file.txt"));
    EXPECT_TRUE(fs.exists("dir"));
    EXPECT_TRUE(fs.exists("")); // the root itself
    EXPECT_FALSE(fs.exists("missing"));

    FileResult<u64> time = fs.last_modified("file.txt");
    EXPECT_EQ(time.error, nullptr);
    // The time is in Windows file time: units of 100 ns since 1601, which is 11644473600 seconds
    // before the Unix epoch. The 123456789 ns become 1234567 units, and the remaining 89 ns are
    // dropped.
    EXPECT_EQ(time.value, (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
    FileResult<bool> kind = fs.is_directory("dir");
    EXPECT_TRUE(kind.value);
    EXPECT_FALSE(fs.is_directory("file.txt").value);
    FileResult<u64> size = fs.size("file.txt");
    EXPECT_EQ(size.value, 5u);
    EXPECT_EQ(size.error, nullptr);

    // Messages show the path as it was opened.
    std::string missing = directory.path() + "/missing";
    EXPECT_STREQ(fs.last_modified("missing").error,
                 ("Cannot check last modified time '" + missing + "'").c_str());
    EXPECT_STREQ(fs.is_directory("missing").error,
                 ("Cannot check if path is directory '" + missing + "'").c_str());
    EXPECT_STREQ(fs.size("missing").error, ("Cannot check size of file " + missing).c_str());
}

TEST_F(DiskFileSystemTest, SizeOfAFileOfMoreThan4GiBIsWhole) {
    std::string path = directory / "large.bin";
    int file = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, off_t(0x100000000ull + 10)), 0); // sparse: no disk is used
    close(file);
    // Kept in 32 bits, this size would come back as 10.
    EXPECT_EQ(fs.size("large.bin").value, 0x100000000ull + 10);
}

TEST_F(DiskFileSystemTest, OutputTruncatesOrAppendsAndInputReadsBack) {
    // The first pass truncates and the second appends, giving "abcabc". Each stream closes at the
    // end of its pass, before the next one opens the file.
    for (bool append : {false, true}) {
        auto out = fs.open_output("log.txt", allocator, append);
        ASSERT_TRUE(out.value) << out.error;
        out.value->write("abc", 3);
    }
    EXPECT_EQ(test::read_whole_file(directory / "log.txt"), "abcabc");
    {
        auto out = fs.open_output("log.txt", allocator, false);
        out.value->write("x", 1);
    }
    EXPECT_EQ(test::read_whole_file(directory / "log.txt"), "x");

    auto in = fs.open_input("log.txt", allocator, false);
    ASSERT_TRUE(in.value);
    EXPECT_EQ(in.error, nullptr);
    EXPECT_EQ(in.value->size, 1u);
    EXPECT_EQ(in.value.allocator(), &allocator);
    ASSERT_EQ(in.value->fill(1), 1u);
    EXPECT_EQ(in.value->cursor[0], 'x');
    // Let go by hand, since the handle would otherwise live to the end of the test and count as a
    // live block below.
    in.value.release();

    std::filesystem::create_directory(directory / "dir");
    // A directory needs its own case because a plain POSIX open for reading succeeds on one; it
    // must be refused like a missing file.
    for (const char* path : {"missing.txt", "dir"}) {
        auto failed = fs.open_input(path, allocator, true);
        EXPECT_FALSE(failed.value);
        EXPECT_EQ(failed.value.count(), 0);
        EXPECT_STREQ(failed.error,
                     ("Cannot open input '" + directory.path() + "/" + path + "'").c_str());
    }
    // Opening for output does not create missing parent directories.
    EXPECT_FALSE(fs.open_output("missing\\log.txt", allocator, false).value);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST_F(DiskFileSystemTest, WriteThatTheDeviceRefusesIsSeen) {
    // With an empty root, absolute paths are used as they are, which is how the test reaches a
    // device outside its directory.
    DiskFileSystem root("");
    auto out = root.open_output("/dev/full", allocator, false);
    ASSERT_TRUE(out.value);
    out.value->write("data", 4);
    // /dev/full can be opened but refuses every write. Four bytes may wait in a buffer, so the
    // error is certain to show only after the flush.
    out.value->flush();
    EXPECT_TRUE(out.value->error);
}

TEST_F(DiskFileSystemTest, CreatesAndDeletes) {
    fs.create_directory("a\\b\\c"); // the parents are missing: nothing, and no report
    EXPECT_FALSE(fs.exists("a"));
    fs.create_directory("a");
    test::write_whole_file(directory / "a/keep.txt", "kept");
    // Part of the path exists already: only the missing levels are made, and what is in "a" stays.
    fs.create_directories("a\\b\\c");
    EXPECT_TRUE(fs.is_directory("a\\b\\c").value);
    EXPECT_EQ(test::read_whole_file(directory / "a/keep.txt"), "kept");

    fs.create_file("a\\keep.txt"); // keeps what is there
    fs.create_file("a\\new.txt");
    EXPECT_EQ(test::read_whole_file(directory / "a/keep.txt"), "kept");
    EXPECT_TRUE(fs.exists("a\\new.txt"));

    fs.delete_directory("a"); // not empty: stays
    EXPECT_TRUE(fs.exists("a"));
    fs.delete_file("a\\new.txt");
    EXPECT_FALSE(fs.exists("a\\new.txt"));
    fs.delete_directory("a\\b\\c");
    EXPECT_FALSE(fs.exists("a\\b\\c"));

    // An absolute path through a file system with no root.
    DiskFileSystem root("");
    std::string deep = directory / "x/y/z";
    root.create_directories(deep.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Makes the directories up to the last separator; the file itself is not created.
    create_parent_directories(fs, "p\\q\\file.txt");
    EXPECT_TRUE(fs.is_directory("p\\q").value);
    EXPECT_FALSE(fs.exists("p\\q\\file.txt"));
}

TEST_F(DiskFileSystemTest, PathsLongerThanTheScratchBufferWork) {
    // Five levels of 60-byte names: the full paths spill out of the scratch buffer.
    std::string name(60, 'n');
    // Five names of 60 and four separators make 304 characters, before the root and the file name
    // are added.
    std::string deep = name + "\\" + name + "\\" + name + "\\" + name + "\\" + name;
    std::string file = deep + "\\file.txt";
    create_parent_directories(fs, file.c_str());
    EXPECT_TRUE(fs.is_directory(deep.c_str()).value);
    {
        auto out = fs.open_output(file.c_str(), allocator, false);
        ASSERT_TRUE(out.value) << out.error;
        out.value->write("long", 4);
    }
    EXPECT_EQ(fs.size(file.c_str()).value, 4u);
    Array<String> paths(allocator);
    fs.list_paths(deep.c_str(), paths);
    EXPECT_EQ(sorted(paths), std::vector<std::string>{file});
    fs.delete_file(file.c_str());
    EXPECT_FALSE(fs.exists(file.c_str()));
}

TEST_F(DiskFileSystemTest, RenameNeverReplaces) {
    test::write_whole_file(directory / "from.txt", "from");
    test::write_whole_file(directory / "to.txt", "to");
    // POSIX rename replaces an existing target without a word, so the refusal has to come from the
    // file system class.
    EXPECT_FALSE(fs.rename("from.txt", "to.txt"));
    EXPECT_EQ(test::read_whole_file(directory / "to.txt"), "to");
    EXPECT_TRUE(fs.rename("from.txt", "moved.txt"));
    EXPECT_FALSE(fs.exists("from.txt"));
    EXPECT_EQ(test::read_whole_file(directory / "moved.txt"), "from");
    EXPECT_FALSE(fs.rename("missing.txt", "other.txt"));
}

TEST_F(DiskFileSystemTest, FullPathJoinsWithBackslashUnlessTheRootIsEmpty) {
    String full = fs.full_path("a\\b.txt", allocator);
    EXPECT_EQ(full, (directory.path() + "\\a\\b.txt").c_str());
    DiskFileSystem root("");
    EXPECT_EQ(root.full_path("rel.txt", allocator), "rel.txt");
    // A root that is itself a backslash gets no second one when joined.
    DiskFileSystem backslash("\\");
    EXPECT_EQ(backslash.full_path("tmp", allocator), "\\tmp");
    // An empty path gives the root alone, with no separator at its end.
    EXPECT_EQ(fs.full_path("", allocator), directory.path().c_str());

    // Assignment takes over the root, so the former rootless object now names this directory.
    root = fs;
    EXPECT_STREQ(root.root(), directory.path().c_str());
}

TEST(AppDataDirectory, FollowsTheUserDataFolder) {
    // Copied into strings because the pointers from getenv may not survive the setenv calls below.
    // An unset variable is saved as an empty string.
    std::string saved_data = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    String out(default_allocator(), "unchanged");

    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_TRUE(app_data_directory(out));
    EXPECT_EQ(out, "/data/home");

    // With XDG_DATA_HOME gone, the folder is derived from HOME by adding .local/share, the default
    // of the XDG convention.
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/player", 1);
    EXPECT_TRUE(app_data_directory(out));
    EXPECT_EQ(out, "/home/player/.local/share");

    unsetenv("HOME");
    // Set back to a known text, to show that a failed lookup leaves the output alone.
    out = "unchanged";
    EXPECT_FALSE(app_data_directory(out));
    EXPECT_EQ(out, "unchanged");

    // Both variables are unset at this point, so one that was unset or empty at the start simply
    // stays unset.
    if (!saved_data.empty())
        setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (!saved_home.empty())
        setenv("HOME", saved_home.c_str(), 1);
}

} // namespace
} // namespace korvalin

/*
 * Checks which directory a virtual file system uses for a path: its root, or one of the
 * directories mounted under a name. The fixture lays out real directories, and the tests resolve,
 * list, write and rename through one object and compare the results with the disk. The root comes
 * first if it holds the deciding name; otherwise mounts are tried in the order they were added, so
 * the order of the mount() calls matters.
 */
#include "foundation/memory/memory_globals.h"
#include "resource/virtual_file_system.h"
#include "tests/support/temp_directory.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TempDirectory;

// Resolves without opening anything, so it also works for paths that do not exist.
std::string served_by(VirtualFileSystem& fs, const char* path) {
    return fs.full_path(path, default_allocator()).c_str();
}

// A source root without a core, and two directories that each hold one.
class VirtualFileSystemTest : public testing::Test {
protected:
    void SetUp() override {
        for (const TempDirectory* d : {&core_a, &core_b})
            std::filesystem::create_directories(*d / "core");
        // Only core_b has this file, so reading it proves which of the two cores was used.
        test::write_whole_file(core_b / "core/b.txt", "b");
        std::filesystem::create_directories(root / "scripts");
    }

    TempDirectory root, core_a, core_b, empty;
    // Declared after the directories because it is built from the root's path.
    VirtualFileSystem fs{root.path().c_str()};
};

TEST_F(VirtualFileSystemTest, DecidingComponentPicksTheFileSystem) {
    fs.mount("core", empty.path().c_str()); // holds no core: passed over
    fs.mount("core", core_b.path().c_str());
    fs.mount("core", core_a.path().c_str());
    struct Case {
        const char* path;
        std::string expected;
    };
    // Only the deciding component is looked up; the path is then appended unchanged, with its "."
    // and mixed separators. In "scripts\\core" the first name settles it, so the later core plays
    // no part.
    const Case cases[] = {
        {"core\\b.txt", core_b.path() + "\\core\\b.txt"},
        {".\\core/b.txt", core_b.path() + "\\.\\core/b.txt"},
        // ".." steps back up: the component after core decides, and the root has no such name.
        {"..\\core\\scripts", root.path() + "\\..\\core\\scripts"},
        {"scripts\\core", root.path() + "\\scripts\\core"},
        {"", root.path()},
        {"..", root.path() + "\\.."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(served_by(fs, c.path), c.expected) << c.path;
    EXPECT_TRUE(fs.exists("core\\b.txt"));
    FileResult<SharedHandle<InputStream>> opened =
        fs.open_input("core\\b.txt", default_allocator(), false);
    ASSERT_TRUE(opened.value);
    EXPECT_EQ(opened.value->size, 1u);

    // The root wins as soon as it has the name itself; set_root keeps the mounts.
    std::filesystem::create_directories(root / "core");
    // The new root/core is empty, yet it takes the path: the component is matched, not the whole
    // file.
    EXPECT_EQ(served_by(fs, "core\\b.txt"), root.path() + "\\core\\b.txt");
    fs.set_root(empty.path().c_str());
    EXPECT_EQ(fs.mount_count(), 3u);
    EXPECT_EQ(served_by(fs, "core\\b.txt"), core_b.path() + "\\core\\b.txt");
}

TEST_F(VirtualFileSystemTest, ListingTheTopAddsEveryMountName) {
    fs.mount("core", core_a.path().c_str());
    fs.mount("core", core_b.path().c_str());
    fs.mount("extra", empty.path().c_str());
    Array<String> names(default_allocator());
    fs.list("", names);
    std::vector<std::string> listed;
    for (const String& name : names)
        listed.push_back(name.c_str());
    // Each mount adds its name without a merge or a look at the disk: core appears twice, and
    // extra although its directory is empty.
    EXPECT_EQ(listed, (std::vector<std::string>{"scripts", "core", "core", "extra"}));

    // Below the top, only the file system that serves the path lists: the first core.
    test::write_whole_file(core_a / "core/a.txt", "a");
    Array<String> inside(default_allocator());
    fs.list_paths("core", inside);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_STREQ(inside[0].c_str(), "core\\a.txt");
}

TEST_F(VirtualFileSystemTest, WritesGoWherePathsResolve) {
    fs.mount("core", core_a.path().c_str());
    FileResult<SharedHandle<OutputStream>> opened =
        fs.open_output("core\\new.txt", default_allocator(), false);
    ASSERT_TRUE(opened.value);
    opened.value->write("xy", 2);
    // Lets go of the stream before the file is read back and renamed.
    opened.value.release();
    EXPECT_EQ(test::read_whole_file(core_a / "core/new.txt"), "xy");
    EXPECT_TRUE(fs.rename("core\\new.txt", "core\\moved.txt"));
    EXPECT_TRUE(std::filesystem::exists(core_a / "core/moved.txt"));
    // Neither the root nor a mount has "fresh", so the root takes it.
    fs.create_directories("fresh\\deep");
    EXPECT_TRUE(std::filesystem::is_directory(root / "fresh/deep"));
}

} // namespace
} // namespace korvalin

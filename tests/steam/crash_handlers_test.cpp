/*
 * Checks that a crashing process leaves a readable dump behind. The crash runs in a forked child,
 * so the test process survives it; the parent waits for the child, compares the signal that ended
 * it and then reads the file the child wrote into a temporary directory. The wait comes before the
 * read, so the child is done writing by then.
 */
#include "steam/crash_handlers.h"
#include "tests/support/temp_directory.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace korvalin {
namespace {

// Calls its pure virtual function through the base's constructor, before the derived part exists.
struct Base {
    Base() { call(); }
    virtual ~Base() = default;
    // Reached from the constructor through a plain member, so hook() is dispatched at run time
    // while the object is still a Base, and lands on the pure virtual slot.
    void call() { hook(); }
    virtual void hook() = 0;
};

struct Derived final : Base {
    void hook() override {}
};

// The only file the crashed child wrote into the directory.
std::string only_dump(const std::string& directory) {
    std::string found;
    DIR* listing = opendir(directory.c_str());
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.rfind("korvalin_", 0) == 0)
            found = directory + "/" + name;
    }
    closedir(listing);
    return found.empty() ? "" : test::read_whole_file(found);
}

// Crashes a forked child with the dump directory named (or not); the signal that ended it.
int crash_in_child(const char* directory, void (*crash)()) {
    pid_t child = fork();
    if (child == 0) {
        if (directory)
            setenv("KORVALIN_STEAM_DUMPS", directory, 1);
        else
            unsetenv("KORVALIN_STEAM_DUMPS");
        // Above 2147483647, so a build number printed as signed would come out as -294967296.
        set_crash_dump_build_number(4000000000u);
        install_crash_handlers();
        crash();
        // Reached when the crash did not end the child; the parent then returns 0, which matches
        // none of the expected signals.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashDumps, AnAbortAPureVirtualCallAndAFaultWriteCommentedDumps) {
    struct Case {
        void (*crash)();
        int signal;
        const char* signal_line;
        const char* comment;
    } cases[] = {
        {[] { raise(SIGABRT); }, SIGABRT, "signal 6\n", "comment signal\n"},
        {[] { Derived object; }, SIGABRT, "signal 6\n", "comment purecall\n"},
        {[] { raise(SIGSEGV); }, SIGSEGV, "signal 11\n", "comment \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        test::TempDirectory directory;
        EXPECT_EQ(crash_in_child(directory.path().c_str(), c.crash), c.signal);
        std::string dump = only_dump(directory.path());
        EXPECT_EQ(dump.rfind(c.signal_line, 0), 0u) << dump;
        EXPECT_NE(dump.find(c.comment), std::string::npos) << dump;
        EXPECT_NE(dump.find("build 4000000000\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\nbacktrace\n"), std::string::npos) << dump;
    }
}

} // namespace
} // namespace korvalin

#include "foundation/fatal_error.h"
#include "resource/crash_report.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace korvalin {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// No process id in the name: a death test's child runs the test body again and must find the
// same directory.
std::string fresh_directory(const char* name) {
    std::string path = testing::TempDir() + "korvalin_crash_report_" + name;
    std::string command = "rm -rf '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

TEST(CrashReport, FatalErrorLeavesMessageAndSystemInformation) {
    std::string directory = fresh_directory("fatal");
    // The directories above the file do not exist yet; the engine joins paths with '\'.
    std::string path = directory + "\\reports\\crash.txt";
    EXPECT_EXIT(
        {
            crash_report_create(path.c_str(), "System: test machine\n");
            crash_report_write("Corrupt game data in block: 1.");
            show_fatal_error("Corrupt game data in block: %d.", 1);
        },
        testing::ExitedWithCode(1), "Fatal Error!\nCorrupt game data in block: 1.");
    EXPECT_EQ(read_file(directory + "/reports/crash.txt"),
              "Corrupt game data in block: 1.System: test machine\n");
}

TEST(CrashReport, OnlyTheFirstMessageIsWritten) {
    std::string directory = fresh_directory("twice");
    std::string path = directory + "/crash.txt";
    crash_report_create(path.c_str(), nullptr);
    crash_report_write("first");
    crash_report_write("second, raised while the first was handled");
    crash_report_destroy();
    EXPECT_EQ(read_file(path), "first");

    crash_report_write("after destroy");
    EXPECT_EQ(read_file(path), "first");
}

} // namespace
} // namespace korvalin

/*
 * Checks what a crash leaves on disk: the first message, followed by the system information when
 * the program ends through a fatal error. The report is created first, takes one message, and
 * ignores writes after it is destroyed.
 */
#include "foundation/fatal_error.h"
#include "resource/crash_report.h"
#include "tests/support/crash_report_folder.h"

#include <filesystem>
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

TEST(CrashReport, FatalErrorLeavesMessageAndSystemInformation) {
    test::CrashReportFolder folder;
    std::string directory = folder.path() + "/fatal";
    // The directories above the file do not exist yet; the engine joins paths with '\'.
    ASSERT_FALSE(std::filesystem::exists(directory));
    std::string path = directory + "\\reports\\crash.txt";
    // The child process creates the report and exits inside the block, so the parent can judge
    // only the file. The message is raised twice there but must appear once.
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
    test::CrashReportFolder folder;
    std::string directory = folder.path() + "/twice";
    ASSERT_FALSE(std::filesystem::exists(directory));
    std::string path = directory + "/crash.txt";
    crash_report_create(path.c_str(), nullptr);
    crash_report_write("first");
    crash_report_write("second, raised while the first was handled");
    crash_report_destroy();
    EXPECT_EQ(read_file(path), "first");

    // With the report destroyed, a write must neither fail nor touch the finished file.
    crash_report_write("after destroy");
    EXPECT_EQ(read_file(path), "first");
}

} // namespace
} // namespace korvalin

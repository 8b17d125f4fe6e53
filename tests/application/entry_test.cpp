#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProcessResult {
    std::string out;
    int exit_code = -1;
};

// Runs the program through the shell with a time limit, so a wait that should not happen fails
// the test instead of hanging it.
ProcessResult run_program(const std::string& arguments) {
    std::string command =
        std::string("timeout 20 ") + KORVALIN_PROGRAM + " " + arguments + " 2>/dev/null";
    ProcessResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Entry, VersionPrintsTheBuildAndExits) {
    for (const char* arguments : {"-version", "-version -hold", "-hold -version"}) {
        ProcessResult result = run_program(arguments);
        EXPECT_EQ(result.out, "Version: 20148\n") << arguments;
        EXPECT_EQ(result.exit_code, 0) << arguments;
    }
}

TEST(Entry, PlainRunEndsWithExitCodeZero) {
    ProcessResult result = run_program("");
    EXPECT_EQ(result.exit_code, 0);
}

} // namespace

// Runs of the sample game as processes of their own, for the tests of two of them playing
// together: each is started headless without rendering, for at most 1800 frames and 60 seconds,
// and its log (standard error with the scripts' lines) is read from a pipe. Header-only; the
// test's thread.
#pragma once

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/wait.h>

namespace korvalin::test {

// environment: "NAME=value ..." set for the run; options: after the program's own.
inline FILE* start_sample(const std::string& environment, const std::string& options) {
    std::string command = environment +
                          " KORVALIN_LOG=1 KORVALIN_SAMPLE_FRAMES=1800 SDL_VIDEODRIVER=dummy "
                          "SDL_AUDIODRIVER=dummy timeout 60 " KORVALIN_PROGRAM " -data-dir " +
                          KORVALIN_SAMPLE_DATA " -no-rendering" + options + " 2>&1";
    return popen(command.c_str(), "r");
}

// The run's log once it has ended, which it must have done with status 0.
inline std::string finish_sample(FILE* pipe) {
    int status = 0;
    std::string log = read_pipe_to_end(pipe, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    return log;
}

inline void expect_in_order(const std::string& log, std::initializer_list<std::string> lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
        if (found != std::string::npos)
            at = found;
    }
}

} // namespace korvalin::test

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// The program on the sample game's data as scripts/run starts it without a display, and with
// rendering on over SDL's dummy video driver, which runs the "renderer" thread; the log (standard
// error) carries the lines the scripts print.
TEST(SampleGame, BootsRunsItsFramesAndQuitsWithExitCodeZero) {
    for (const char* rendering : {" -no-rendering", ""}) {
        SCOPED_TRACE(rendering);
        std::string command = std::string("KORVALIN_LOG=1 KORVALIN_SAMPLE_FRAMES=5 ") +
                              "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 " +
                              KORVALIN_PROGRAM + " -data-dir " + KORVALIN_SAMPLE_DATA + rendering +
                              " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string log;
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            log.append(buffer, n);
        int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << log;
        EXPECT_EQ(WEXITSTATUS(status), 0) << log;

        size_t at = 0;
        for (const char* line :
             {"[Lua] init: running 5 frames\n", "[Lua] quit: frame limit after 5 frames\n",
              "[Lua] shutdown: 5 frames in "}) {
            size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n"
                                                << log;
            if (found != std::string::npos)
                at = found;
        }
    }
}

} // namespace

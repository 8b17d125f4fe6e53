#include "steam/crash_handlers.h"
#include "tests/support/project_fixture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using korvalin::test::TempDirectory;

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

// A running program whose log (standard error) the test reads line by line.
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& arguments) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_ends[1], STDERR_FILENO);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            setenv("KORVALIN_LOG", "1", 1);
            std::vector<char*> argv = {const_cast<char*>(KORVALIN_PROGRAM)};
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(KORVALIN_PROGRAM, argv.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        log_ = pipe_ends[0];
    }
    ~RunningProgram() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (log_ >= 0)
            close(log_);
    }

    // Reads the log until a line holds text; false at its end or after 20 s without it.
    bool wait_for_log(const std::string& text) {
        std::string line;
        for (;;) {
            pollfd readable = {log_, POLLIN, 0};
            if (poll(&readable, 1, 20000) <= 0)
                return false;
            char c;
            if (read(log_, &c, 1) != 1)
                return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            all_ += line + "\n";
            if (line.find(text) != std::string::npos)
                return true;
            line.clear();
        }
    }

    // Sends the signal and returns the exit code (-1 when the program did not exit by itself).
    int stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& log() const { return all_; }

private:
    pid_t pid_ = -1;
    int log_ = -1;
    bool reaped_ = false;
    std::string all_;
};

TEST(Entry, VersionPrintsTheBuildAndExits) {
    for (const char* arguments : {"-version", "-version -hold", "-hold -version"}) {
        ProcessResult result = run_program(arguments);
        EXPECT_EQ(result.out, "Version: 20148\n") << arguments;
        EXPECT_EQ(result.exit_code, 0) << arguments;
    }
}

TEST(Entry, ProgramBootsItsDataAndEndsWithExitCodeZeroWhenAskedToQuit) {
    for (korvalin::test::DataForm form :
         {korvalin::test::DataForm::unpacked, korvalin::test::DataForm::bundles}) {
        for (bool rendering : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rendering " << rendering);
            TempDirectory directory;
            std::vector<std::string> arguments = korvalin::test::write_project(
                korvalin::test::bootable_project(), form, directory.path());
            if (!rendering)
                arguments.push_back("-no-rendering");
            RunningProgram program(arguments);
            ASSERT_TRUE(program.wait_for_log("[Application] Started")) << program.log();
            // What Ctrl-C or a closing terminal sends: the frame loop ends and shutdown runs.
            EXPECT_EQ(program.stop(SIGTERM), 0) << program.log();
        }
    }
}

TEST(Entry, DataDirectoryWithoutSettingsEndsTheProgramWithExitCodeOne) {
    TempDirectory directory;
    ProcessResult result = run_program("-no-rendering -data-dir " + directory.path());
    EXPECT_EQ(result.exit_code, 1);
}

void exit_seven(int) {
    _exit(7);
}

TEST(CrashHandlers, AFaultLeavesANoteAndEndsAsItsSignalWould) {
    for (int signal : {SIGSEGV, SIGABRT, SIGFPE}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                korvalin::set_crash_dump_build_number(20148);
                korvalin::install_crash_handlers();
                raise(signal);
            },
            testing::KilledBySignal(signal), "korvalin crashed: SIG[A-Z]+ \\(build 20148\\)");
    }
    // Removing them puts back what was there before.
    EXPECT_EXIT(
        {
            std::signal(SIGFPE, exit_seven);
            korvalin::install_crash_handlers();
            korvalin::remove_crash_handlers();
            raise(SIGFPE);
        },
        testing::ExitedWithCode(7), "");
}

} // namespace

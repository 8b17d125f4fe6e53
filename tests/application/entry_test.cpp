#include "application/crash_dump_folder.h"
#include "steam/crash_handlers.h"
#include "tests/support/crash_report_folder.h"
#include "tests/support/lua_fixtures.h"
#include "tests/support/project_fixture.h"
#include "tests/support/silent_server.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/lua_chunk.h"
#include "tools/data_writer/movie_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
// the test instead of hanging it. The limit only catches hangs: a sanitizer build on a busy
// two-core machine can take many seconds to start and end, so it stays just under the test's own
// timeout. out is standard output, with standard error after it when asked for. environment is
// put in front of the command ("env ..." or "NAME=value ").
ProcessResult run_program(const std::string& arguments, bool with_errors = false,
                          const std::string& environment = "") {
    std::string command = environment + "timeout 90 " + KORVALIN_PROGRAM + " " + arguments +
                          (with_errors ? " 2>&1" : " 2>/dev/null");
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

    // Reads the log until a line holds text; false at its end or after 60 s without a byte
    // (with rendering, start-up makes a Vulkan device on the software rasteriser before its next
    // line, which takes long on a loaded machine).
    bool wait_for_log(const std::string& text) {
        std::string line;
        for (;;) {
            pollfd readable = {log_, POLLIN, 0};
            if (poll(&readable, 1, 60000) <= 0)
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

    // Sends the signal every 100 ms until the program ends, for at most 10 s; the wait status.
    int signal_until_ended(int signal) {
        int status = 0;
        for (int tries = 0; tries < 100; ++tries) {
            kill(pid_, signal);
            for (int i = 0; i < 10; ++i) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    reaped_ = true;
                    return status;
                }
                usleep(10000);
            }
        }
        return -1;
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

// A project whose boot script is the given source.
korvalin::test::Project project_booting(const std::string& source) {
    korvalin::test::Project project = korvalin::test::bootable_project();
    project.packages[1].resources[0].variants[0].data =
        korvalin::data_writer::lua_resource(korvalin::test::compile_lua(source, "boot"));
    return project;
}

// A script that never returns keeps the frame loop from seeing a quit request: a second request
// ends the program as its signal would.
TEST(Entry, RepeatedQuitSignalsEndAProgramStuckInAScript) {
    TempDirectory directory;
    std::vector<std::string> arguments = korvalin::test::write_project(
        project_booting("function init() print('stuck') while true do end end"),
        korvalin::test::DataForm::unpacked, directory.path());
    arguments.push_back("-no-rendering");
    RunningProgram program(arguments);
    ASSERT_TRUE(program.wait_for_log("stuck")) << program.log();
    auto start = std::chrono::steady_clock::now();
    int status = program.signal_until_ended(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The error report formats every local, and a __tostring that never returns has a bounded share
// of it: the error is reported and the program ends as any script error ends it.
TEST(Entry, AScriptErrorIsReportedThoughALocalNeverPrints) {
    TempDirectory directory;
    std::vector<std::string> arguments = korvalin::test::write_project(
        project_booting("function init()\n"
                        "    local value = setmetatable({}, {__tostring = function() "
                        "while true do end end})\n"
                        "    error('with a value that never prints')\n"
                        "end"),
        korvalin::test::DataForm::unpacked, directory.path());
    ProcessResult result = run_program("-no-rendering " + arguments[0] + " " + arguments[1], true);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("with a value that never prints"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("(no text: its __tostring ran past"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("runtime error"), std::string::npos) << result.out;
}

// A script error in update while a movie plays (its decoder's threads running) and, with
// rendering, the render thread draws, ends the program as an error in init does: the error on
// standard error and exit code 1, with no abort, no crash note and no sanitizer report.
TEST(Entry, AScriptErrorInUpdateWhileAMoviePlaysEndsWithExitCodeOne) {
    namespace writer = korvalin::data_writer;
    writer::Movie movie;
    movie.width = 8;
    movie.height = 8;
    for (int i = 0; i < 6; ++i)
        movie.frames.push_back({std::string(64, char(40 * i)), std::string(16, '\x80'),
                                std::string(16, '\x80')});
    std::string bytes = writer::movie_file(movie);
    korvalin::test::Project project = project_booting(
        "function init()\n"
        "    world = Application.new_world()\n"
        "    player = World.create_video_player(world, 'movies/intro', true)\n"
        "    frames = 0\n"
        "end\n"
        "function update(dt)\n"
        "    World.update(world, dt)\n"
        "    frames = frames + 1\n"
        "    if frames == 5 then error('update failed at frame ' .. frames) end\n"
        "end\n"
        "function render() end function shutdown() end");
    project.packages[1].resources.push_back({"bik", "movies/intro", {{{}, bytes.substr(0, 48), bytes}}});
    for (const char* rendering : {"-no-rendering ", ""}) {
        SCOPED_TRACE(rendering);
        TempDirectory directory;
        std::vector<std::string> arguments = korvalin::test::write_project(
            project, korvalin::test::DataForm::unpacked, directory.path());
        ProcessResult result =
            run_program(rendering + arguments[0] + " " + arguments[1], true);
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_NE(result.out.find("update failed at frame 5"), std::string::npos) << result.out;
        for (const char* absent : {"terminate called", "korvalin crashed", "Sanitizer"})
            EXPECT_EQ(result.out.find(absent), std::string::npos) << absent << "\n" << result.out;
    }
}

// Without a display and without SDL's dummy driver named, no window can be opened: the program
// says so and runs headless as the dummy driver makes it, with rendering on, instead of drawing
// into a window of no size as if all were well.
TEST(Entry, WithoutADisplayTheProgramSaysSoAndRunsHeadless) {
    TempDirectory directory;
    std::vector<std::string> arguments = korvalin::test::write_project(
        project_booting("frames = 0\n"
                        "function init() end\n"
                        "function update(dt) frames = frames + 1\n"
                        "    if frames == 3 then Application.quit() end end\n"
                        "function render() end function shutdown() print('ended') end"),
        korvalin::test::DataForm::unpacked, directory.path());
    ProcessResult result =
        run_program(arguments[0] + " " + arguments[1], true,
                    "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER KORVALIN_LOG=1 ");
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("No window can be opened ("), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("): running headless, as with SDL_VIDEODRIVER=dummy.\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("ended"), std::string::npos) << result.out;
}

// A game whose HTTP requests all hang still quits at the first request: sending never waits, and
// shutdown does not wait for the transfers.
TEST(Entry, OneQuitSignalEndsAProgramWhoseTransfersHang) {
    korvalin::test::SilentServer server;
    std::string url = server.url();
    TempDirectory directory;
    std::vector<std::string> arguments = korvalin::test::write_project(
        project_booting("function init()\n"
                        "    local sent = 0\n"
                        "    for i = 1, 40 do\n"
                        "        local request = Http.create_request('GET', '" +
                        url +
                        "', function() end)\n"
                        "        if pcall(request.send, request) then sent = sent + 1 end\n"
                        "    end\n"
                        "    print('sent ' .. sent)\n"
                        "end\n"
                        "function update() Http.update() end function render() end\n"
                        "function shutdown() end"),
        korvalin::test::DataForm::unpacked, directory.path());
    arguments.push_back("-no-rendering");
    RunningProgram program(arguments);
    ASSERT_TRUE(program.wait_for_log("sent 32")) << program.log();
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.log();
}

// Without KORVALIN_LOG a user sees standard error only: the cause stands above the fatal line.
TEST(Entry, AFatalEndShowsItsCause) {
    TempDirectory directory;
    korvalin::test::Project project = korvalin::test::bootable_project();
    project.settings.replace(project.settings.find("\"boot\""), 6, "\"absent\"");
    std::vector<std::string> arguments = korvalin::test::write_project(
        project, korvalin::test::DataForm::unpacked, directory.path());
    ProcessResult result = run_program("-no-rendering " + arguments[0] + " " + arguments[1], true);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("Resource not found: absent.lua\nThe application must exit "
                              "immediately."),
              std::string::npos)
        << result.out;
}

// A patch that exists but cannot be read ends start-up, as a damaged base bundle does: the game
// must not run its unpatched scripts as if nothing were wrong.
TEST(Entry, ADamagedPatchEndsStartUpNamingTheFile) {
    namespace writer = korvalin::data_writer;
    writer::Content patch{{}, {korvalin::test::project_resource("lua", "other", "x")}};
    std::string whole = writer::bundle_file(writer::bundle_contents(patch));
    std::string absurd_count = writer::bundle_contents(patch);
    absurd_count[0] = absurd_count[1] = absurd_count[2] = '\xff';
    const struct {
        const char* name;
        std::string file;
    } damaged[] = {
        {"truncated", whole.substr(0, 20)},
        {"empty", ""},
        {"absurd entry count", writer::bundle_file(absurd_count)},
    };
    for (const auto& patch_file : damaged) {
        SCOPED_TRACE(patch_file.name);
        TempDirectory directory;
        std::vector<std::string> arguments = korvalin::test::write_project(
            project_booting("function init() Application.quit() end\n"
                            "function update() end function render() end\n"
                            "function shutdown() end"),
            korvalin::test::DataForm::bundles, directory.path());
        std::string name = writer::bundle_file_name("boot") + ".patch_0";
        korvalin::test::write_whole_file(directory.path() + "/" + name, patch_file.file);
        ProcessResult result =
            run_program("-no-rendering " + arguments[0] + " " + arguments[1], true);
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_NE(result.out.find(name), std::string::npos) << result.out;
    }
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

// With no folder named for them, a crash still leaves its dump: in the per-user data folder.
TEST(CrashHandlers, ACrashLeavesADumpInTheUserDataFolderByDefault) {
    // The death test's child runs this body again: the folder must be the same for both.
    korvalin::test::CrashReportFolder user_data;
    std::string dumps = user_data.path() + "/korvalin/crash_dumps";
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", user_data.path().c_str(), 1);
            unsetenv("KORVALIN_STEAM_DUMPS");
            korvalin::install_crash_handlers();
            if (korvalin::choose_crash_dump_folder() != dumps)
                _exit(3);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV),
        "korvalin crashed: SIGSEGV.*\n.*crash dump written to " + dumps + "/korvalin_[0-9]+\\.dmp");
    int written = 0;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(dumps, missing))
        written += entry.path().filename().string().starts_with("korvalin_") &&
                   entry.path().extension() == ".dmp";
    EXPECT_EQ(written, 1) << dumps;
}

} // namespace

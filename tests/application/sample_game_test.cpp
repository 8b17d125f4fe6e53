#include "tests/application/sample_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/golden_image.h"
#include "tests/support/hub_program.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// The program on the sample game's data as scripts/run starts it without a display, for five
// frames, with more of the environment in front and options after; the log (standard error)
// carries the lines the scripts print. The exit status is checked to be 0. The sample's save goes
// to a user data folder of the run's own, or to the one given.
std::string run_sample(const std::string& environment, const std::string& options,
                       const std::string& user_data = "", int frames = 5) {
    korvalin::test::TempDirectory data_home;
    std::string command =
        environment + " XDG_DATA_HOME=" + (user_data.empty() ? data_home.path() : user_data) +
        " KORVALIN_LOG=1 KORVALIN_SAMPLE_FRAMES=" + std::to_string(frames) +
        " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 " + KORVALIN_PROGRAM +
        " -data-dir " + KORVALIN_SAMPLE_DATA + options + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    return pipe ? korvalin::test::finish_sample(pipe) : "";
}

// Also with rendering on over SDL's dummy video driver, which runs the "renderer" thread.
TEST(SampleGame, BootsRunsItsFramesAndQuitsWithExitCodeZero) {
    for (const char* rendering : {" -no-rendering", ""}) {
        SCOPED_TRACE(rendering);
        std::string log = run_sample("", rendering);

        korvalin::test::expect_in_order(
            log,
            {"[Lua] script tables: ", "Vector3", "[Lua] input: keyboard \"", " pads, active: ",
             "[Lua] network: ", "[Lua] display: ", " adapter(s)\n", "[Lua] steam: not running\n",
             "[Lua] world: 3 units after spawning 4 and destroying 1\n",
             "[Lua] level: levels/yard placed with 8 units, 1 level(s) in the world\n",
             "[Lua] level: units 0 at (-2.0, 0.0, 0.5), 1 at (2.0, 0.0, 0.5), 2 at (0.0, 2.0, "
             "0.0), 3 at (0.0, 0.0, -0.0); title \"The yard\"\n",
             "[Lua] lighting: the yard's baked light mapped onto its shed\n",
             "[Lua] level: loaded, its flow spawned 1 unit(s)\n",
             "[Lua] light: the left box's omni lamp, intensity ",
             "[Lua] sound: heard from the left box's camera, ambience bus at -6 dB\n",
             "[Lua] effects: sparks ", " over the yard\n",
             "[Lua] wind: entry 0 blows (2.00, 0.00, 0.40) at the sparks\n",
             // Units of the yard's kinds go by their kind's name.
             "[Lua] world: 12 units: box, box, linked part, box, shed, ",
             "[Lua] crates: 3 dropped onto the floor from heights 2, 3.5, 5\n",
             // Rays meet primitive shapes exactly; spawned boxes carry the skin.
             "[Lua] rays: crates below at 7.500, 6.000, 4.500\n",
             "[Lua] rays: spawned boxes below at 6.475, 5.475, 4.475\n",
             "[Lua] arm: waving, state 0\n",
             // The movie plays on a world gui's screen as well as in the overlay.
             "[Lua] video: shown on the shed's wall\n",
             "[Lua] camera: perspective of 0.90 rad, near 0.1, far 200, the yard's centre at (",
             "[Lua] shading: the world's environment blends day into dusk over 8 s\n",
             "[Lua] overlay: 3 wrapped lines, a turning bitmap, the movie in a video quad\n",
             "[Lua] grid: FULL route of 11 cells around the wall: (0,0) (1,1) (2,2) (3,3) "
             "(3,4) (4,4) (5,4) (6,3) (6,2) (7,1) (7,0)\n",
             "[Lua] crowd: 3 agents shown as characters through 15 templates, 2 walkers kept "
             "0.9 apart\n",
             "[Lua] init: running 5 frames\n", "[Lua] story: the yard's sway passed its mark\n",
             "[Lua] world: 5 updates, ",
             "[Lua] debug lines: 159 units outlined with their axes, a crosshair on top\n",
             "[Lua] quit: frame limit after 5 frames\n",
             "[Lua] story: the yard's linked part rose ", "[Lua] shutdown: 5 frames in "});
        // The mod and the downloadable pack are found by scans on their own threads, so their
        // lines come whenever the scans end, before the game quits. The raycast's and the rocks'
        // lines come with world updates, also before the quit.
        for (const char* line :
             {"[Lua] mods: 1 found: \"A greeting from the sample's mod, with the game's box.\"\n",
              "[Lua] mods: package \"greeting\" loaded (1 of 1 bytes): hello sample, from the "
              "greeting mod\n",
              "[Lua] dlc: 1 pack(s): Sample Extras (package extras)\n",
              "[Lua] dlc: Sample Extras loaded: true\n",
              "[Lua] rays: the first asynchronous hit at height ",
              "[Lua] arm: the elbow turned ",
              // Every rock of the field within the spawn distance of the camera, at once.
              "[Lua] rocks: 113 out around the camera after 3 frames\n"}) {
            size_t found = log.find(line);
            EXPECT_TRUE(found != std::string::npos && found < log.find("[Lua] quit: "))
                << "missing, or after the quit: " << line << "\n"
                << log;
        }
        // The boot registered the engine's tables, the save system's among them.
        EXPECT_NE(log.find(", SaveSystem, "), std::string::npos) << log;
        // Start-up made the sample's physics properties the global set without complaint.
        EXPECT_EQ(log.find("physics properties"), std::string::npos) << log;
        EXPECT_EQ(log.find("Resource damaged"), std::string::npos) << log;
    }
}

uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// With a hub program named, the sample plays its user: the boot script prints the id, the
// persona name and the language, keeps its first run's counter in the user's cloud files and
// reads it back as the user's score on the sample's leaderboard, with its detail.
TEST(SampleGame, WithAHubProgramNamedItPrintsTheUsersIdNameAndLanguage) {
    korvalin::test::HubProgram hub(KORVALIN_STEAM_HUB_PROGRAM,
                                   {"110000100000001:Ada:french:FR", "110000100000002:Bo"});
    ASSERT_NE(hub.port(), 0u);
    std::string log = run_sample(
        "KORVALIN_STEAM_HUB=" + hub.address() + " KORVALIN_STEAM_USER=Ada", " -no-rendering");
    EXPECT_NE(log.find("[Lua] steam: user 110000100000001 \"Ada\", language fr (french)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Lua] cloud: run 1 kept in the user's cloud files\n"), std::string::npos)
        << log;
    // The detail is the rate the run drew its frames at, known once it is over: whole frames a
    // second, whatever the machine managed.
    size_t board = log.find("[Lua] leaderboard: Ada is #1 of 1 on sample_runs with 1 run(s), drawing ");
    ASSERT_NE(board, std::string::npos) << log;
    EXPECT_GT(board, log.find("[Lua] quit: ")) << log;
    unsigned drawn = 0;
    EXPECT_EQ(std::sscanf(log.c_str() + board,
                          "[Lua] leaderboard: Ada is #1 of 1 on sample_runs with 1 run(s), drawing "
                          "%u frames a second\n",
                          &drawn),
              1)
        << log;
    EXPECT_LE(drawn, 60u) << "the frame rate is held at 60 at most";
}

// The sample names a sound project and starts its sounds with what happens, heard from a fixed
// camera: the movie's audio from the first frame, a chime as each crate lands, the hum (Ogg
// Vorbis) at 1 s and the breeze (noise, through the world's sound scape) from 2 s. Headless with
// the variable set, its output is a WAV file, stereo 16-bit at the first rate the output tries.
// The file keeps no clock: each frame adds 1/60 s (the sample's frame rate cap), so 150 frames
// hold 2.5 s in whole 10 ms quanta, the same samples however loaded the machine is. The first
// second is compared with a recording (another build's float rounding may move a sample by a step
// or two); over the whole file no sample reaches full scale, nothing sounds before the first
// crate lands, and each landing the log reports is heard.
TEST(SampleGame, HeadlessItsSoundGoesToTheWaveFileTheVariableNames) {
    korvalin::test::TempDirectory directory;
    std::string path = directory / "sample.wav";
    const int frames = 150;
    std::string log = run_sample("KORVALIN_SOUND_WAV=" + path, " -no-rendering", "", frames);
    std::string wav = korvalin::test::read_whole_file(path);
    ASSERT_GE(wav.size(), 44u) << log;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 32), 0x100004u) << "4-byte frames of 16 bits";
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44) << "the header completed at exit";
    ASSERT_EQ(wav.size() - 44, 250u * 441 * 4) << log;
    std::vector<int16_t> heard((wav.size() - 44) / 2);
    std::memcpy(heard.data(), wav.data() + 44, heard.size() * 2);

    std::string reference =
        korvalin::test::read_whole_file(KORVALIN_GOLDEN_DIR "/sample_sounds.wav");
    ASSERT_EQ(reference.size() - 44, 100u * 441 * 4);
    std::vector<int16_t> expected((reference.size() - 44) / 2);
    std::memcpy(expected.data(), reference.data() + 44, expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(heard[i], expected[i], 2) << "sample " << i / 2 << ", channel " << i % 2;

    // Within a step of full scale is clipped: the mix left no headroom there.
    auto clipped = std::count_if(heard.begin(), heard.end(), [](int16_t sample) {
        return sample <= -32767 || sample >= 32766;
    });
    EXPECT_EQ(clipped, 0);
    // Root mean square of both channels over [from, to) seconds.
    auto loudness = [&heard](double from, double to) {
        size_t first = size_t(from * 44100) * 2,
               last = std::min(size_t(to * 44100) * 2, heard.size());
        double sum = 0;
        for (size_t i = first; i < last; ++i)
            sum += double(heard[i]) * heard[i];
        return std::sqrt(sum / double(last - first));
    };
    std::vector<double> landings;
    for (size_t at = log.find("[Lua] crates: crate "); at != std::string::npos;
         at = log.find("[Lua] crates: crate ", at + 1)) {
        size_t time = log.find(" landed at ", at);
        ASSERT_NE(time, std::string::npos) << log;
        landings.push_back(std::stod(log.substr(time + 11)));
        EXPECT_EQ(log.substr(log.find(", chime ", time), 16), ", chime started\n") << log;
    }
    ASSERT_EQ(landings.size(), 3u) << log;
    // The movie's audio is short; then silence until the first crate lands.
    EXPECT_LT(loudness(0.3, landings[0] - 0.02), 10.0);
    // The movie plays by the world's time, not the machine's: every run ends on the same frame of
    // it, however slowly its frames were made.
    EXPECT_NE(log.find("[Lua] video: at frame 6 after 2 loop(s)\n"), std::string::npos) << log;
    for (double landing : landings)
        EXPECT_GT(loudness(landing - 1.0 / 60, landing + 0.1), 1000.0) << "at " << landing << " s";
}

// Headless with rendering on, every presented frame goes as a PNG file into the folder the
// variable names. The player's settings make the frames small; the last one shows the game world
// through its camera after five fixed steps (it stops once the sample quits): the crates falling
// onto their floor, the car on its road, the walker at the ramp's foot, the yard's boxes and
// the first sparks. The wind's answers reach the sparks a render step sooner or later as the
// render thread runs, which moves a spark by a pixel at most: within the golden's tolerance.
// The same camera, switched to an orthographic view by the sample's variable, draws the same
// world without perspective. The world is lit by its shading environment, still at the day its
// cycle starts from after five frames, and by its boxes' lamps; held fully at the day by the
// sample's variable it looks the same, held fully at dusk it takes that context's sun and sky.
// The render configuration's post-process darkens the corners by the environment's strength.
//
// The four runs go side by side. Each costs about 11 s of processor time under the sanitizer,
// little of it in pixels: 7 s to start (the software device compiles its pipelines), then about
// 1 s a frame in the device's command processing and the sanitizer's allocator. One after another
// they took four times a loaded machine's share of a core, past the test's time limit.
TEST(SampleGame, HeadlessItsFramesGoToTheFolderTheVariableNames) {
    const struct {
        const char* environment;
        const char* golden;
        const char* printed;
    } views[] = {
        {"", "sample_world", "[Lua] camera: perspective of 0.90 rad, near 0.1, far 200"},
        {"KORVALIN_SAMPLE_VIEW=orthographic ", "sample_world_orthographic",
         "[Lua] camera: orthographic, near 0.1, far 200"},
        {"KORVALIN_SAMPLE_SHADING=default ", "sample_world",
         "[Lua] shading: the world's environment blends day into dusk over 8 s, held at 0 dusk"},
        {"KORVALIN_SAMPLE_SHADING=dusk ", "sample_world_dusk",
         "[Lua] shading: the world's environment blends day into dusk over 8 s, held at 1 dusk"},
    };
    struct Run {
        korvalin::test::TempDirectory frames, user_data;
        std::future<std::string> log;
    };
    Run runs[std::size(views)];
    for (size_t i = 0; i < std::size(views); ++i) {
        Run& run = runs[i];
        std::filesystem::create_directories(run.user_data / "korvalin_sample");
        std::ofstream(run.user_data / "korvalin_sample/user_settings.config")
            << "screen_resolution = [320 180]\n";
        run.log = std::async(std::launch::async, [&view = views[i], &run] {
            SCOPED_TRACE(view.golden);
            return run_sample(std::string(view.environment) + "KORVALIN_FRAME_DIR=" +
                                  run.frames.path(),
                              "", run.user_data.path());
        });
    }
    for (size_t i = 0; i < std::size(views); ++i) {
        const auto& view = views[i];
        Run& run = runs[i];
        SCOPED_TRACE(view.golden);
        std::string log = run.log.get();
        EXPECT_NE(log.find(view.printed), std::string::npos) << log;
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator(run.frames.path()))
            written.push_back(entry.path().string());
        ASSERT_GE(written.size(), 5u) << log;
        std::sort(written.begin(), written.end());
        korvalin::test::RgbaImage last = korvalin::test::read_png(written.back());
        EXPECT_EQ(last.width, 320u);
        EXPECT_EQ(last.height, 180u);
        EXPECT_TRUE(korvalin::test::matches_golden(last, view.golden)) << log;
    }
}

// The walking character seen from close behind, at two fixed frames of the fixed step: walking
// with its right arm rising into the wave it was sent at start (frame 12), and mid-wave with the
// forearm bent up at the elbow (frame 40). Its skin follows its bones through the skinned mesh
// shader; nothing in its machine draws random numbers.
TEST(SampleGame, TheSkinnedCharacterWalksAndWaves) {
    korvalin::test::TempDirectory frames, user_data;
    std::filesystem::create_directories(user_data / "korvalin_sample");
    std::ofstream(user_data / "korvalin_sample/user_settings.config")
        << "screen_resolution = [320 180]\n";
    std::string log = run_sample("KORVALIN_SAMPLE_VIEW=character KORVALIN_FRAME_DIR=" +
                                     frames.path() + " ",
                                 "", user_data.path(), 40);
    EXPECT_NE(log.find("[Lua] character: walking a circle of radius 1.5"), std::string::npos)
        << log;
    const struct {
        const char* file;
        const char* golden;
    } shots[] = {{"frame_0_000012.png", "sample_character_walking"},
                 {"frame_0_000040.png", "sample_character_waving"}};
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.golden);
        std::string path = frames / shot.file;
        ASSERT_TRUE(std::filesystem::exists(path)) << log;
        EXPECT_TRUE(korvalin::test::matches_golden(korvalin::test::read_png(path), shot.golden))
            << log;
    }
}

} // namespace

// Short boot scripts over the sample game's data, each run as the program: worlds made, used and
// released in ways the sample itself never does, with the sample's settings (decal types), its
// render configuration (the terrain decoration's generator) and its units. A run passes when it
// ends with exit code 0 and the script's last line: under the sanitizer a read of freed memory
// ends it at once with another code.
#include "tests/application/sample_processes.h"
#include "tests/support/lua_fixtures.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/lua_chunk.h"
#include "tools/data_writer/mod_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

namespace writer = data_writer;

// The boot scripts, each named by the settings file that boots it ("-ini NAME"). Every script
// quits after three frames and prints "probe: done" from its shutdown.
struct Probe {
    const char* name;
    const char* source;
};

const Probe probes[] = {
    // A world made and released at once, never updated or rendered: its twins (the decal system
    // among them, for the settings name decal types) are created and destroyed in one stream.
    {"released_at_once", R"(
        local frames = 0
        function init()
            Application.release_world(Application.new_world())
        end
        function update(dt)
            frames = frames + 1
            if frames == 3 then Application.quit() end
        end
        function render() end
        function shutdown() print("probe: done") end
    )"},
    // A world with a terrain and a decoration observer that is updated every frame and never
    // rendered: its decoration samples in every update the render thread applies when the world
    // is released at the end.
    {"updated_never_rendered", R"(
        local frames = 0
        local world
        function init()
            world = Application.new_world()
            World.spawn_unit(world, "units/terrain", Vector3(0, 0, 0))
            TerrainDecoration.create_observer(world, Vector3(0, 0, 1))
        end
        function update(dt)
            World.update(world, dt)
            frames = frames + 1
            if frames == 3 then Application.quit() end
        end
        function render() end
        function shutdown() print("probe: done") end
    )"},
    // A crate of a package loaded late, unloaded and released while the crate lives: the
    // unload waits for the crate, and the game quits with the world alive.
    {"package_waits_for_units", R"(
        local frames = 0
        local world
        function init()
            world = Application.new_world()
            local package = Application.resource_package("probe/late")
            ResourcePackage.load(package)
            ResourcePackage.flush(package)
            World.spawn_unit(world, "units/crate", Vector3(0, 0, 1))
            ResourcePackage.unload(package)
            Application.release_resource_package(package)
        end
        function update(dt)
            World.update(world, dt)
            frames = frames + 1
            if frames == 3 then Application.quit() end
        end
        function render() end
        function shutdown() print("probe: done") end
    )"},
};

writer::Resource* find_resource(writer::Package& package, const std::string& type,
                                const std::string& name) {
    for (writer::Resource& resource : package.base.resources) {
        if (resource.type == type && resource.name == name)
            return &resource;
    }
    return nullptr;
}

// The sample's data as its build writes it, with the probes' scripts in the boot package, a
// settings file for each, and the crate moved into a package of its own ("probe/late").
class SampleTeardown : public testing::Test {
protected:
    static void SetUpTestSuite() {
        data = new TempDirectory;
        std::vector<writer::Package> packages;
        for (const char* description :
             {"boot.package", "render_config.package", "extras.package", "mods/greeting.mod"})
            packages.push_back(
                writer::read_description(KORVALIN_SAMPLE_SOURCE "/" + std::string(description)));
        writer::Package& boot = packages[0];
        writer::Resource* crate = find_resource(boot, "unit", "units/crate");
        ASSERT_NE(crate, nullptr);
        writer::Package late{"probe/late", {{}, {*crate}}, {}};
        boot.base.resources.erase(boot.base.resources.begin() + (crate - &boot.base.resources[0]));
        std::string settings = read_whole_file(KORVALIN_SAMPLE_SOURCE "/settings.ini");
        for (const Probe& probe : probes) {
            std::string name = std::string("probe/") + probe.name;
            boot.base.resources.push_back(
                {"lua", name, {{{}, writer::lua_resource(compile_lua(probe.source, name)), ""}}});
            std::string ini = settings;
            ini.replace(ini.find("\"scripts/boot\""), 14, "\"" + name + "\"");
            write_whole_file(*data / (std::string(probe.name) + ".ini"), ini);
        }
        packages.push_back(late);
        writer::write_unpacked(data->path(), writer::unpacked_project(packages));
        writer::write_mods_and_dlc(data->path(), packages);
    }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }

    // The run's log (standard error and output); the run must end with exit code 0.
    static std::string run(const char* probe, const char* options) {
        TempDirectory data_home;
        std::string command = "XDG_DATA_HOME=" + data_home.path() +
                              " KORVALIN_LOG=1 SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "
                              "timeout 120 " KORVALIN_PROGRAM " -data-dir " +
                              data->path() + " -ini " + probe + options + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        return pipe ? finish_sample(pipe) : "";
    }

    static TempDirectory* data;
};

TempDirectory* SampleTeardown::data = nullptr;

// What a world's render twins read lives until the render thread has passed the world's release,
// whether the world was ever rendered or not: the decal system's rings when its world goes
// before its first update, the decoration's sample targets when the sampling of several frames
// and the world's release reach the render thread together.
TEST_F(SampleTeardown, TwinsOfAWorldNeverRenderedLiveUntilTheRenderThreadPassedItsRelease) {
    for (const char* probe : {"released_at_once", "updated_never_rendered"}) {
        SCOPED_TRACE(probe);
        std::string log = run(probe, "");
        EXPECT_NE(log.find("[Lua] probe: done\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    }
}

// The package's unload waits for the crate; quitting with the world alive ends the world before
// the package the scripts made goes, and the unload completes with it.
TEST_F(SampleTeardown, APackageWaitingForUnitsOutlivesTheWorldTheGameQuitsWith) {
    std::string log = run("package_waits_for_units", " -no-rendering");
    expect_in_order(
        log, {"is used by live units: it is unloaded once they are gone", "[Lua] probe: done\n"});
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

} // namespace
} // namespace korvalin::test

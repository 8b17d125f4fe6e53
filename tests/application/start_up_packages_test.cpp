// The packages that must be resident before the scripts run, from bundles and from the unpacked
// data directory, and the fallbacks the settings' error levels name.
#include "application/application.h"
#include "renderer/core/render_globals.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "tests/application/application_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tools/data_writer/unit_writer.h"
#include "world/unit_resource.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

// Boots the application from small in-memory projects and checks which packages and resources are
// resident once the start returns. Each test starts from bootable_project(), edits its settings
// text or package list, and then builds a harness that holds the data as bundles or as an unpacked
// directory. The outcome is read through the services, the resource manager or the render globals.
// Starts that must fail run inside EXPECT_EXIT, because they end the process with code 1.
Project with_fallback_package() {
    Project project = bootable_project();
    project.settings += "error_levels = { fallback_resource_package = \"fallback\" }\n";
    project.packages.push_back({"fallback", {project_resource("texture", "checker")}});
    return project;
}

// The parameter is the form of the data. Each TEST_P body hands it to its harness, so both forms
// must give the same result.
class StartUpPackages : public testing::TestWithParam<DataForm> {};

INSTANTIATE_TEST_SUITE_P(Forms, StartUpPackages,
                         testing::Values(DataForm::bundles, DataForm::unpacked),
                         [](const testing::TestParamInfo<DataForm>& info) {
                             // This text becomes part of the test's name, where googletest takes
                             // just letters, digits and underscores.
                             return info.param == DataForm::bundles ? "Bundles" : "Unpacked";
                         });

TEST_P(StartUpPackages, RenderConfigurationFallbackAndBootPackagesAreOnlineInThatOrder) {
    ApplicationHarness harness(with_fallback_package(), GetParam());
    Application& app = harness.start();
    // The two services exclude each other: bundles give a bundle file system and no data source,
    // and unpacked data gives the reverse.
    EXPECT_EQ(app.services().bundle_file_system != nullptr, GetParam() == DataForm::bundles);
    EXPECT_EQ(app.services().data_source != nullptr, GetParam() == DataForm::unpacked);

    // Copied into a vector so that one comparison covers the number of packages, their identity
    // and their order.
    std::vector<ResourcePackage*> held(app.services().packages->begin(),
                                       app.services().packages->end());
    std::vector<ResourcePackage*> expected = {app.services().render_config_package,
                                              app.services().fallback_package,
                                              app.services().boot_package};
    EXPECT_EQ(held, expected);
    EXPECT_STREQ(app.render_config_name(), "core/render");
    ResourceManager& manager = *app.services().resource_manager;
    EXPECT_TRUE(manager.has(id64("render_config"), id64("core/render")));
    // The checker texture was put in the fallback package by with_fallback_package(), so finding
    // it shows that the package's contents are online and not just its entry in the list.
    EXPECT_TRUE(manager.has(id64("texture"), id64("checker")));
    EXPECT_TRUE(manager.has(id64("lua"), id64("boot")));
    EXPECT_TRUE(manager.has(id64("physics_properties"), id64("global")));

    // Start-up packages go at shutdown and are never left to the scripts.
    harness.stop();
}

// The render configuration's package loads in every case; the settings decide about the other two.
TEST_P(StartUpPackages, WhichPackagesLoadFollowsTheSettings) {
    Project plain = bootable_project();
    Project autoload = with_fallback_package();
    // Assigning drops the line that with_fallback_package() appended, so error_levels is written
    // again. The package stays in the project, and the case shows that autoload keeps it out
    // although it is both named and present.
    autoload.settings = "boot_script = \"boot\"\nrender_config = \"core/render\"\n"
                        "autoload = true\n"
                        "error_levels = { fallback_resource_package = \"fallback\" }\n";
    Project autoload_number = bootable_project();
    // The number 1 does not count as true here, so the boot package still loads.
    autoload_number.settings += "autoload = 1\n";
    const struct {
        const char* name;
        // A reference, so the projects above must outlive the table.
        const Project& project;
        bool fallback;
        bool boot;
    } cases[] = {
        {"no fallback named", plain, false, true},
        {"autoload", autoload, false, false},
        {"autoload not a boolean", autoload_number, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness lives for one pass of the loop, so each application is gone before the next
        // one starts.
        ApplicationHarness harness(c.project, GetParam());
        Application& app = harness.start();
        EXPECT_NE(app.services().render_config_package, nullptr);
        EXPECT_EQ(app.services().fallback_package != nullptr, c.fallback);
        EXPECT_EQ(app.services().boot_package != nullptr, c.boot);
        // The flags add as 0 or 1: the plain project gives 1 + 0 + 1 = 2 packages, autoload gives
        // 1.
        EXPECT_EQ(app.services().packages->size(), 1u + c.fallback + c.boot);
        EXPECT_EQ(app.services().resource_manager->has(id64("lua"), id64("boot")), c.boot);
    }
}

TEST_P(StartUpPackages, RenderConfigurationOfTheSourcePlatformComesFirst) {
    Project project = bootable_project();
    // The top-level name and the one in the linux table differ on purpose. If the platform's table
    // were ignored, the name read back would be "elsewhere".
    project.settings = "boot_script = \"boot\"\nboot_package = \"boot\"\n"
                       "render_config = \"elsewhere\"\n"
                       "linux = { render_config = \"core/render\" }\n";
    ApplicationHarness harness(project, GetParam(), {"-no-rendering", "-source-platform", "linux"});
    Application& app = harness.start();
    EXPECT_STREQ(app.render_config_name(), "core/render");
}

TEST_P(StartUpPackages, PackageTheSettingsNameButTheDataLacksEndsTheProgram) {
    Project project = bootable_project();
    // The name is set but no package called "lost" is added, which is what separates this project
    // from with_fallback_package().
    project.settings += "error_levels = { fallback_resource_package = \"lost\" }\n";
    ApplicationHarness harness(project, GetParam());
    // Sixteen hexadecimal digits and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id64("lost")));
    // EXPECT_EXIT matches this as a regular expression against the error output, so the brackets
    // around the id are escaped.
    std::string message =
        std::string("The package #ID\\[") + hex + "\\] that the settings name is not in the data";
    // The start runs in a child process, so the exit does not end the test program.
    EXPECT_EXIT(harness.start(), testing::ExitedWithCode(1), message);
}

// A unit in the boot package is loaded, brought in and online when the scripts start; a damaged
// one is left out with its reason, as if the data lacked it.
TEST_P(StartUpPackages, UnitsOfTheBootPackageAreReadyAndDamagedOnesMissing) {
    Project project = bootable_project();
    // Two nodes, one mesh with a template, and one actor; the checks below count on these numbers.
    std::string box = data_writer::unit_resource(
        "node root\nnode lid parent=0\nmesh vertices=0.0,0.0,0.0 stride=12 channel=0:2\n"
        "mesh_template box mesh=1\nactor body node=root\nshape kind=1 params=0.5,0.5,0.5\n");
    // Index 1 is the boot package, whose contents have to be online before the scripts start.
    project.packages[1].resources.push_back(project_resource("unit", "units/box", box));
    // The same unit without its last two bytes, so its data ends early while everything before the
    // cut is still valid.
    project.packages[1].resources.push_back(
        project_resource("unit", "units/broken", box.substr(0, box.size() - 2)));
    // The capture has to exist before the start, since the damage is reported while the packages
    // load.
    LogCapture log;
    ApplicationHarness harness(project, GetParam());
    Application& app = harness.start();
    ResourceManager& manager = *app.services().resource_manager;
    void* loaded = manager.get(id64("unit"), id64("units/box"));
    // An ASSERT, because the lines below read through the pointer.
    ASSERT_TRUE(resource_present(loaded));
    auto* unit = static_cast<MeshGeometry*>(loaded);
    EXPECT_EQ(unit->name, id64("units/box"));
    EXPECT_EQ(unit->scene_graph.node_count, 2u);
    // The template's mesh reference has been resolved to the mesh object itself, so the addresses
    // are compared.
    EXPECT_EQ(unit->mesh_templates[0]->geometry, unit->meshes[0]);
    EXPECT_EQ(unit->actor_templates.size(), 1u);
    EXPECT_TRUE(unit->flow_prepared);
    EXPECT_FALSE(resource_present(manager.get(id64("unit"), id64("units/broken"))));
    EXPECT_TRUE(log.contains("Resource damaged: ")) << log.lines().size();
    harness.stop();
}

TEST(StartUpData, UnpackedDirectoryWithoutItsDatabaseEndsTheProgram) {
    ApplicationHarness harness(bootable_project(), DataForm::unpacked);
    // Removed after the constructor has laid out the directory and before the start looks for the
    // file.
    std::filesystem::remove(harness.directory / "exploded_database.db");
    EXPECT_EXIT(harness.start(), testing::ExitedWithCode(1),
                "is not compiled data: it has no exploded_database.db");
}

TEST(StartUpData, ErrorLevelsNameTheFallbacksOfMissingResources) {
    Project project = bootable_project();
    project.settings += "error_levels = {\n"
                        "  missing_material = \"warning\"\n"
                        "  missing_resources = {\n"
                        "    texture = { fallback_resource = \"checker\" }\n"
                        "    shader = { fallback_resource = \"magenta\" }\n"
                        "  }\n"
                        "}\n";
    // The texture fallback has to be resident, because the manager hands out the object and not
    // its name.
    project.packages[1].resources.push_back(project_resource("texture", "checker"));
    ApplicationHarness harness(project);
    Application& app = harness.start();
    ResourceManager& manager = *app.services().resource_manager;
    void* checker = manager.get(id64("texture"), id64("checker"));
    ASSERT_TRUE(resource_present(checker));
    // The same pointer comes back: the fallback is shared and not copied for each missing name.
    EXPECT_EQ(manager.get(id64("texture"), id64("no such texture")), checker);
    // Only the types whose object the settings hold get a fallback.
    EXPECT_EQ(manager.get(id64("material"), id64("no such material")), nullptr);
    // The word "warning" clears the flag.
    EXPECT_EQ(render_error_levels()->flags[ErrorLevels::missing_material_is_error], 0);
    // The shader's fallback is held as a hashed name under the key missing_shader. This test adds
    // no shader called "magenta", so naming one does not require it to be loaded.
    EXPECT_EQ(render_fallback_resources()->get(IdHash32("missing_shader").id),
              IdHash32("magenta").id);
}

TEST(StartUpData, MissingMaterialsStayErrorsUnlessTheSettingsSayWarning) {
    Project project = bootable_project();
    // "warn" is not the word "warning", so the flag keeps its value of 1.
    project.settings += "error_levels = { missing_material = \"warn\" }\n";
    ApplicationHarness harness(project);
    harness.start();
    EXPECT_EQ(render_error_levels()->flags[ErrorLevels::missing_material_is_error], 1);
    // Without a missing_resources table no shader fallback is recorded, and the lookup gives 0.
    EXPECT_EQ(render_fallback_resources()->get(IdHash32("missing_shader").id), 0u);
}

} // namespace
} // namespace korvalin::test

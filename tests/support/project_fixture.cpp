/*
 * Describes a minimal project in memory and writes it to disk in either of two forms. The settings
 * text refers to packages and resources by name, so it has to change together with the package
 * list. The options that write_project returns match the form it wrote.
 */
#include "tests/support/project_fixture.h"

#include "tests/support/lua_fixtures.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/lua_chunk.h"
#include "tools/data_writer/physics_properties_writer.h"

namespace korvalin::test {

namespace writer = data_writer;

// The nested braces make a list of one variant, with data between two empty members.
writer::Resource project_resource(const std::string& type, const std::string& name,
                                  const std::string& data) {
    return {type, name, {{{}, data, ""}}};
}

Project bootable_project() {
    std::string chunk = compile_lua("function init() end\n"
                                    "function update(dt) end\n"
                                    "function render() end\n"
                                    "function shutdown() end\n",
                                    "boot");
    std::string script = writer::lua_resource(chunk);
    Project project;
    // boot_script names the "lua" resource below, boot_package the package that holds it, and
    // render_config the resource in the package "core/render".
    project.settings = "boot_script = \"boot\"\n"
                       "boot_package = \"boot\"\n"
                       "render_config = \"core/render\"\n";
    project.packages = {
        {"core/render", {project_resource("render_config", "core/render")}},
        {"boot",
         {project_resource("lua", "boot", script),
          project_resource("physics_properties", "global", writer::write_physics_properties(""))}},
    };
    return project;
}

std::vector<std::string> write_project(const Project& project, DataForm form,
                                       const std::string& directory) {
    write_whole_file(directory + "/settings.ini", project.settings);
    if (form == DataForm::bundles) {
        // Bundles are written package by package, so a resource held by two packages goes to the
        // writer twice.
        for (const ProjectPackage& package : project.packages)
            writer::write_bundle(directory, {package.name, {{}, package.resources}, {}});
        return {"-bundle-dir", directory};
    }
    // The unpacked form needs the packages gathered first, because resources shared between them
    // can only be merged when they are seen together.
    std::vector<writer::Package> packages;
    for (const ProjectPackage& package : project.packages)
        packages.push_back({package.name, {{}, package.resources}, {}});
    writer::write_unpacked(directory, writer::unpacked_project(packages));
    return {"-data-dir", directory};
}

} // namespace korvalin::test

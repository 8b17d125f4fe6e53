#include "tests/support/project_fixture.h"

#include "tests/support/lua_fixtures.h"
#include "tests/support/temp_directory.h"

#include <algorithm>
#include <cstring>

namespace korvalin::test {

namespace writer = data_writer;

namespace {

template <class T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

} // namespace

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
    // The stored "lua" resource: u32 chunk size, u32 0, the chunk.
    std::string script;
    put(script, uint32_t(chunk.size()));
    put(script, uint32_t(0));
    script += chunk;
    Project project;
    project.settings = "boot_script = \"boot\"\n"
                       "boot_package = \"boot\"\n"
                       "render_config = \"core/render\"\n";
    project.packages = {
        {"core/render", {project_resource("render_config", "core/render")}},
        {"boot",
         {project_resource("lua", "boot", script),
          project_resource("physics_properties", "global")}},
    };
    return project;
}

std::string package_resource(const std::vector<writer::Resource>& resources) {
    std::string bytes;
    put(bytes, uint32_t(resources.size()));
    for (const writer::Resource& resource : resources) {
        put(bytes, writer::id_of(resource.type));
        put(bytes, writer::id_of(resource.name));
        put(bytes, uint32_t(0)); // no load properties
    }
    bytes.push_back(1);
    return bytes;
}

std::vector<std::string> write_project(const Project& project, DataForm form,
                                       const std::string& directory) {
    write_whole_file(directory + "/settings.ini", project.settings);
    if (form == DataForm::bundles) {
        for (const ProjectPackage& package : project.packages)
            writer::write_bundle(directory, {package.name, {{}, package.resources}, {}});
        return {"-bundle-dir", directory};
    }
    writer::Content all;
    for (const ProjectPackage& package : project.packages) {
        for (const writer::Resource& resource : package.resources) {
            auto same = [&](const writer::Resource& other) {
                return other.type == resource.type && other.name == resource.name;
            };
            if (std::none_of(all.resources.begin(), all.resources.end(), same))
                all.resources.push_back(resource);
        }
        all.resources.push_back(
            project_resource("package", package.name, package_resource(package.resources)));
    }
    writer::write_unpacked(directory, all);
    return {"-data-dir", directory};
}

} // namespace korvalin::test

// A small game project on disk for tests that start the application: the settings file and the
// packages it names, written from one description as bundles or as an unpacked data directory.
#pragma once

#include "tools/data_writer/data_writer.h"

#include <string>
#include <vector>

namespace korvalin::test {

enum class DataForm { bundles, unpacked };

struct ProjectPackage {
    std::string name;
    std::vector<data_writer::Resource> resources;
};

struct Project {
    std::string settings; // the text of settings.ini
    std::vector<ProjectPackage> packages;
};

// A resource with one variant of that data.
data_writer::Resource project_resource(const std::string& type, const std::string& name,
                                       const std::string& data = "x");

// A project that boots: settings naming the boot script "boot", the boot package "boot" and the
// render configuration "core/render"; the package "core/render" holds that render_config, and
// "boot" holds the boot script (global init, update, render and shutdown that do nothing) and
// the physics properties "global".
Project bootable_project();

// Writes the project into directory and returns the command-line options that point the
// program at it ("-bundle-dir" or "-data-dir" with the directory). Unpacked, a resource that
// several packages hold is written once.
std::vector<std::string> write_project(const Project& project, DataForm form,
                                       const std::string& directory);

} // namespace korvalin::test

// korvalin-data-writer: compiles description files (tools/data_writer/description.h) into
// packages' bundle files or into one unpacked data directory.
//
//   korvalin-data-writer bundle DESCRIPTION... OUTPUT_DIRECTORY
//   korvalin-data-writer unpacked DESCRIPTION... OUTPUT_DIRECTORY
//
// Each description is one package or one mod. The unpacked directory holds every package's
// resources and the "package" resource of each, through which the engine loads them. Either way
// each mod's bundle goes into the "mods" folder and each DLC descriptor into "dlc".
//
// Exit code 0 on success; 1, with the reason on standard error, otherwise.
#include "foundation/memory/memory_globals.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/mod_writer.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace korvalin::data_writer;
    // Compiled configuration data is written through the engine's allocators.
    struct Memory {
        Memory() { korvalin::memory_startup(); }
        ~Memory() { korvalin::memory_shutdown(); }
    } memory;
    std::string form = argc >= 4 ? argv[1] : "";
    if (form != "bundle" && form != "unpacked") {
        std::fprintf(stderr, "usage: korvalin-data-writer bundle|unpacked DESCRIPTION... "
                             "OUTPUT_DIRECTORY\n");
        return 1;
    }
    std::string output = argv[argc - 1];
    std::vector<Package> packages;
    for (int i = 2; i < argc - 1; ++i) {
        try {
            packages.push_back(read_description(argv[i]));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "korvalin-data-writer: %s: %s\n", argv[i], error.what());
            return 1;
        }
    }
    try {
        if (form == "bundle") {
            for (const Package& package : packages) {
                if (!package.mod)
                    write_bundle(output, package);
            }
        } else {
            write_unpacked(output, unpacked_project(packages));
        }
        write_mods_and_dlc(output, packages);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvalin-data-writer: %s: %s\n", output.c_str(), error.what());
        return 1;
    }
    return 0;
}

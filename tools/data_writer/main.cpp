// korvalin-data-writer: compiles a description file (tools/data_writer/description.h) into a
// package's bundle files or into an unpacked data directory.
//
//   korvalin-data-writer bundle DESCRIPTION OUTPUT_DIRECTORY
//   korvalin-data-writer unpacked DESCRIPTION OUTPUT_DIRECTORY
//
// Exit code 0 on success; 1, with the reason on standard error, otherwise.
#include "tools/data_writer/description.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    using namespace korvalin::data_writer;
    std::string form = argc == 4 ? argv[1] : "";
    if (form != "bundle" && form != "unpacked") {
        std::fprintf(stderr, "usage: korvalin-data-writer bundle|unpacked DESCRIPTION "
                             "OUTPUT_DIRECTORY\n");
        return 1;
    }
    try {
        Package package = read_description(argv[2]);
        if (form == "bundle")
            write_bundle(argv[3], package);
        else
            write_unpacked(argv[3], merged(package));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvalin-data-writer: %s: %s\n", argv[2], error.what());
        return 1;
    }
    return 0;
}

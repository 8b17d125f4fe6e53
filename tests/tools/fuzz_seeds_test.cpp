// The fuzz seeds of the loaders whose inputs the data writer makes, written from the sample's own
// data: CI's fixed runs start from them, so they must reach past the headers. The test fails when a
// committed seed is no longer what the writer writes (a format changed and the seed went stale);
// with KORVALIN_WRITE_FUZZ_SEEDS=1 in the environment it writes them into fuzz/seeds instead.
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/physics_properties_writer.h"
#include "tools/data_writer/scatter_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvalin::data_writer {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string sample(const std::string& path) {
    return read_file(std::string(KORVALIN_SAMPLES) + "/" + path);
}

// The loader targets take byte 0 as the byte order (0: as written).
std::string little(const std::string& resource) {
    return std::string(1, '\0') + resource;
}

struct Seed {
    std::string target, name, bytes;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    out.push_back({"physics_properties_fuzz", "sample",
                   little(write_physics_properties(sample("physics/global.physics_properties")))});
    // The package resources of the sample's packages as the unpacked directory holds them: they
    // list each resource's type and name, which the description's resource lines give.
    for (const char* name : {"boot", "render_config", "extras"}) {
        Content content;
        std::istringstream lines(sample(std::string(name) + ".package"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string statement, type, resource;
            if (words >> statement >> type >> resource && statement == "resource")
                content.resources.push_back({type, resource, {Variant{}}});
        }
        out.push_back({"package_resource_fuzz", name, little(package_resource(content))});
    }
    for (const char* name : {"yard", "shed", "rocks"})
        out.push_back({"level_resource_fuzz", std::string("sample_") + name,
                       little(level_resource(sample(std::string("levels/") + name + ".level")))});
    // The rocks' brush over a few instances, at density 1 with nothing excluded.
    const float density = 1.0f;
    std::string placement(8, '\0');
    std::memcpy(placement.data(), &density, 4);
    out.push_back({"scatter_block_fuzz", "sample_rocks",
                   placement + scatter_block("brush units/rock spawn_distance=26 "
                                             "unspawn_distance=30 fade=scale fade_range=6 "
                                             "pool_size=250\n"
                                             "instance 1 position=-28.69,-43.01,0 "
                                             "rotation=0,0,0.9908,-0.1352\n"
                                             "instance 2 position=1.74,-11.1,0\n"
                                             "brush units/grass spawn_distance=8 fade=slide_z "
                                             "preheat\n"
                                             "instance 3 position=0.5,0.5,0\n")});
    // The sample's settings, and the joining side's, which includes them.
    out.push_back({"settings_reader_fuzz", "sample", sample("settings.ini")});
    out.push_back({"settings_reader_fuzz", "sample_joining",
                   sample("join.ini") + '\0' + sample("settings.ini")});

    return out;
}

TEST(FuzzSeeds, AreWhatTheWriterWritesNow) {
    const char* write = std::getenv("KORVALIN_WRITE_FUZZ_SEEDS");
    for (const Seed& seed : seeds()) {
        std::filesystem::path path =
            std::filesystem::path(KORVALIN_FUZZ_SEEDS) / seed.target / seed.name;
        if (write && std::strcmp(write, "1") == 0) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << seed.bytes;
            continue;
        }
        EXPECT_TRUE(read_file(path.string()) == seed.bytes)
            << path << " is stale: rerun with KORVALIN_WRITE_FUZZ_SEEDS=1";
    }
}

} // namespace
} // namespace korvalin::data_writer

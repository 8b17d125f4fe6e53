// The fuzz seeds of the loaders whose inputs the data writer makes, written from the sample's own
// data, and of the LAN lobby, written as the protocol's messages: CI's fixed runs start from them,
// so they must reach past the headers. The test fails when a committed seed is no longer what the
// writer writes (a format changed and the seed went stale); with KORVALIN_WRITE_FUZZ_SEEDS=1 in
// the environment it writes them into fuzz/seeds instead.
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

// Protocol fields as the LAN lobby has them: each value with its width in bytes, big-endian.
struct Field {
    uint32_t width;
    uint64_t value;
};
constexpr Field type(uint64_t t) {
    return {1, t};
}
constexpr Field u64(uint64_t v) {
    return {8, v};
}
constexpr Field u32(uint64_t v) {
    return {4, v};
}
constexpr Field u16(uint64_t v) {
    return {2, v};
}

std::string fields(std::initializer_list<Field> values) {
    std::string out;
    for (const Field& field : values) {
        for (uint32_t i = field.width; i-- > 0;)
            out += char(field.value >> (8 * i));
    }
    return out;
}

// A member list of two: peer, address, lobby port (the first is the sender's own) and transport
// port each, then the game session's host.
std::string member_list(uint64_t first, uint64_t second) {
    std::string list = fields({type(7), u16(2)});
    for (uint64_t peer : {first, second})
        list += fields({u64(peer), u32(0x7F000001), u16(0), u16(4000 + peer)});
    return list + fields({u64(first)});
}

// The LAN lobby target's input: the role byte, then chunks {control, length, datagram}; control 12
// sends from the member, 13 from the host, 14 from a stranger, each followed by an update of
// 0.15 s.
struct Datagrams {
    explicit Datagrams(uint8_t role) : bytes(1, char(role)) {}
    Datagrams& send(uint8_t from, const std::string& datagram) {
        bytes += char(from);
        bytes += char(datagram.size());
        bytes += datagram;
        return *this;
    }
    std::string bytes;
};
constexpr uint8_t member = 12, host = 13, stranger = 14;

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

    // A host with room for four: a member acknowledges, sends its data, leaves; a stranger
    // queries, acknowledges the lobby data and joins.
    out.push_back({"lan_lobby_fuzz", "host",
                   Datagrams(4 * 3)
                       .send(member, fields({type(8), u64(0x21), u64(1)}))
                       .send(member, fields({type(11), u32(4), u16(0)}) + "data")
                       .send(member, fields({type(10), u64(0x21), u64(2)}))
                       .send(member, fields({type(12), u64(0x21), u64(3)}))
                       .send(stranger, fields({type(5)}))
                       .send(stranger, fields({type(10), u64(0x99), u64(4)}))
                       .send(stranger, fields({type(0), u64(0x44), u16(4001)}))
                       .send(member, fields({type(2), u64(0x21)}))
                       .bytes});
    // A member of the host: lobby data, another member's data, a new list, then it takes over.
    out.push_back({"lan_lobby_fuzz", "member",
                   Datagrams(1)
                       .send(host, fields({type(9), u32(5), u16(0)}) + "hello")
                       .send(member, fields({type(11), u32(3), u16(0)}) + "abc")
                       .send(host, fields({type(8), u64(0x10), u64(5)}))
                       .send(host, member_list(0x10, 0x30))
                       .send(member, fields({type(5)}))
                       .send(host, fields({type(3)}))
                       .bytes});
    // A side still joining: accepted, its first list, lobby data, then removed.
    out.push_back({"lan_lobby_fuzz", "joining",
                   Datagrams(2)
                       .send(host, fields({type(1), type(1)}))
                       .send(host, member_list(0x10, 0x30))
                       .send(host, fields({type(9), u32(2), u16(0)}) + "hi")
                       .send(host, fields({type(4)}))
                       .bytes});
    // The browser: two lobbies answer, one sends its data.
    out.push_back({"lan_lobby_fuzz", "browser",
                   Datagrams(3)
                       .send(stranger, fields({type(6)}))
                       .send(stranger, fields({type(9), u32(4), u16(0)}) + "name")
                       .send(member, fields({type(6)}))
                       .send(member, fields({type(9), u32(3), u16(0)}) + "two")
                       .bytes});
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

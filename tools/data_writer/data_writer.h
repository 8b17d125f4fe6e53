// The data writer: turns a short description of resources into the engine's compiled data forms,
// a package's bundle files or an unpacked data directory, from one and the same description.
//
// Names are hashed to 64-bit ids (IdHash64); a name written "#" and 16 hexadecimal digits is taken
// as that id itself. Byte strings hold the bytes as they are. The pieces of each format are
// exposed too, so that a test can damage one piece and put the rest together as usual.
//
// Tool code: the standard library, exceptions for descriptions that cannot be written
// (std::invalid_argument) and for files that cannot be written (std::runtime_error). Pure
// functions otherwise; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

enum class ByteOrder { little, big };

struct Variant {
    // Names from the content's property list; each sets that property's bit in the mask.
    std::vector<std::string> properties;
    std::string data;
    std::string stream; // stream data, kept apart from the data ("" for none)
};

struct Resource {
    std::string type;
    std::string name;
    std::vector<Variant> variants; // none: the resource is listed but missing
};

// What one bundle holds, or what an unpacked directory holds.
struct Content {
    // A bundle's property slots in order: "" leaves a slot empty (32 slots at most). The
    // unpacked database lists the named ones only.
    std::vector<std::string> properties;
    std::vector<Resource> resources;
};

// A package a mod offers: its name and the (type, name) pairs it lists.
struct ModOffer {
    std::string package;
    std::vector<std::pair<std::string, std::string>> resources;
};

// What makes a package a mod (mod_writer.h).
struct ModDescription {
    std::string file_name; // the bundle's name inside the "mods" folder
    std::string description;
    std::vector<ModOffer> offers;
};

struct Package {
    std::string name;
    Content base;
    std::vector<Content> patches; // patch 0 first
    // Set for a mod: base holds the mod's own resources, written into its bundle in the "mods"
    // folder instead of a bundle named after the package.
    std::optional<ModDescription> mod = {};
    // The downloadable packs whose content this package is: each gets a descriptor in the "dlc"
    // folder naming the pack and this package.
    std::vector<std::string> dlc = {};
};

struct DatabaseOptions {
    uint32_t version = 5;
    uint32_t trailing_value = 0; // written in version 5 only
};

uint64_t id_of(const std::string& name);
// Writes the bytes, making the folders on the way; std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The engine's 32-bit names: the high half of the name's 64-bit id, or, for "#" and 8
// hexadecimal digits, that id itself.
uint32_t id32_of(const std::string& name);

// The bytes of a file; std::invalid_argument naming it when it cannot be read.
std::string read_file(const std::string& path);
// The same for a path a source names: a relative one starts at base (the current folder when base
// is empty).
std::string read_source_file(const std::string& path, const std::string& base);

// The compressed block stream: u64 total, then blocks of 65536 bytes (the last padded with
// zeros), each deflated at the default level in one call, or stored raw when it does not shrink.
std::string block_stream(const std::string& bytes, ByteOrder order = ByteOrder::little);

// The bundle's property list: the ids of the non-empty slots.
std::vector<uint64_t> bundle_properties(const Content& content);
// A variant's mask over a property list (names hashed as above).
uint32_t property_mask(const Variant& variant, const std::vector<uint64_t>& properties);

// One entry of a bundle's contents: type, name, variant count, stream offset, the variant table
// and the data.
std::string bundle_entry(const Resource& resource, const std::vector<uint64_t>& properties,
                         uint32_t stream_offset, ByteOrder order = ByteOrder::little);
// The decompressed contents of a bundle: count, 32 property slots, index, entries.
std::string bundle_contents(const Content& content);
// The bundle file around its contents: a u32 and the compressed block stream.
std::string bundle_file(const std::string& contents);
// The ".stream" companion: every variant's stream data, in entry and variant order.
std::string stream_file(const Content& content);

// "%016llx" of the package name's id; patches add ".patch_%i", companions ".stream".
std::string bundle_file_name(const std::string& package);
// Writes the bundle, its patches and their companions (a companion only when it has data).
void write_bundle(const std::string& directory, const Package& package);

// File ids of a resource's variant in an unpacked directory; the stream's is 0 without data.
uint64_t data_file_id(const Resource& resource, uint32_t variant);
uint64_t stream_file_id(const Resource& resource, uint32_t variant);
// "data/%02x/%016llx".
std::string data_file_path(uint64_t file_id);
// "exploded_database.db": records sorted by (type id, name id), variants in order.
std::string database(const Content& content, const DatabaseOptions& options = {});
// The content a package shows when every part is loaded: a patch's resource replaces the same
// resource of the base or an older patch; property lists are joined.
Content merged(const Package& package);
// The "package" resource of unpacked data, through which the engine finds what a package holds:
// u32 count, for each resource {u64 type id, u64 name id, u32 0 property words}, a flag byte 1.
std::string package_resource(const Content& content);
// One unpacked directory for several packages: the resources of every package as merged, each
// stored once, and one "package" resource per package, named after it, listing its resources
// (none for a mod, whose packages are in its own bundle).
// A resource that two packages list with different variants is std::invalid_argument.
Content unpacked_project(const std::vector<Package>& packages);
// Writes the database and every data and stream file.
void write_unpacked(const std::string& directory, const Content& content,
                    const DatabaseOptions& options = {});

} // namespace korvalin::data_writer

/*
 * Turns resource descriptions into files along two paths. For bundles, bundle_contents lays out
 * the slots, index and entries, bundle_file compresses them, and stream_file gathers the stream
 * data whose offsets the entries hold. For an unpacked directory, merged folds patches into their
 * base, unpacked_project joins several packages, and write_unpacked stores a database plus
 * separate files for each variant. Both paths hash names through id_of and take property bits from
 * property_mask. Writer pairs that walk the same lists, such as bundle_contents and stream_file,
 * must keep the same order.
 */
#include "tools/data_writer/data_writer.h"

#include "foundation/text/id_hash.h"
#include "tools/data_writer/put_bytes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <zlib.h>

namespace korvalin::data_writer {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read '" + path + "'");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Only a non-empty path that does not start with "/" gets the base in front: base "a" and path
// "b.txt" read "a/b.txt".
std::string read_source_file(const std::string& path, const std::string& base) {
    return read_file(!base.empty() && !path.empty() && path[0] != '/' ? base + "/" + path : path);
}

namespace {

constexpr uint32_t block_size = 0x10000;
constexpr uint32_t property_slots = 32;

// The stored form of one full block: deflated, or the block itself when that does not shrink it.
std::string stored_block(const std::string& block) {
    // The output buffer is just one block long, so deflate reaches Z_STREAM_END only when the
    // result fits in it. Otherwise size keeps its starting value, which means the block is stored
    // raw.
    std::string compressed(block_size, '\0');
    z_stream stream{};
    uint32_t size = block_size;
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        stream.avail_in = block_size;
        stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        stream.avail_out = block_size;
        if (deflate(&stream, Z_FINISH) == Z_STREAM_END)
            size = uint32_t(stream.total_out);
        // Needed after an unfinished deflate too, since zlib holds memory from the moment
        // deflateInit succeeds.
        deflateEnd(&stream);
    }
    // A compressed result of exactly 65536 bytes is dropped as well, so a stored size of 65536 can
    // only mean a raw block.
    if (size == block_size)
        return block;
    compressed.resize(size);
    return compressed;
}

// The bit is the position of the name's id in the list. With the list a, b, c, the name "c" is at
// position 2 and gives 1u << 2, which is 4. For an id listed twice the first position counts.
uint32_t property_bit(const std::string& name, const std::vector<uint64_t>& properties) {
    auto found = std::find(properties.begin(), properties.end(), id_of(name));
    if (found == properties.end())
        throw std::invalid_argument("property '" + name + "' is not in the property list");
    size_t position = size_t(found - properties.begin());
    // Shifting a 32-bit value by 32 or more is undefined. The limit is needed here because only
    // bundle_contents restricts the number of properties; a list joined from several packages can
    // be longer.
    if (position >= 32)
        throw std::invalid_argument("property '" + name + "' lies past the 32 mask bits");
    return 1u << position;
}

// Hashes the tag's characters, the two 8-byte ids and the 4-byte variant index as one key, 24
// bytes long for the tag "data". The tag keeps the data id and the stream id of one variant apart.
uint64_t file_id(const char* tag, const Resource& resource, uint32_t variant) {
    std::string key = tag;
    put(key, id_of(resource.type));
    put(key, id_of(resource.name));
    put(key, variant);
    return IdHash64::from_data(int32_t(key.size()), key.data()).id;
}

// Compared by id, so a name and the same id written with "#" count as one resource.
bool same_resource(const Resource& a, const Resource& b) {
    return id_of(a.type) == id_of(b.type) && id_of(a.name) == id_of(b.name);
}

void write_bundle_part(const std::filesystem::path& directory, const std::string& name,
                       const Content& content) {
    write_file(directory / name, bundle_file(bundle_contents(content)));
    std::string stream = stream_file(content);
    if (!stream.empty())
        write_file(directory / (name + ".stream"), stream);
}

} // namespace

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Covers a failed open too, as the stream stays in its failed state through the write.
    if (!out)
        throw std::runtime_error("cannot write '" + path.string() + "'");
}

// The "#" form must be exactly 17 characters long: "#00000000000000ff" is the id 255, while "#ff"
// is hashed like an ordinary name.
uint64_t id_of(const std::string& name) {
    if (name.size() == 17 && name[0] == '#' &&
        name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos)
        return std::stoull(name.substr(1), nullptr, 16);
    return IdHash64::from_data(int32_t(name.size()), name.data()).id;
}

uint32_t id32_of(const std::string& name) {
    if (name.size() == 9 && name[0] == '#' &&
        name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos)
        return uint32_t(std::stoul(name.substr(1), nullptr, 16));
    // The id 0x1122334455667788 gives 0x11223344. A "#" name with 16 digits arrives here too, so
    // its first eight digits are the result.
    return uint32_t(id_of(name) >> 32);
}

// The total is the length before padding, which lets a reader tell content from filling. For 70000
// bytes it is 70000, followed by two blocks, the second holding 4464 bytes of content and 61072
// zeros. Empty input gives the total alone.
std::string block_stream(const std::string& bytes, ByteOrder order) {
    std::string out;
    put<uint64_t>(out, bytes.size(), order);
    for (size_t offset = 0; offset < bytes.size(); offset += block_size) {
        std::string block = bytes.substr(offset, block_size);
        // stored_block reads 65536 bytes whatever it is given, so a short last block must be
        // filled up first.
        block.resize(block_size, '\0');
        std::string stored = stored_block(block);
        put<uint32_t>(out, uint32_t(stored.size()), order);
        out += stored;
    }
    return out;
}

// Dropping empty slots closes the gaps, so mask bits count named properties, not slots: with the
// slots "a", "", "b", the property b stands in slot 2 but has bit 1.
std::vector<uint64_t> bundle_properties(const Content& content) {
    std::vector<uint64_t> ids;
    for (const std::string& name : content.properties) {
        if (!name.empty())
            ids.push_back(id_of(name));
    }
    return ids;
}

uint32_t property_mask(const Variant& variant, const std::vector<uint64_t>& properties) {
    uint32_t mask = 0;
    for (const std::string& name : variant.properties)
        mask |= property_bit(name, properties);
    return mask;
}

// The offset is that of the first variant's stream data; those of later variants follow by adding
// the stream sizes in the table. The whole table comes before the first data byte. A resource
// without variants is just the 24 bytes of its fixed fields.
std::string bundle_entry(const Resource& resource, const std::vector<uint64_t>& properties,
                         uint32_t stream_offset, ByteOrder order) {
    std::string out;
    put(out, id_of(resource.type), order);
    put(out, id_of(resource.name), order);
    put(out, uint32_t(resource.variants.size()), order);
    put(out, stream_offset, order);
    for (const Variant& variant : resource.variants) {
        put(out, property_mask(variant, properties), order);
        put(out, uint32_t(variant.data.size()), order);
        put(out, uint32_t(variant.stream.size()), order);
    }
    for (const Variant& variant : resource.variants)
        out += variant.data;
    return out;
}

std::string bundle_contents(const Content& content) {
    if (content.properties.size() > property_slots)
        throw std::invalid_argument("a bundle has 32 property slots");
    std::vector<uint64_t> properties = bundle_properties(content);
    std::string out;
    put(out, uint32_t(content.resources.size()));
    // All 32 slots are written, unused and empty ones as id 0, so the index starts at a fixed
    // place: 4 + 32 * 8 = 260.
    for (uint32_t slot = 0; slot < property_slots; ++slot)
        put(out, slot < content.properties.size() ? id_of(content.properties[slot]) : 0);
    for (const Resource& resource : content.resources) {
        put(out, id_of(resource.type));
        put(out, id_of(resource.name));
    }
    // Counts positions in the file that stream_file makes, so both must walk resources and
    // variants in the same order. If the first resource has streams of 10 and 0 bytes, the second
    // gets the offset 10.
    uint64_t stream_offset = 0;
    for (const Resource& resource : content.resources) {
        out += bundle_entry(resource, properties, uint32_t(stream_offset));
        for (const Variant& variant : resource.variants)
            stream_offset += variant.stream.size();
    }
    return out;
}

std::string bundle_file(const std::string& contents) {
    std::string out;
    put<uint32_t>(out, 0);
    return out + block_stream(contents);
}

std::string stream_file(const Content& content) {
    std::string out;
    for (const Resource& resource : content.resources) {
        for (const Variant& variant : resource.variants)
            out += variant.stream;
    }
    return out;
}

std::string bundle_file_name(const std::string& package) {
    // Sixteen digits and the closing zero.
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", (unsigned long long)id_of(package));
    return name;
}

void write_bundle(const std::string& directory, const Package& package) {
    std::string name = bundle_file_name(package.name);
    write_bundle_part(directory, name, package.base);
    for (size_t i = 0; i < package.patches.size(); ++i)
        write_bundle_part(directory, name + ".patch_" + std::to_string(i), package.patches[i]);
}

uint64_t data_file_id(const Resource& resource, uint32_t variant) {
    return file_id("data", resource, variant);
}

// The id 0 stands for "no stream file", and write_unpacked writes none in that case. A variant
// index past the end gives 0 as well.
uint64_t stream_file_id(const Resource& resource, uint32_t variant) {
    if (variant >= resource.variants.size() || resource.variants[variant].stream.empty())
        return 0;
    return file_id("stream", resource, variant);
}

// The id's top byte picks one of 256 folders: 0x0123456789abcdef becomes
// "data/01/0123456789abcdef".
std::string data_file_path(uint64_t file_id) {
    char path[32];
    std::snprintf(path, sizeof path, "data/%02x/%016llx", unsigned(file_id >> 56),
                  (unsigned long long)file_id);
    return path;
}

std::string database(const Content& content, const DatabaseOptions& options) {
    std::vector<uint64_t> properties = bundle_properties(content);
    // Pointers are sorted, so the caller's content keeps its order and no data is copied.
    std::vector<const Resource*> sorted;
    for (const Resource& resource : content.resources)
        sorted.push_back(&resource);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Resource* a, const Resource* b) {
        uint64_t a_type = id_of(a->type), b_type = id_of(b->type);
        return a_type != b_type ? a_type < b_type : id_of(a->name) < id_of(b->name);
    });
    // Collected apart from the output because the count has to come before them. There is one
    // record per variant, so a resource without variants leaves no trace in the database.
    std::string records;
    uint32_t count = 0;
    for (const Resource* resource : sorted) {
        for (uint32_t i = 0; i < resource->variants.size(); ++i) {
            put(records, id_of(resource->type));
            put(records, id_of(resource->name));
            put(records, property_mask(resource->variants[i], properties));
            put(records, data_file_id(*resource, i));
            put(records, stream_file_id(*resource, i));
            ++count;
        }
    }
    std::string out;
    put(out, options.version);
    put(out, count);
    out += records;
    put(out, uint32_t(properties.size()));
    for (uint64_t id : properties)
        put(out, id);
    if (options.version == 5)
        put(out, options.trailing_value);
    return out;
}

// Patches are applied from the oldest on, so the newest wins. A replacement takes the old
// resource's place in the list and swaps it whole: a patch with one variant replaces all three of
// the base, and a patch that lists the resource without variants leaves it with none.
Content merged(const Package& package) {
    Content result = package.base;
    for (const Content& patch : package.patches) {
        for (const std::string& name : patch.properties) {
            if (std::find(result.properties.begin(), result.properties.end(), name) ==
                result.properties.end())
                result.properties.push_back(name);
        }
        for (const Resource& resource : patch.resources) {
            auto same = [&](const Resource& other) { return same_resource(other, resource); };
            auto found = std::find_if(result.resources.begin(), result.resources.end(), same);
            if (found != result.resources.end())
                *found = resource;
            else
                result.resources.push_back(resource);
        }
    }
    return result;
}

std::string package_resource(const Content& content) {
    std::string out;
    put(out, uint32_t(content.resources.size()));
    for (const Resource& resource : content.resources) {
        put(out, id_of(resource.type));
        put(out, id_of(resource.name));
        put(out, uint32_t(0));
    }
    out.push_back(1);
    return out;
}

Content unpacked_project(const std::vector<Package>& packages) {
    Content project;
    auto add = [&](const Resource& resource, const std::string& package) {
        auto same = [&](const Resource& other) { return same_resource(other, resource); };
        auto found = std::find_if(project.resources.begin(), project.resources.end(), same);
        if (found == project.resources.end()) {
            project.resources.push_back(resource);
            return;
        }
        auto same_variant = [](const Variant& a, const Variant& b) {
            return a.properties == b.properties && a.data == b.data && a.stream == b.stream;
        };
        // This form of std::equal compares the lengths too, so an extra variant counts as a
        // difference. Property names are compared as text and in order.
        if (!std::equal(found->variants.begin(), found->variants.end(), resource.variants.begin(),
                        resource.variants.end(), same_variant))
            throw std::invalid_argument("package " + package + " lists " + resource.type + " " +
                                        resource.name + " with other data than before");
    };
    // A package's own "package" resource passes through add like the others, so two packages of
    // one name are accepted only when they list the same resources in the same order.
    for (const Package& package : packages) {
        Content content = merged(package);
        for (const std::string& name : content.properties) {
            if (std::find(project.properties.begin(), project.properties.end(), name) ==
                project.properties.end())
                project.properties.push_back(name);
        }
        for (const Resource& resource : content.resources)
            add(resource, package.name);
        // A mod's own resources are served by the data source too; the mod's packages are its
        // own "package" resources, in its bundle.
        if (!package.mod)
            add({"package", package.name, {{{}, package_resource(content), ""}}}, package.name);
    }
    return project;
}

void write_unpacked(const std::string& directory, const Content& content,
                    const DatabaseOptions& options) {
    std::filesystem::path root(directory);
    write_file(root / "exploded_database.db", database(content, options));
    // The paths come from the same id functions and variant indices that database puts into its
    // records; that is what ties a record to its files.
    for (const Resource& resource : content.resources) {
        for (uint32_t i = 0; i < resource.variants.size(); ++i) {
            write_file(root / data_file_path(data_file_id(resource, i)), resource.variants[i].data);
            if (!resource.variants[i].stream.empty())
                write_file(root / data_file_path(stream_file_id(resource, i)),
                           resource.variants[i].stream);
        }
    }
}

} // namespace korvalin::data_writer

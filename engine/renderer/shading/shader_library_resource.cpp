/*
 * Reads shader library resources from an archive and turns stand-alone shader blocks into the same
 * program, variant and entry structures. Libraries are parsed straight into arrays, while a
 * stand-alone shader keeps its whole block in memory and is addressed through header offsets.
 * read_shader_resource must succeed first, since the later functions follow those offsets without
 * checking them again. A failed header check is logged with the resource's name and the block is
 * freed.
 */
#include "renderer/shading/shader_library_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

namespace {

bool refuse(u64 name, const char* what) {
    log_info("Shaders", "The shader data %016llx is refused: %s", (unsigned long long)name, what);
    return false;
}

bool read_alternative(InputArchive& archive, ShaderAlternative& alternative) {
    alternative.program = archive.read_u32();
    return archive.read_string(alternative.condition);
}

bool read_entry_pass(InputArchive& archive, ShaderPassEntry& pass) {
    pass.pass = archive.read_u32();
    return archive.read_array(pass.alternatives, 8, read_alternative);
}

bool read_entry(InputArchive& archive, ShaderEntry& entry) {
    entry.name = archive.read_u32();
    return archive.read_array(entry.passes, 8, read_entry_pass);
}

// Copied out because an offset taken from the resource need not be a multiple of four.
u32 word_at(const u8* data, u32 offset) {
    u32 value;
    std::memcpy(&value, data + offset, 4);
    return value;
}

// Whether [offset, offset + bytes) lies inside a block of size bytes.
bool inside(u32 size, u64 offset, u64 bytes) {
    // Comparing with the room left avoids a sum that could wrap: with size 100, offset 96 and
    // bytes 8, only 4 bytes remain and the answer is no.
    return offset <= size && bytes <= size - offset;
}

// The pass table walked within the block; each condition inside the string area and ending in a
// NUL before the block does.
const char* pass_table_fault(const u8* data, u32 size, const ShaderResourceHeader& header) {
    // Each pass is a pass id and a pair count, then that many pairs of program id and condition
    // offset. With the table at 48 and two pairs in the first pass, the pairs are at 56 and 64 and
    // the next pass starts at 72.
    u64 at = header.pass_table;
    for (u32 i = 0; i < header.pass_count; ++i) {
        if (!inside(size, at, 8))
            return "its pass table runs past its end";
        u32 pairs = word_at(data, u32(at) + 4);
        at += 8;
        // The whole run of pairs is checked here, so the loop below reads each one without a
        // further test. Widening to 64 bits keeps a huge count from wrapping.
        if (!inside(size, at, u64(pairs) * 8))
            return "its pass table runs past its end";
        for (u32 p = 0; p < pairs; ++p, at += 8) {
            i32 condition = i32(word_at(data, u32(at) + 4));
            if (condition == -1)
                continue;
            // Negative offsets other than -1 are refused, and the search for a NUL lets
            // shader_resource_entry read the condition as a C string.
            u64 start = u64(header.strings) + u32(condition);
            if (condition < 0 || start >= size ||
                !std::memchr(data + start, 0, size_t(size - start)))
                return "a condition outside its string area";
        }
    }
    return nullptr;
}

const char* header_fault(const u8* data, u32 size) {
    if (size < sizeof(ShaderResourceHeader))
        return "its header is cut short";
    ShaderResourceHeader header;
    std::memcpy(&header, data, sizeof header);
    if (header.strings > size)
        return "its string area is outside it";
    if (!inside(size, header.defaults, 8))
        return "its default values are outside it";
    u32 a = word_at(data, header.defaults);
    u32 b = word_at(data, header.defaults + 4);
    // The 12-byte records follow a table of a elements of 16 bytes. With defaults at 100, a = 2
    // and b = 3, they start at 100 + 8 + 32 = 140 and end at 176.
    u64 records = u64(header.defaults) + 8 + u64(a) * 16;
    if (!inside(size, records, u64(b) * 12))
        return "its default values are outside it";
    for (u32 i = 0; i < b; ++i) {
        // The value offset counts from the start of the defaults, not of the block, and a kind of
        // 1 to 4 needs that many four-byte words: kind 3 needs 12 bytes.
        u32 kind = word_at(data, u32(records) + 12 * i + 4);
        u32 offset = word_at(data, u32(records) + 12 * i + 8);
        // Entries of other kinds are skipped when defaults are written, so only these are read.
        if (kind >= 1 && kind <= 4 && !inside(size, u64(header.defaults) + offset, kind * 4))
            return "a default value outside it";
    }
    if (!inside(size, header.configs, u64(header.config_count) * 8))
        return "its configuration list is outside it";
    if (!inside(size, header.program_archive, header.program_archive_size) ||
        !inside(size, header.variant_archive, header.variant_archive_size))
        return "an embedded archive is outside it";
    return pass_table_fault(data, size, header);
}

InputArchive embedded_archive(const u8* data, u32 size, Allocator& allocator) {
    SharedHandle<InputStream> stream = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, data, size));
    return InputArchive(stream, 0, size);
}

} // namespace

bool read_shader_library_group(InputArchive& archive, ShaderLibraryGroup& group, u64 name) {
    archive.read_u32(); // version, not checked
    if (!archive.read_array(group.libraries))
        return refuse(name, "its library list is damaged");
    return true;
}

bool read_shader_library(InputArchive& archive, ShaderLibrary& library, u64 name) {
    archive.read_u32(); // version, not checked
    if (!read_shader_programs(archive, library.programs, name))
        return false;
    if (!archive.read_array(library.shaders, 8, read_entry))
        return refuse(name, "its shaders are damaged");
    // Linking comes last because it needs both arrays, and the short circuit skips it when the
    // lists fail to read.
    return read_shader_variant_lists(archive, library.variants.lists, name) &&
           link_shader_variants(library.programs, library.variants.lists, name);
}

// data stays null unless the header checks passed, so a refused block, which its reader has
// already freed, is not freed twice.
ShaderResource::~ShaderResource() {
    if (data)
        allocator->deallocate(data);
}

bool ShaderResource::compiled_for(u64 render_config) const {
    const ShaderResourceHeader& h = header();
    for (u32 i = 0; i < h.config_count; ++i) {
        u64 config;
        std::memcpy(&config, data + h.configs + 8 * i, 8);
        if (config == render_config)
            return true;
    }
    return false;
}

bool read_shader_resource(InputArchive& archive, ShaderResource& resource, u64 name) {
    u64 size = archive.bytes_left();
    // The limit keeps the size within 32 bits, so the narrowing casts below lose nothing.
    if (size > 0x7FFFFFFFu)
        return refuse(name, "it is too large");
    // An empty resource still asks for one byte; the header check then refuses it as cut short.
    auto* data = static_cast<u8*>(resource.allocator->allocate(size ? size : 1, 16).pointer);
    if (!data)
        return refuse(name, "no memory for its data");
    if (!archive.read(data, size)) {
        resource.allocator->deallocate(data);
        return refuse(name, "its data is cut short");
    }
    if (const char* fault = header_fault(data, u32(size))) {
        resource.allocator->deallocate(data);
        return refuse(name, fault);
    }
    resource.data = data;
    resource.size = u32(size);
    return true;
}

bool read_shader_resource_programs(ShaderResource& resource, u64 name) {
    const ShaderResourceHeader& h = resource.header();
    Allocator& allocator = *resource.allocator;
    InputArchive programs =
        embedded_archive(resource.data + h.program_archive, h.program_archive_size, allocator);
    InputArchive variants =
        embedded_archive(resource.data + h.variant_archive, h.variant_archive_size, allocator);
    return read_shader_programs(programs, resource.programs, name) &&
           read_shader_variant_lists(variants, resource.variants.lists, name) &&
           link_shader_variants(resource.programs, resource.variants.lists, name);
}

void shader_resource_entry(const ShaderResource& resource, ShaderEntry& entry) {
    const ShaderResourceHeader& h = resource.header();
    const u8* data = resource.data;
    entry.name = h.name;
    entry.passes.resize(h.pass_count);
    // Walks the table with the layout pass_table_fault checked, eight bytes for a pass and eight
    // for a pair, so a change to one walk must be made in both.
    u32 at = h.pass_table;
    for (ShaderPassEntry& pass : entry.passes) {
        pass.pass = word_at(data, at);
        u32 pairs = word_at(data, at + 4);
        at += 8;
        pass.alternatives.resize(pairs);
        for (ShaderAlternative& alternative : pass.alternatives) {
            alternative.program = word_at(data, at);
            i32 condition = i32(word_at(data, at + 4));
            alternative.condition.assign(
                condition == -1 ? ""
                                : reinterpret_cast<const char*>(data + h.strings + u32(condition)));
            at += 8;
        }
    }
}

} // namespace korvalin

/*
 * Reads shader library groups, libraries and single shaders from archives, and ties a single
 * shader to the shader manager through commands to the render thread. A shader arrives as one
 * memory block addressed by offsets: header_fault checks those offsets once, and the later readers
 * walk the block without checking again. load_shader_resource then unpacks the embedded programs
 * and variants, but only if the block lists the renderer's configuration. It posts the
 * registration and waits for it, since the command points into the loader's stack. Unloading posts
 * the release, and the render thread then deletes the resource.
 */
#include "renderer/shader_library_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shader_manager.h"

namespace korvalin {

namespace {

// Returns false in every case, so a reader can log the reason and fail in one return statement.
bool refuse(u64 name, const char* what) {
    log_info("Shaders", "The shader data %016llx is refused: %s", (unsigned long long)name, what);
    return false;
}

bool read_alternative(InputArchive& archive, ShaderAlternative& alternative) {
    alternative.program = archive.read_u32();
    return archive.read_string(alternative.condition);
}

bool read_entry_pass(InputArchive& archive, ShaderEntryPass& pass) {
    pass.pass = archive.read_u32();
    return archive.read_array(pass.alternatives, 8, read_alternative);
}

bool read_entry(InputArchive& archive, ShaderEntry& entry) {
    entry.name = archive.read_u32();
    return archive.read_array(entry.passes, 8, read_entry_pass);
}

// Copies the four bytes out, so offset needs no alignment. There is no bounds check: the caller
// must already know that offset + 4 lies within the block.
u32 word_at(const u8* data, u32 offset) {
    u32 value;
    std::memcpy(&value, data + offset, 4);
    return value;
}

// Whether [offset, offset + bytes) lies inside a block of size bytes.
bool inside(u32 size, u64 offset, u64 bytes) {
    // Compares with the space left instead of adding offset and bytes, which could wrap. With size
    // 100 and offset 96, 8 bytes fail because only 4 are left; offset 100 with 0 bytes passes.
    return offset <= size && bytes <= size - offset;
}

// The pass table walked within the block; each condition inside the string area and ending in a
// NUL before the block does.
const char* pass_table_fault(const u8* data, u32 size, const ShaderResourceHeader& header) {
    // Kept in 64 bits so that the steps below cannot wrap before inside sees them. The casts back
    // to 32 bits follow a successful check, when the position is known to be within size.
    u64 at = header.pass_table;
    for (u32 i = 0; i < header.pass_count; ++i) {
        if (!inside(size, at, 8))
            return "its pass table runs past its end";
        u32 pairs = word_at(data, u32(at) + 4);
        at += 8;
        // The product is taken in 64 bits: 0x20000000 pairs would come to 0 in 32 bits and pass as
        // an empty list.
        if (!inside(size, at, u64(pairs) * 8))
            return "its pass table runs past its end";
        for (u32 p = 0; p < pairs; ++p, at += 8) {
            i32 condition = i32(word_at(data, u32(at) + 4));
            // -1 marks a pair without a condition; shader_resource_entry turns it into an empty
            // string.
            if (condition == -1)
                continue;
            // The order of the tests matters: memchr runs only once start is known to be below
            // size, so its length cannot underflow. The search for the NUL stops at the end of the
            // block.
            u64 start = u64(header.strings) + u32(condition);
            if (condition < 0 || start >= size ||
                !std::memchr(data + start, 0, size_t(size - start)))
                return "a condition outside its string area";
        }
    }
    return nullptr;
}

// Gives the first fault found as text for refuse, or null when the checks pass. Each check allows
// the reads after it, so the header must be copied before its offsets are used, and the two counts
// must be in range before the records they size. A new offset field in the header needs its own
// check here, because the later readers have none.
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
    // The defaults begin with two counts, then a entries of 16 bytes, then b records of 12 bytes.
    // With defaults at 64, a = 2 and b = 3, the records start at 64 + 8 + 32 = 104 and must end by
    // 140.
    u64 records = u64(header.defaults) + 8 + u64(a) * 16;
    if (!inside(size, records, u64(b) * 12))
        return "its default values are outside it";
    for (u32 i = 0; i < b; ++i) {
        u32 kind = word_at(data, u32(records) + 12 * i + 4);
        u32 offset = word_at(data, u32(records) + 12 * i + 8);
        // A value takes kind * 4 bytes, so 4 to 16, and its offset counts from the start of the
        // defaults, not of the block. Testing kind first keeps the product small.
        if (kind < 1 || kind > 4 || !inside(size, u64(header.defaults) + offset, kind * 4))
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

// Travels as raw bytes in a render command. It holds two bare pointers and owns neither, so both
// objects must outlive the callback that reads them.
struct RegisterPayload {
    const ShaderEntry* entry;
    ShaderResource* resource;
};

RenderDevice* shader_device(RenderInterface& render) {
    return render.device();
}

RenderResourceContext* open_device_context(void* user) {
    return static_cast<RenderDevice*>(user)->new_resource_context();
}

// Submits the context before giving it back to the device. A null context, as from a failed open,
// is ignored. The shader manager receives this function together with open_device_context, and
// both expect the render device as user.
void dispatch_and_release_resource_context(void* user, RenderResourceContext* context) {
    if (!context)
        return;
    auto* device = static_cast<RenderDevice*>(user);
    device->dispatch_resource_contexts(1, &context);
    device->release_resource_context(context);
}

// Copies the payload out with memcpy, so its bytes need no particular alignment. The entry it
// points to belongs to load_shader_resource, which is blocked on a fence meanwhile.
void register_shader_resource_callback(void* data, u32, const void* payload) {
    auto& render = *static_cast<RenderInterface*>(data);
    RegisterPayload request;
    std::memcpy(&request, payload, sizeof request);
    ShaderResource& resource = *request.resource;
    render.shader_manager()->register_shaders(
        request.entry, 1, resource.programs.data(), resource.programs.size(), resource.defaults(),
        open_device_context, dispatch_and_release_resource_context, shader_device(render));
}

// The payload is the resource pointer itself. The manager releases the programs and the shader
// while the resource still holds them; the context is then dispatched, and the resource is deleted
// last because every earlier step reads from it.
void release_shader_resource_callback(void* data, u32, const void* payload) {
    auto& render = *static_cast<RenderInterface*>(data);
    ShaderResource* resource;
    std::memcpy(&resource, payload, sizeof resource);
    if (resource->compiled_for(IdHash64(render.render_config_name()).id)) {
        RenderDevice* device = shader_device(render);
        RenderResourceContext* context = open_device_context(device);
        render.shader_manager()->release_programs(resource->programs.data(),
                                                  resource->programs.size(), context);
        render.shader_manager()->release_shader(resource->header().name);
        dispatch_and_release_resource_context(device, context);
    }
    delete_object(*resource->allocator, resource);
}

} // namespace

bool read_shader_library_group(InputArchive& archive, ShaderLibraryGroup& group, u64 name) {
    archive.read_u32(); // version, not checked
    if (!archive.read_array(group.libraries))
        return refuse(name, "its library list is damaged");
    return true;
}

// Programs and variant lists must both be read before they are linked. The && chain stops at the
// first failure, so linking never sees a list that failed to read.
bool read_shader_library(InputArchive& archive, ShaderLibrary& library, u64 name) {
    archive.read_u32(); // version, not checked
    if (!read_shader_programs(archive, library.programs, name))
        return false;
    if (!archive.read_array(library.shaders, 8, read_entry))
        return refuse(name, "its shaders are damaged");
    return read_shader_variant_lists(archive, library.variants.lists, name) &&
           link_shader_variants(library.programs, library.variants.lists, name);
}

// Frees the raw block if one was attached, so after a failed load delete_object on the resource is
// enough.
ShaderResource::~ShaderResource() {
    if (data)
        allocator->deallocate(data);
}

// Searches the block's list of 8-byte configuration ids, copying each one out so the list needs no
// alignment. An empty list matches nothing. Needs a block that read_shader_resource has accepted.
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
    // Besides fitting a u32, a size below 2^31 means that a checked offset plus a small step, such
    // as the + 4 in the table walks, cannot wrap in 32 bits.
    if (size > 0x7FFFFFFFu)
        return refuse(name, "it is too large");
    // An empty archive still allocates one byte, so a null pointer here means only that memory ran
    // out. header_fault then refuses the empty block for its short header.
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
    // Attached only after the checks. Until then the block is freed by hand on each failure, and
    // the destructor never sees it.
    resource.data = data;
    resource.size = u32(size);
    return true;
}

// Opens the two archives embedded in the block, whose offsets header_fault has checked, and links
// programs to variants once both are read. On failure the resource may be partly filled; the
// caller deletes it.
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

// Rebuilds the shader entry from the pass table, in the same steps as pass_table_fault, so the two
// walks must change together. A pass at 200 with two pairs has its id at 200, its count at 204 and
// its pairs at 208 and 216; the next pass starts at 224.
void shader_resource_entry(const ShaderResource& resource, ShaderEntry& entry) {
    const ShaderResourceHeader& h = resource.header();
    const u8* data = resource.data;
    entry.name = h.name;
    entry.passes.resize(h.pass_count);
    u32 at = h.pass_table;
    for (ShaderEntryPass& pass : entry.passes) {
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

void* load_shader_library_group(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                                RenderResourceContext*, const EntryProperties*) {
    auto* group = make_object<ShaderLibraryGroup>(allocator, allocator);
    // Without memory the group is null, the read is skipped and null is returned. A missing name
    // is logged as 0.
    if (group && !read_shader_library_group(archive, *group, name ? *name : 0)) {
        delete_object(allocator, group);
        return nullptr;
    }
    return group;
}

void unload_shader_library_group(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<ShaderLibraryGroup*>(data));
}

void* load_shader_library(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    auto* library = make_object<ShaderLibrary>(allocator, allocator);
    if (library && !read_shader_library(archive, *library, name ? *name : 0)) {
        delete_object(allocator, library);
        return nullptr;
    }
    return library;
}

void unload_shader_library(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<ShaderLibrary*>(data));
}

void* load_shader_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                           RenderResourceContext*, const EntryProperties*) {
    u64 id = name ? *name : 0;
    auto* resource = make_object<ShaderResource>(allocator, allocator);
    if (!resource)
        return nullptr;
    if (!read_shader_resource(archive, *resource, id)) {
        delete_object(allocator, resource);
        return nullptr;
    }
    auto* render = static_cast<RenderInterface*>(user);
    // Without a renderer, or for another configuration, the resource holds its data and nothing
    // more, from load to unload.
    if (!render || !resource->compiled_for(IdHash64(render->render_config_name()).id))
        return resource;
    if (!read_shader_resource_programs(*resource, id)) {
        delete_object(allocator, resource);
        return nullptr;
    }
    // Done before the command is posted, so the render thread receives programs whose passes are
    // already resolved.
    for (ShaderProgram& program : resource->programs)
        program.resolve_passes(render->layer_configs());
    // The render interface gives a function registered again its first opcode, so each
    // interface has the two callbacks once.
    u32 opcode = render->register_render_callback(register_shader_resource_callback, render);
    ShaderEntry entry(allocator);
    shader_resource_entry(*resource, entry);
    render->post_command(opcode, RegisterPayload{&entry, resource});
    // The entry lives on this stack until the render thread has registered it.
    render->wait_for_fence(render->insert_fence());
    return resource;
}

void unload_shader_resource(void* user, void* data, Allocator& allocator, RenderResourceContext*) {
    auto* resource = static_cast<ShaderResource*>(data);
    if (!resource)
        return;
    // The resource's fate after this point depends on the branch: once posted, it belongs to the
    // render thread and must not be touched here.
    auto* render = static_cast<RenderInterface*>(user);
    // Registered only through a render thread, so it is released there too, without waiting.
    if (render && !resource->programs.empty()) {
        render->post_command(
            render->register_render_callback(release_shader_resource_callback, render), resource);
        return;
    }
    delete_object(allocator, resource);
}

} // namespace korvalin

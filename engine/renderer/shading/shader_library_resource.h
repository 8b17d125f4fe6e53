// The resource types "shader_library_group", "shader_library" and "shader": their in-memory
// forms, readers and callbacks, which the application registers with the resource manager at
// start-up. A shader's user pointer is where the application keeps its render interface.
//
// Everything read is bounded by the resource: array counts by the bytes left, the offsets and
// counts of a "shader" header by its block, condition strings by the string area (each ending in
// a NUL). A resource that breaks a bound, has fewer variant lists than programs or a binding
// outside the device's slots is refused with a log naming it, and its load gives null (the
// resource counts as missing). So is one with a stage whose code is not a whole shader blob
// holding a valid SPIR-V module: the driver would take it as it is.
//
// load runs on the resource loader thread, the other callbacks on the main thread (resource/
// resource_manager.h). Each object is owned by the resource manager's entry and allocated from
// the type's allocator.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/text/string.h"
#include "renderer/shading/shader_program.h"
#include "resource/resource_type_of.h"

namespace korvalin {

struct EntryProperties;
class InputArchive;
class RenderResourceContext;

struct ShaderLibraryGroup {
    explicit ShaderLibraryGroup(Allocator& allocator) : libraries(allocator) {}

    PodArray<u64> libraries; // IdHash64 of each "shader_library", in load order
};

struct ShaderAlternative {
    explicit ShaderAlternative(Allocator& allocator) : condition(allocator) {}

    u32 program = 0;
    String condition; // empty: always
};

struct ShaderPassEntry {
    explicit ShaderPassEntry(Allocator& allocator) : alternatives(allocator) {}

    u32 pass = 0; // IdHash32 of the pass name
    Array<ShaderAlternative> alternatives;
};

// A named shader: for each pass the alternatives, the first whose condition holds being used.
struct ShaderEntry {
    explicit ShaderEntry(Allocator& allocator) : passes(allocator) {}

    u32 name = 0; // IdHash32
    Array<ShaderPassEntry> passes;
};

template <> struct ResourceTypeOf<ShaderLibraryGroup> {
    static constexpr const char* name = "shader_library_group";
};

struct ShaderLibrary {
    explicit ShaderLibrary(Allocator& allocator)
        : programs(allocator), shaders(allocator), variants(allocator) {}

    Array<ShaderProgram> programs;
    Array<ShaderEntry> shaders;
    ShaderVariantStore variants;
};

template <> struct ResourceTypeOf<ShaderLibrary> {
    static constexpr const char* name = "shader_library";
};

// The fixed header of a "shader" resource: twelve words at its start.
struct ShaderResourceHeader {
    u32 version = 0;
    u32 name = 0;
    u32 pass_table = 0;
    u32 pass_count = 0;
    u32 strings = 0;
    u32 defaults = 0;
    u32 configs = 0;
    u32 config_count = 0;
    u32 program_archive = 0;
    u32 program_archive_size = 0;
    u32 variant_archive = 0;
    u32 variant_archive_size = 0;
};

// A stand-alone compiled shader, usable with the render configurations it lists.
struct ShaderResource {
    explicit ShaderResource(Allocator& allocator)
        : allocator(&allocator), programs(allocator), variants(allocator) {}
    ~ShaderResource();

    // Whether the configuration of that IdHash64 is in the resource's list.
    bool compiled_for(u64 render_config) const;
    const ShaderResourceHeader& header() const {
        return *reinterpret_cast<const ShaderResourceHeader*>(data);
    }
    const void* defaults() const { return data + header().defaults; }

    Allocator* allocator;
    u8* data = nullptr; // the whole resource, aligned to 16
    u32 size = 0;
    Array<ShaderProgram> programs;
    ShaderVariantStore variants;
};

bool read_shader_library_group(InputArchive& archive, ShaderLibraryGroup& group, u64 name);
bool read_shader_library(InputArchive& archive, ShaderLibrary& library, u64 name);

// Reads the block and checks its header, pass table, strings, defaults and list against it.
bool read_shader_resource(InputArchive& archive, ShaderResource& resource, u64 name);
// Reads the embedded program and variant archives and links them (for the running
// configuration only); false (logged) on damaged archives.
bool read_shader_resource_programs(ShaderResource& resource, u64 name);
// The resource's one shader, from its pass table (checked by read_shader_resource); a
// condition offset of -1 gives the empty condition.
void shader_resource_entry(const ShaderResource& resource, ShaderEntry& entry);

void* load_shader_library_group(void* user, const u64* name, InputArchive& archive,
                                Allocator& allocator, RenderResourceContext* context,
                                const EntryProperties* properties);
void unload_shader_library_group(void* user, void* data, Allocator& allocator,
                                 RenderResourceContext* context);
void* load_shader_library(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties* properties);
void unload_shader_library(void* user, void* data, Allocator& allocator,
                           RenderResourceContext* context);
void* load_shader_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                           RenderResourceContext* context, const EntryProperties* properties);
void unload_shader_resource(void* user, void* data, Allocator& allocator,
                            RenderResourceContext* context);

} // namespace korvalin

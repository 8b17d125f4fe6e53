// Feeds arbitrary bytes to the shader resource readers: byte 0's low bit chooses the byte order,
// bit 1 the form ("shader_library" or a "shader" block with its embedded archives). An accepted
// resource is walked whole: every program's passes and variant list, every alternative's
// condition to its NUL. The programs of a "shader" block then get its default values written into
// a data block of their size, and every variable is looked up there, as registration and the
// constant writers do. Anything else than a clean refusal is a fault.
#include "fuzz/fuzz_archive.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_library_resource.h"

#include <cstdlib>
#include <cstring>

using namespace korvalin;

namespace {

volatile u64 sink;

void walk(const Array<ShaderProgram>& programs) {
    for (const ShaderProgram& program : programs) {
        if (!program.variants)
            std::abort();
        for (const ShaderPass& pass : program.passes)
            sink = sink + pass.layer_name;
        for (const ShaderVariant& variant : program.variants->variants) {
            for (const ShaderStageCode& stage : variant.stages)
                sink = sink + stage.bytecode.size();
        }
    }
}

void walk(const ShaderEntry& entry) {
    for (const ShaderPassEntry& pass : entry.passes) {
        for (const ShaderAlternative& alternative : pass.alternatives)
            sink = sink + std::strlen(alternative.condition.c_str());
    }
}

// Registration's writes, bounded by the layout checks of the reader.
void write_constants(const Array<ShaderProgram>& programs, const void* defaults,
                     Allocator& allocator) {
    for (const ShaderProgram& program : programs) {
        u32 size = program.instance_data_size;
        if (size == 0 || size > 1 << 16)
            continue;
        u8* data = static_cast<u8*>(allocator.allocate(size, 16).pointer);
        std::memset(data, 0, size);
        write_shader_defaults(program, defaults, data);
        ShaderConstantBlock block{&program.resources, data, program.constant_buffers.size(),
                                  program.constant_buffers.data()};
        for (const ShaderConstantBufferDesc& desc : program.constant_buffers) {
            for (const ShaderVariable& variable : desc.variables) {
                ShaderVariableCursor cursor;
                cursor.init(variable.name, block);
                for (u32 offset : cursor.offsets) {
                    if (offset != ShaderVariableCursor::none)
                        std::memset(data + offset, 0xFF, cursor.size());
                }
            }
        }
        allocator.deallocate(data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 2 || size > 1 << 20)
        return 0;
    Allocator& allocator = fuzz_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    if (data[0] & 2) {
        ShaderResource resource(allocator);
        if (!read_shader_resource(archive, resource, 1))
            return 0;
        ShaderEntry entry(allocator);
        shader_resource_entry(resource, entry);
        walk(entry);
        if (read_shader_resource_programs(resource, 1)) {
            walk(resource.programs);
            write_constants(resource.programs, resource.defaults(), allocator);
        }
        return 0;
    }
    ShaderLibrary library(allocator);
    if (!read_shader_library(archive, library, 1))
        return 0;
    walk(library.programs);
    for (const ShaderEntry& entry : library.shaders)
        walk(entry);
    return 0;
}

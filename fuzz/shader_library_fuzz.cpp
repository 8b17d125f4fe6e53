// Feeds arbitrary bytes to the shader resource readers: byte 0's low bit chooses the byte order,
// bit 1 the form ("shader_library" or a "shader" block with its embedded archives). An accepted
// resource is walked whole: every program's passes and variant list, every alternative's
// condition to its NUL. Anything else than a clean refusal is a fault.
#include "fuzz/fuzz_archive.h"
#include "renderer/shader_library_resource.h"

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
        if (read_shader_resource_programs(resource, 1))
            walk(resource.programs);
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

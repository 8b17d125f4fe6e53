/*
 * Builds shader descriptions for tests from the inside out: variables go into a constant buffer,
 * buffers and resources into a program, and programs into a library, which is written to bytes in
 * memory and read back. The builders do not compare offsets with sizes, so a bad layout travels as
 * far as LoadedLibrary, where ok holds the reader's answer.
 */
#include "tests/support/shader_fixture.h"

#include "foundation/memory/memory_globals.h"
#include "tests/support/data_fixture.h"

namespace korvalin::test {

using namespace data_writer;

ShaderConstantBufferDescription constant_buffer(std::initializer_list<ConstantVariable> variables,
                                                u32 size, u32 offset) {
    ShaderConstantBufferDescription buffer;
    // Each variable goes in as type, count, name id, offset, which is not the field order of
    // ConstantVariable.
    for (const ConstantVariable& v : variables)
        buffer.variables.insert(buffer.variables.end(),
                                {v.type, v.count, id32_of(v.name), v.offset});
    buffer.size = size;
    buffer.offset = offset;
    return buffer;
}

ShaderProgramDesc program_layout(const char* name, u32 data_size,
                                 std::vector<ShaderProgramResourceDesc> resources,
                                 std::vector<ShaderConstantBufferDescription> buffers) {
    ShaderProgramDesc program;
    program.name = name;
    program.instance_data_size = data_size;
    program.resources = std::move(resources);
    program.constant_buffers = std::move(buffers);
    program.passes = {{"opaque", false, ""}};
    return program;
}

ShaderLibraryDesc library_of(std::vector<ShaderProgramDesc> programs) {
    ShaderLibraryDesc library;
    // The name and the count are read before programs is moved from below; an empty list makes
    // at(0) throw.
    library.shaders = {{"s", {{"default", {{programs.at(0).name, ""}}}}}};
    for (size_t i = 0; i < programs.size(); ++i)
        library.variants.push_back({ShaderVariantDesc{}});
    library.programs = std::move(programs);
    return library;
}

LoadedLibrary::LoadedLibrary(const ShaderLibraryDesc& desc) : library(default_allocator()) {
    std::string bytes = shader_library_resource(desc);
    InputArchive archive = memory_archive(bytes, default_allocator());
    ok = read_shader_library(archive, library, 0x32);
}

} // namespace korvalin::test

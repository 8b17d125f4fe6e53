// Shader programs for tests, stated as their constant layouts: the data writer writes them as a
// library and the engine's reader reads them back, so that a test's program has passed the same
// checks as a loaded one.
#pragma once

#include "renderer/shading/shader_library_resource.h"
#include "tests/support/name_ids.h"
#include "tools/data_writer/shader_library_writer.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace korvalin::test {

// The value at a byte offset of a data block.
template <class T> T read_at(const u8* data, u32 offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

struct ConstantVariable {
    const char* name;
    u32 type;
    u32 count;
    u32 offset; // in its buffer
};

// A buffer description in the writer's form.
data_writer::ShaderConstantBufferDescription
constant_buffer(std::initializer_list<ConstantVariable> variables, u32 size, u32 offset);

// A program drawing in layer "opaque" with these resources (name, kind, slot offset) and buffer
// descriptions.
data_writer::ShaderProgramDesc
program_layout(const char* name, u32 data_size,
               std::vector<data_writer::ShaderProgramResourceDesc> resources,
               std::vector<data_writer::ShaderConstantBufferDescription> buffers);

// The programs, each with one empty variant, and shader "s" whose pass "default" draws with the
// first.
data_writer::ShaderLibraryDesc library_of(std::vector<data_writer::ShaderProgramDesc> programs);

// A library read back; ok is false when the reader refused it.
struct LoadedLibrary {
    explicit LoadedLibrary(const data_writer::ShaderLibraryDesc& desc);
    ShaderLibrary library;
    bool ok = false;
};

} // namespace korvalin::test

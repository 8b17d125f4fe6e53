// "shader_library_group", "shader_library" and "shader" resources from their parts. Variants
// carry their bytecode as given (empty stages are absent) and their binding tables as written,
// so that a test can put a slot out of range.
//
// Tool code: pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

struct ShaderAlternativeDesc {
    std::string program; // IdHash32 of the name
    std::string condition;
};

struct ShaderPassDesc {
    std::string pass;
    std::vector<ShaderAlternativeDesc> alternatives;
};

struct ShaderEntryDesc {
    std::string name;
    std::vector<ShaderPassDesc> passes;
};

struct ShaderProgramResourceDesc {
    std::string name;
    uint32_t kind = 0;
    uint32_t slot_offset = 0;
};

struct ShaderConstantBufferDescription {
    std::vector<uint32_t> variables; // four words each: type, count, name, offset
    uint32_t size = 0;
    uint32_t offset = 0;
};

struct ShaderProgramPassDesc {
    std::string layer; // "" for none
    bool instanced = false;
    std::string pass_flag;
};

struct ShaderProgramDesc {
    std::string name; // its id is the IdHash32
    uint32_t instance_data_size = 0;
    std::vector<ShaderProgramResourceDesc> resources;
    std::vector<ShaderConstantBufferDescription> constant_buffers;
    std::vector<ShaderProgramPassDesc> passes;
    uint32_t sort_word = 0;
};

struct ShaderStageDesc {
    std::string bytecode;
    std::vector<uint32_t> constant_buffers; // four words each, slot third
    std::vector<uint32_t> resource_views;   // four words each, slot third
    std::vector<uint32_t> unordered_access; // four words each, slot third
    std::vector<uint32_t> samplers;         // three words each, slot second
};

struct ShaderVariantDesc {
    std::vector<uint32_t> render_states;     // pairs: id, value (binding byte and second value 0)
    ShaderStageDesc stages[6];               // vertex, domain, hull, geometry, pixel, compute
    std::vector<uint32_t> instancing_copies; // four words each
    uint32_t instance_record_size = 0;
    std::vector<uint32_t> stream_output; // five words each
};

struct ShaderLibraryDesc {
    std::vector<ShaderProgramDesc> programs;
    std::vector<ShaderEntryDesc> shaders;
    std::vector<std::vector<ShaderVariantDesc>> variants; // one list per program
};

std::string shader_library_group_resource(const std::vector<std::string>& libraries);
std::string shader_library_resource(const ShaderLibraryDesc& library);

// The archive forms embedded in a "shader" resource.
std::string shader_programs_archive(const std::vector<ShaderProgramDesc>& programs);
std::string shader_variants_archive(const std::vector<std::vector<ShaderVariantDesc>>& variants);

struct ShaderDefaultDesc {
    std::string variable;
    std::vector<uint32_t> value; // one to four words
};

// A "shader" resource: one shader (its passes' alternatives), its programs, default values and
// the render configurations it was compiled for. An empty condition is written as offset -1.
std::string shader_resource(const ShaderEntryDesc& shader, const ShaderLibraryDesc& programs,
                            const std::vector<ShaderDefaultDesc>& defaults,
                            const std::vector<std::string>& render_configs);

} // namespace korvalin::data_writer

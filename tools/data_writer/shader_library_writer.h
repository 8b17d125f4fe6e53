// "shader_library_group", "shader_library" and "shader" resources from their parts. Variants
// carry their bytecode as given (empty stages are absent) and their binding tables as written,
// so that a test can put a slot out of range.
//
// From text, statements one a line (statements.h), for a library or a stand-alone shader:
//
//   program NAME [size=N] [sort=N]      a program and its instance data size
//   pass [LAYER] [flag=NAME] [instanced]  a pass of the last program (no LAYER: layer 0)
//   resource NAME kind=K offset=O       a named resource of the last program
//   variant                             a further variant of the last program (the first
//                                       exists with the program)
//   state ID VALUE                      a render state of the last variant (Direct3D 11 values)
//   sampler NAME [ID VALUE]...          a sampler state of the last variant: the states of the
//                                       shader's sampler NAME, by sampler-state id (Direct3D 11
//                                       values; floats as their bits)
//   stream_output SEMANTIC [index=N] [start=N] [count=N] [slot=N]
//                                       a stream-output entry of the last variant: SEMANTIC
//                                       position, normal or texcoord; the semantic index, first
//                                       component (0), component count (4) and output slot (0);
//                                       the capturing stage's code (geometry, else vertex)
//                                       declares transform feedback of whole outputs (start 0,
//                                       all their components), packed per slot in entry order
//   instancing SIZE buffer=RESOURCE first=BUFFER.VARIABLE
//                                       the last variant draws instanced runs as one draw: SIZE
//                                       bytes per instance record; the instance buffer's handle
//                                       goes to the slot of resource RESOURCE (a texture slot,
//                                       which the code reads as a typed buffer) and the group's
//                                       first element, a float, to the constant VARIABLE of the
//                                       local constant buffer BUFFER
//   instance_copy BUFFER.VARIABLE at=OFFSET
//                                       a copy of the last variant: the whole constant VARIABLE
//                                       of local constant buffer BUFFER, from each draw's
//                                       constants into its record at byte OFFSET (a 4x4 matrix
//                                       lands transposed); names are resolved against the
//                                       program's layout, and a copy must fit in the record
//   stage STAGE PATH entry=NAME [define=D[,D...]]  an HLSL source compiled for the last
//                                       variant's vertex, domain, hull, geometry, pixel or compute
//                                       stage, each D a macro NAME or NAME=VALUE; its slot tables
//                                       come from the compiled code
//   shader NAME                         a shader (a library may hold several, a stand-alone one)
//   alternative PASS PROGRAM [CONDITION...]  an alternative of the last shader's pass PASS
//                                       (made at its first alternative); the condition is the
//                                       rest of the line, none for always
//   config NAME                         stand-alone only: a render configuration it is for
//   default VARIABLE WORD...            stand-alone only: one to four words of a default value
//
// A program with compiled stages is laid out from its code: every constant buffer, texture and
// unordered-access view the stages use is a resource of its name (a local constant buffer, or
// an 8-byte handle slot: kind 2 for a texture, 4 for an unordered-access view) unless a resource
// statement declared it, which keeps that statement's kind and offset (kind=1 shares a constant
// buffer between programs). Undeclared slots follow the declared ones, local buffers' values
// follow the slots aligned to 16, the instance data grows to hold them (size= is a minimum), and
// every constant buffer is described by the members the engine can write (float scalars,
// vectors, 4x4 matrices, arrays of them packed back to back), so that automatic variables,
// material constants and shared buffers find them. A constant buffer that two stages declare
// differently is refused.
//
// Paths start at base_directory unless absolute; it is also the folder the HLSL sources'
// quoted includes are found in (shader_compiler.h), and none may reach outside it.
//
// Tool code: pure functions, safe on any thread. The text forms throw std::invalid_argument
// naming the line for what they cannot write, and naming the file and line of an HLSL source
// that does not compile.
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

struct ShaderSamplerStateDesc {
    std::string name;             // the sampler's name; its id is the IdHash32
    std::vector<uint32_t> states; // pairs: id, value (binding byte and second value 0)
};

struct ShaderVariantDesc {
    std::vector<uint32_t> render_states; // pairs: id, value (binding byte and second value 0)
    std::vector<ShaderSamplerStateDesc> sampler_states;
    ShaderStageDesc stages[6];               // vertex, domain, hull, geometry, pixel, compute
    // Four words each: resource index of a local constant buffer, byte offset in its values,
    // byte offset in the record, bytes.
    std::vector<uint32_t> instancing_copies;
    uint32_t instance_record_size = 0;
    uint32_t instance_buffer_offset = 0; // the data block's slot that receives the buffer handle
    uint32_t first_element_variable = 0; // resource index of a local constant buffer
    uint32_t first_element_offset = 0;   // byte offset in its values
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

// A library from text; a group's text is its library names separated by blanks.
std::string write_shader_library(const std::string& text, const std::string& base_directory);
std::string write_shader_library_group(const std::string& names);
// A stand-alone "shader" resource from text: exactly one shader.
std::string write_shader_resource(const std::string& text, const std::string& base_directory);

} // namespace korvalin::data_writer

// The data writer's shader step: HLSL compiled to SPIR-V with glslang, the SPIR-V made fit for
// the Direct3D 11 layer, and the layer's shader blob around it (platform/d3d11/shader_blob.h).
//
// The compiler runs as glslangValidator in a temporary folder, with HLSL's register numbers
// mapped to the layer's bindings (a stage's class base plus the register), semantics kept as
// SPIR-V's UserSemantic decorations, and the defines given. Storage images that the shader only
// writes get an unknown format, so any format of a view can be bound to them. Reflection then
// lists the inputs (semantic, index, location, component type and count) and the resources
// (class, register, binding, descriptor type, constant-buffer size rounded up to 16 bytes, and
// a constant buffer's members the engine can describe).
//
// A source's quoted #include names a file of its include folder (the shader library's own), by a
// path relative to it; an included file's own includes are looked for beside it first. A name
// that could lead elsewhere (absolute, with a ".." step, or a link out of the folder) is refused
// before the compiler runs, since glslang itself would open any path it is given: a data project
// must not read arbitrary files of the machine. Without an include folder nothing is included.
//
// A compute entry whose compiled module writes no image, buffer or atomic (glslang keeps nothing
// after an unconditional return) is refused: it would dispatch and do nothing.
//
// Tool code: throws std::invalid_argument with the compiler's output when the source does not
// compile or uses what the blob cannot say, for an include it refuses, or for a compute entry
// that writes nothing;
// std::runtime_error when the compiler cannot run.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

struct HlslShader {
    std::string source;
    std::string entry;
    std::string stage; // "vertex", "hull", "domain", "geometry", "pixel" or "compute"
    std::vector<std::string> defines; // "NAME" or "NAME=VALUE"
    std::string include_folder = {};  // where quoted #include names are found; empty: none
};

struct ShaderInput {
    std::string semantic; // without its index: "TEXCOORD"
    uint32_t semantic_index = 0;
    uint32_t location = 0;
    uint32_t component_type = 3; // 1 uint, 2 int, 3 float
    uint32_t component_count = 4;
};

// A member of a constant buffer as the engine's constant layouts say it: a float scalar, vector
// or 4x4 matrix, or an array of one whose elements lie back to back (ShaderVariableType's
// numbers). Members of any other type or packing are left out: the engine could not write them.
struct ShaderConstant {
    std::string name;
    uint32_t type = 0;
    uint32_t count = 1;
    uint32_t offset = 0; // from the start of the buffer
};

struct ShaderResource {
    std::string name;
    uint32_t resource_class = 0; // 0 t, 1 s, 2 b, 3 u
    uint32_t slot = 0;
    uint32_t binding = 0;
    uint32_t descriptor_type = 0;               // Vulkan's number
    uint32_t size = 0;                          // constant buffers only
    std::vector<ShaderConstant> constants = {}; // constant buffers only, in member order
};

struct ShaderReflection {
    uint32_t stage = 0; // ShaderStage's number
    std::string entry;
    std::vector<ShaderInput> inputs;
    std::vector<ShaderResource> resources;
};

// The whole step: a blob the layer reads.
std::string compile_hlsl(const HlslShader& shader);

// The stage's number in the blob ("vertex" 0 ... "compute" 5); std::invalid_argument otherwise.
uint32_t shader_stage_number(const std::string& stage);

// Its pieces, for tests that damage one.
std::vector<uint32_t> compile_to_spirv(const HlslShader& shader);
// Storage images never read get an unknown format (and the capability to write them so).
void make_write_only_images_formatless(std::vector<uint32_t>& spirv);
ShaderReflection reflect(const std::vector<uint32_t>& spirv, uint32_t stage);
// Transform feedback for a variant's stream-output entries (five words each: semantic 0
// POSITION, 1 NORMAL, 2 TEXCOORD; semantic index; start component; component count; slot): each
// entry's output is captured whole into its slot's buffer after the slot's earlier entries, every
// buffer's stride is the bytes of its entries, and the module declares the capability and the
// entry point's mode. std::invalid_argument for an entry whose output the stage does not write,
// or that names only some of its components.
void add_transform_feedback(std::vector<uint32_t>& spirv, const std::vector<uint32_t>& entries);
std::string shader_blob(const ShaderReflection& reflection, const std::vector<uint32_t>& spirv);

} // namespace korvalin::data_writer

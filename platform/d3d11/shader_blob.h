// The layer's shader bytecode: SPIR-V in a blob of our own, which the data writer compiles from
// HLSL and which shader creation and input-layout creation read.
//
// Layout, little-endian 32-bit words throughout:
//   header        magic "KSHB", version, stage, input count, resource count, size of the string
//                 area in bytes (a multiple of 4), SPIR-V word count, 0
//   inputs        per input: semantic (string offset), semantic index, location, component type
//                 (1 uint, 2 int, 3 float, the platform's numbers), component count 1 to 4
//   resources     per resource: name (string offset), class (t, s, b, u), slot, binding,
//                 Vulkan descriptor type, constant-buffer size in bytes (0 for other classes)
//   strings       zero-terminated texts; the entry point's name is at offset 0
//   SPIR-V        the module's words
//
// A resource's binding is the stage's class base plus its slot (binding_of), the same when the
// data writer compiles and when the layer binds.
//
// The blob comes from data files: read_shader_blob checks all of it before anything uses it.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalin::d3d11 {

constexpr uint32_t shader_blob_magic = 0x4248534B; // "KSHB"
constexpr uint32_t shader_blob_version = 1;

enum class ShaderStage : uint32_t { vertex, hull, domain, geometry, pixel, compute, count };

// The register classes of HLSL: t (shader resources), s (samplers), b (constant buffers),
// u (unordered access).
enum class ResourceClass : uint32_t { texture, sampler, constant_buffer, unordered_access, count };

// How many registers of each class a stage has, as the platform counts them.
constexpr uint32_t class_slots[] = {128, 16, 14, 64};
// Where each class starts within a stage's range of 256 bindings.
constexpr uint32_t class_base[] = {0, 128, 144, 160};

constexpr uint32_t binding_of(ShaderStage stage, ResourceClass resource_class, uint32_t slot) {
    return uint32_t(stage) * 256 + class_base[uint32_t(resource_class)] + slot;
}

struct ShaderBlobHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t stage;
    uint32_t input_count;
    uint32_t resource_count;
    uint32_t strings_size;
    uint32_t spirv_word_count;
    uint32_t reserved;
};

struct ShaderBlobInput {
    uint32_t semantic;
    uint32_t semantic_index;
    uint32_t location;
    uint32_t component_type;
    uint32_t component_count;
};

struct ShaderBlobResource {
    uint32_t name;
    uint32_t resource_class;
    uint32_t slot;
    uint32_t binding;
    uint32_t descriptor_type;
    uint32_t size;
};

// A checked blob: every pointer points into the bytes it was read from.
struct ShaderBlob {
    ShaderStage stage;
    const char* entry;
    const ShaderBlobInput* inputs;
    uint32_t input_count;
    const ShaderBlobResource* resources;
    uint32_t resource_count;
    const char* strings; // semantic and name offsets count from here
    const uint32_t* spirv;
    uint32_t spirv_word_count;

    const char* text(uint32_t offset) const { return strings + offset; }
};

// Checks the bytes (4-byte aligned) and fills out; on failure returns false with error naming
// what is wrong (a static text).
bool read_shader_blob(const void* bytes, size_t size, ShaderBlob& out, const char** error);

} // namespace korvalin::d3d11

/*
 * Turns a block of shader bytes into a ShaderBlob whose pointers lead straight into those bytes,
 * so the caller must keep them in place while the result is used. The checks run in a fixed order:
 * the header fields, the offsets computed from them, the string area, then the input and resource
 * tables that refer to it, and last the start of the SPIR-V. Later checks read memory that earlier
 * ones have bounded, so their order matters.
 */
#include "platform/d3d11/shader_blob.h"

#include <cstring>

namespace korvalin::d3d11 {

namespace {

constexpr uint32_t spirv_magic = 0x07230203;
constexpr uint32_t max_inputs = 32;
constexpr uint32_t max_resources = 1024;

// The descriptor types a class may take, as a bit mask of Vulkan's numbers: sampled image 2,
// uniform texel buffer 4 or storage buffer 7 for t; sampler 0 for s; uniform buffer 6 for b;
// storage image 3, storage texel buffer 5 or storage buffer 7 for u.
constexpr uint32_t allowed_types[] = {1u << 2 | 1u << 4 | 1u << 7, 1u << 0, 1u << 6,
                                      1u << 3 | 1u << 5 | 1u << 7};

// Returns false so that a check can refuse and leave in one statement; error may be null when the
// caller wants no text.
bool fail(const char** error, const char* text) {
    if (error)
        *error = text;
    return false;
}

} // namespace

bool read_shader_blob(const void* bytes, size_t size, ShaderBlob& out, const char** error) {
    const auto* start = static_cast<const uint8_t*>(bytes);
    // The tables and the SPIR-V are read in place as 32-bit words, which needs this alignment.
    if (!bytes || reinterpret_cast<uintptr_t>(bytes) % 4 != 0)
        return fail(error, "shader blob missing or not 4-byte aligned");
    if (size < sizeof(ShaderBlobHeader))
        return fail(error, "shader blob shorter than its header");
    ShaderBlobHeader header;
    std::memcpy(&header, start, sizeof header);
    if (header.magic != shader_blob_magic)
        return fail(error, "not a shader blob");
    if (header.version != shader_blob_version)
        return fail(error, "shader blob of another version");
    if (header.stage >= uint32_t(ShaderStage::count))
        return fail(error, "shader blob of an unknown stage");
    if (header.input_count > max_inputs || header.resource_count > max_resources)
        return fail(error, "shader blob with too many inputs or resources");
    // At least one word here lets the first and last characters be read below, and whole words
    // keep the SPIR-V aligned.
    if (header.strings_size == 0 || header.strings_size % 4 != 0)
        return fail(error, "shader blob strings not a whole number of words");
    // Sums are 64-bit because a word count times 4 can pass 32 bits. With 1 input, 2 resources, 16
    // string bytes and 5 words: resources at 52, strings at 100, SPIR-V at 116, end 136.
    uint64_t inputs_at = sizeof header;
    uint64_t resources_at = inputs_at + uint64_t(header.input_count) * sizeof(ShaderBlobInput);
    uint64_t strings_at =
        resources_at + uint64_t(header.resource_count) * sizeof(ShaderBlobResource);
    uint64_t spirv_at = strings_at + header.strings_size;
    uint64_t end = spirv_at + uint64_t(header.spirv_word_count) * 4;
    if (end != size)
        return fail(error, "shader blob size does not match its header");

    const char* strings = reinterpret_cast<const char*>(start + strings_at);
    if (strings[header.strings_size - 1] != 0)
        return fail(error, "shader blob strings not terminated");
    auto valid_text = [&](uint32_t offset) {
        // A text starts at offset 0 or just after a zero: in "main", zero, "POS", offset 5 passes
        // and 6 does not.
        return offset < header.strings_size && (offset == 0 || strings[offset - 1] == 0);
    };
    if (strings[0] == 0)
        return fail(error, "shader blob without an entry point");

    const auto* inputs = reinterpret_cast<const ShaderBlobInput*>(start + inputs_at);
    for (uint32_t i = 0; i < header.input_count; ++i) {
        const ShaderBlobInput& input = inputs[i];
        if (!valid_text(input.semantic) || strings[input.semantic] == 0)
            return fail(error, "shader blob input without a semantic");
        if (input.component_type < 1 || input.component_type > 3 || input.component_count < 1 ||
            input.component_count > 4 || input.location >= max_inputs)
            return fail(error, "shader blob input of an unknown kind");
    }
    const auto* resources = reinterpret_cast<const ShaderBlobResource*>(start + resources_at);
    for (uint32_t i = 0; i < header.resource_count; ++i) {
        const ShaderBlobResource& resource = resources[i];
        if (!valid_text(resource.name))
            return fail(error, "shader blob resource name outside the strings");
        // Must come before the class indexes class_slots and allowed_types.
        if (resource.resource_class >= uint32_t(ResourceClass::count))
            return fail(error, "shader blob resource of an unknown class");
        auto resource_class = ResourceClass(resource.resource_class);
        // For example, sampler slot 2 of the pixel stage must have binding 4 * 256 + 128 + 2 =
        // 1154.
        if (resource.slot >= class_slots[resource.resource_class] ||
            resource.binding !=
                binding_of(ShaderStage(header.stage), resource_class, resource.slot))
            return fail(error, "shader blob resource slot or binding out of range");
        // The bound comes first because shifting a 32-bit value by 32 or more is undefined.
        if (resource.descriptor_type > 31 ||
            !(allowed_types[resource.resource_class] & (1u << resource.descriptor_type)))
            return fail(error, "shader blob resource of a descriptor type its class cannot have");
        // Comparing the two truths demands a size for constant buffers and zero for the other
        // classes.
        if ((resource_class == ResourceClass::constant_buffer) != (resource.size != 0) ||
            resource.size > 65536)
            return fail(error, "shader blob constant buffer size out of range");
    }
    const auto* spirv = reinterpret_cast<const uint32_t*>(start + spirv_at);
    if (header.spirv_word_count < 5 || spirv[0] != spirv_magic)
        return fail(error, "shader blob without a SPIR-V module");

    // Written only once every check has passed, so a failure leaves out untouched.
    out.stage = ShaderStage(header.stage);
    out.entry = strings;
    out.inputs = inputs;
    out.input_count = header.input_count;
    out.resources = resources;
    out.resource_count = header.resource_count;
    out.strings = strings;
    out.spirv = spirv;
    out.spirv_word_count = header.spirv_word_count;
    return true;
}

} // namespace korvalin::d3d11

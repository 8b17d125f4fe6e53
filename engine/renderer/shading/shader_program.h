// ShaderProgram: one compiled program of a shader library or "shader" resource, with its named
// resources, constant-buffer descriptions, passes and the variants the device builds from. Each
// pass caches, per layer configuration (by the configuration's slot index, at most eight), the
// sort data the render contexts put into their keys: the pass's key (layer bits, pass number,
// instanced bit), its shader-pass-flag mask and its layer word (the layer's sort mode).
//
// read_shader_programs and read_shader_variant_lists parse the archive forms. Everything they
// read is bounded by the archive (counts by the bytes left), every binding table is checked
// against the device's slot limits, and a program's constant layout against its instance data
// size (slots, local buffers and every variable inside its buffer), so that the constant
// writers can trust the offsets; a damaged or out-of-range record fails the whole read with a
// message naming the resource, and the output is left empty.
//
// Owned by the resource that loaded it, from that resource's allocator; read-only once
// resolved, so any thread may read it.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class InputArchive;
class LayerConfigs;
struct ShaderVariantList;

constexpr u32 max_layer_configs = 8;

// Kinds 0 and 1 have a 24-byte slot (a constant-buffer description); the others an 8-byte slot
// whose first word is the handle of what is bound there.
enum ShaderResourceKind : u32 {
    shader_resource_local_constants = 0,
    shader_resource_shared_constants = 1,
    shader_resource_texture = 2,
    shader_resource_kind_count = 5,
};

// A named resource of the program: its kind and the byte offset of its slot in the instance data.
struct ShaderProgramResource {
    u32 name = 0;
    u32 kind = 0;
    u32 slot_offset = 0;
};

// Variable types. Elements are packed back to back, so an array's stride is its element size.
enum ShaderVariableType : u32 {
    shader_scalar = 0,
    shader_vector2 = 1,
    shader_vector3 = 2,
    shader_vector4 = 3,
    shader_matrix4x4 = 4,
    shader_scalar_array = 5,
    shader_vector2_array = 6,
    shader_vector3_array = 7,
    shader_vector4_array = 8,
    shader_matrix4x4_array = 9,
    shader_variable_none = 10,
};

// Offset is relative to the start of its constant buffer's values (in a ShaderConstantSet after
// rebuild, to the start of the data block).
struct ShaderVariable {
    u32 type = 0;
    u32 count = 0;
    u32 name = 0;
    u32 offset = 0;
};
static_assert(sizeof(ShaderVariable) == 16);

// Bytes of one element of a type; 0 for none and for unknown types.
inline u32 shader_element_size(u32 type) {
    constexpr u8 sizes[] = {4, 8, 12, 16, 64, 4, 8, 12, 16, 64};
    return type < shader_variable_none ? sizes[type] : 0;
}
// Bytes a variable occupies: element size times count, a count of 0 counting as 1.
inline u64 shader_variable_size(const ShaderVariable& variable) {
    return u64(shader_element_size(variable.type)) * (variable.count ? variable.count : 1);
}
// Bytes of a resource's slot in the data block by its kind; 0 for an unknown kind.
inline u32 shader_slot_size(u32 kind) {
    return kind <= shader_resource_shared_constants ? 24
           : kind < shader_resource_kind_count      ? 8
                                                    : 0;
}

struct ShaderConstantBufferDesc {
    explicit ShaderConstantBufferDesc(Allocator& allocator) : variables(allocator) {}

    PodArray<ShaderVariable> variables;
    u32 size = 0;
    u32 offset = 0;
};

struct ShaderPassLayerData {
    u64 mask = 0;
    u32 layer_word = 0; // the layer's sort mode
    u64 key = 0;        // 0: the pass does not draw in that layer configuration
};

struct ShaderPass {
    u32 layer_name = 0;
    u8 instanced = 0;
    u32 pass_flag_name = 0;
    ShaderPassLayerData layer_configs[max_layer_configs];
};

// Sets bit 19 of a pass's keys: the pass draws instanced.
constexpr u64 shader_pass_instanced_bit = 0x80000;

struct ShaderProgram {
    explicit ShaderProgram(Allocator& allocator)
        : resources(allocator), constant_buffers(allocator), passes(allocator),
          bindings(allocator) {}

    // For each layer configuration, the key, mask and layer word of every pass.
    void resolve_passes(const LayerConfigs& layer_configs);

    u32 id = 0;
    u32 instance_data_size = 0; // bytes of the per-instance constant block
    PodArray<ShaderProgramResource> resources;
    Array<ShaderConstantBufferDesc> constant_buffers; // one per resource of kind 0 or 1
    PodArray<ShaderPass> passes;
    u32 sort_word = 0; // non-zero: the pass number + 1 goes into key bits 52 and up
    // The constant-buffer resources of the program's descriptions, filled by the shader manager.
    PodArray<RenderConstantBuffer> bindings;
    const ShaderVariantList* variants = nullptr;
};

// A render or sampler state: an id, a binding byte and two value words (Direct3D 11 values).
struct RenderStateEntry {
    u32 id = 0;
    u8 binding = 0;
    u32 value = 0;
    u32 second_value = 0;
};

struct SamplerStates {
    explicit SamplerStates(Allocator& allocator) : states(allocator) {}

    u32 name = 0;
    PodArray<RenderStateEntry> states;
};

struct ConstantBufferBinding {
    u32 variable = 0;
    u32 size = 0;
    u32 slot = 0;
    u32 unused = 0;
};

struct ResourceViewBinding {
    u32 sampler_name = 0;
    u32 variable = 0;
    u32 slot = 0;
    u32 unused = 0;
};

struct UnorderedAccessBinding {
    u32 unused = 0;
    u32 variable = 0;
    u32 slot = 0;
    u32 unused_too = 0;
};

struct SamplerBinding {
    u32 sampler_name = 0;
    u32 slot = 0;
    u32 unused = 0;
};

// Device slot limits that every binding table is checked against at load.
constexpr u32 max_constant_buffer_slots = 14;
constexpr u32 max_resource_view_slots = 128;
constexpr u32 max_sampler_slots = 16;
constexpr u32 max_unordered_access_slots = 8;
constexpr u32 max_stream_output_slots = 4;
constexpr u32 max_stream_output_semantic = 2; // POSITION, NORMAL, TEXCOORD

// Vertex, domain, hull, geometry, pixel, compute.
constexpr u32 shader_stage_count = 6;

struct ShaderStageCode {
    explicit ShaderStageCode(Allocator& allocator)
        : bytecode(allocator), constant_buffers(allocator), resource_views(allocator),
          unordered_access(allocator), samplers(allocator) {}

    PodArray<u8> bytecode; // empty: the stage is absent
    PodArray<ConstantBufferBinding> constant_buffers;
    PodArray<ResourceViewBinding> resource_views;
    PodArray<UnorderedAccessBinding> unordered_access;
    PodArray<SamplerBinding> samplers;
};

struct InstancingCopy {
    u32 variable = 0;
    u32 source_offset = 0;
    u32 destination_offset = 0;
    u32 size = 0;
};

struct ShaderInstancing {
    explicit ShaderInstancing(Allocator& allocator) : copies(allocator) {}

    PodArray<InstancingCopy> copies;
    u32 record_size = 0;
    u32 buffer_offset = 0;
    u32 first_element_variable = 0;
    u32 first_element_offset = 0;
};

struct StreamOutputEntry {
    u32 semantic = 0; // 0 POSITION, 1 NORMAL, 2 TEXCOORD
    u32 semantic_index = 0;
    u32 start_component = 0;
    u32 component_count = 0;
    u32 slot = 0;
};

struct ShaderVariant {
    explicit ShaderVariant(Allocator& allocator)
        : render_states(allocator),
          sampler_states(allocator), stages{ShaderStageCode(allocator), ShaderStageCode(allocator),
                                            ShaderStageCode(allocator), ShaderStageCode(allocator),
                                            ShaderStageCode(allocator), ShaderStageCode(allocator)},
          instancing(allocator), stream_output(allocator) {}

    PodArray<RenderStateEntry> render_states;
    Array<SamplerStates> sampler_states;
    ShaderStageCode stages[shader_stage_count];
    ShaderInstancing instancing;
    PodArray<StreamOutputEntry> stream_output;
};

struct ShaderVariantList {
    explicit ShaderVariantList(Allocator& allocator) : variants(allocator) {}

    Array<ShaderVariant> variants;
};

// The variant lists of a library or resource, one per program.
struct ShaderVariantStore {
    explicit ShaderVariantStore(Allocator& allocator) : lists(allocator) {}
    virtual ~ShaderVariantStore() = default;

    u32 kind = 0;
    Array<ShaderVariantList> lists;
};

// An Array of ShaderProgram; false (logged with name, programs empty) on damaged data.
bool read_shader_programs(InputArchive& archive, Array<ShaderProgram>& programs, u64 name);
// An Array of ShaderVariantList, checked; false (logged, lists empty) on damaged data.
bool read_shader_variant_lists(InputArchive& archive, Array<ShaderVariantList>& lists, u64 name);
// Points each program at the variant list of its index; false (logged) when there are fewer
// lists than programs.
bool link_shader_variants(Array<ShaderProgram>& programs, const Array<ShaderVariantList>& lists,
                          u64 name);

} // namespace korvalin

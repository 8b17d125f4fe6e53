/*
 * Checks the descriptions and bytecode given for shaders, fixed-function states and input layouts,
 * and makes the objects that hold them. The creation calls share one order: clear the out pointer,
 * validate, stop with s_false if the caller gave no out pointer, ask the back end, and only then
 * allocate the object. A broken rule is normally reported with the call's name and answered with
 * e_invalid_arg. The objects keep their own copies of caller data, so the caller's arrays and
 * strings may go once the call returns.
 */
#include "platform/d3d11/pipeline_objects.h"

#include "platform/d3d11/backend.h"
#include "platform/d3d11/device.h"
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

namespace korvalin::d3d11 {

// Serials start at 1 and are unique across threads, so 0 is free to mean that none has been given
// yet.
uint64_t next_object_serial() {
    static std::atomic<uint64_t> serials{0};
    return ++serials;
}

namespace {

constexpr uint32_t max_input_elements = 32;
constexpr uint32_t input_slots = 16;
constexpr uint32_t max_so_entries = 64;
constexpr uint32_t so_buffers = 4;
constexpr uint32_t so_streams = 4;

// The serial of input layouts that feed a vertex shader alike: the same formats, slots, offsets,
// rates and locations. A vertex declaration made again with the same elements (a render
// configuration reloaded) so draws with the pipelines made for its predecessor, where a serial of
// its own would have the back end make and keep new ones each time. The table holds one entry
// per distinct layout the process has made.
uint64_t input_layout_serial(const std::vector<InputElementDesc>& elements,
                             const std::vector<uint32_t>& locations) {
    // Six numbers per element, in declaration order, so the same elements in another order make
    // another key. Semantic names are left out because the location already says which shader
    // input an element feeds; two layouts that differ only in unmatched names share a serial.
    std::vector<uint32_t> key;
    key.reserve(elements.size() * 6);
    for (size_t i = 0; i < elements.size(); ++i) {
        const InputElementDesc& element = elements[i];
        key.insert(key.end(),
                   {uint32_t(element.Format), element.InputSlot, element.AlignedByteOffset,
                    uint32_t(element.InputSlotClass), element.InstanceDataStepRate, locations[i]});
    }
    static std::mutex lock;
    static std::map<std::vector<uint32_t>, uint64_t> serials;
    // Held over both lookup and insertion, so two threads making the same layout at once get one
    // serial.
    std::lock_guard guard(lock);
    // One search serves both outcomes: a new key goes in with 0 and gets its real serial below, a
    // known key keeps the one it has.
    auto [entry, added] = serials.try_emplace(std::move(key), 0);
    if (added)
        entry->second = next_object_serial();
    return entry->second;
}

bool in_range(uint32_t value, uint32_t low, uint32_t high) {
    return value >= low && value <= high;
}

bool valid_comparison(uint32_t function) {
    return in_range(function, comparison::never, comparison::always);
}

bool valid_stencil_face(const DepthStencilOpDesc& face) {
    return in_range(face.StencilFailOp, stencil_op::keep, stencil_op::decrement) &&
           in_range(face.StencilDepthFailOp, stencil_op::keep, stencil_op::decrement) &&
           in_range(face.StencilPassOp, stencil_op::keep, stencil_op::decrement) &&
           valid_comparison(face.StencilFunc);
}

bool valid_blend(uint32_t factor) {
    // The platform's blend factors have a gap at 12 and 13, so the range test alone would let two
    // undefined values through.
    return in_range(factor, blend::zero, blend::inv_src1_alpha) && factor != 12 && factor != 13;
}

// Alpha factors may not name a colour.
bool valid_alpha_blend(uint32_t factor) {
    switch (factor) {
    case blend::src_color:
    case blend::inv_src_color:
    case blend::dest_color:
    case blend::inv_dest_color:
    case blend::src1_color:
    case blend::inv_src1_color:
        return false;
    default:
        return valid_blend(factor);
    }
}

// This and the other fault functions return null for a good description, else a fixed text that
// the caller puts after the call's name in its report. The first fault found wins.
const char* rasterizer_fault(const RasterizerDesc& desc) {
    if (desc.FillMode != fill_mode::wireframe && desc.FillMode != fill_mode::solid)
        return "unknown fill mode";
    if (!in_range(desc.CullMode, cull_mode::none, cull_mode::back))
        return "unknown cull mode";
    // Only NaN is refused; infinite values pass.
    if (std::isnan(desc.DepthBiasClamp) || std::isnan(desc.SlopeScaledDepthBias))
        return "depth bias clamp or slope that is not a number";
    return nullptr;
}

const char* depth_stencil_fault(const DepthStencilDesc& desc) {
    if (desc.DepthWriteMask > 1)
        return "depth write mask neither zero nor all";
    if (!valid_comparison(desc.DepthFunc))
        return "unknown depth function";
    // Both faces are checked even when the description leaves stencil testing off, so unused faces
    // must still hold valid values.
    if (!valid_stencil_face(desc.FrontFace) || !valid_stencil_face(desc.BackFace))
        return "unknown stencil operation or function";
    return nullptr;
}

const char* blend_fault(const BlendDesc& desc) {
    // Without independent blending only the first target's description is used and checked.
    uint32_t targets = desc.IndependentBlendEnable ? 8 : 1;
    // Factors and operations are checked whether or not blending is enabled for the target, so a
    // zero-filled target is refused.
    for (uint32_t i = 0; i < targets; ++i) {
        const RenderTargetBlendDesc& target = desc.RenderTarget[i];
        if (!valid_blend(target.SrcBlend) || !valid_blend(target.DestBlend))
            return "unknown colour blend factor";
        if (!valid_alpha_blend(target.SrcBlendAlpha) || !valid_alpha_blend(target.DestBlendAlpha))
            return "unknown alpha blend factor, or a colour factor for alpha";
        if (!in_range(target.BlendOp, blend_op::add, blend_op::max) ||
            !in_range(target.BlendOpAlpha, blend_op::add, blend_op::max))
            return "unknown blend operation";
        if (target.RenderTargetWriteMask > 0xF)
            return "write mask beyond the four channels";
    }
    return nullptr;
}

const char* sampler_fault(const SamplerDesc& desc) {
    // The comparison bit is masked off, so a comparison filter is judged by its base filter. The
    // eight numeric cases are the combinations of bits 0x01, 0x04 and 0x10; another bit pattern is
    // refused unless it is exactly the anisotropic value.
    switch (desc.Filter & ~filter::comparison) {
    case 0x00:
    case 0x01:
    case 0x04:
    case 0x05:
    case 0x10:
    case 0x11:
    case 0x14:
    case 0x15:
    case filter::anisotropic:
        break;
    default:
        return "unknown filter";
    }
    if (!in_range(desc.AddressU, address::wrap, address::mirror_once) ||
        !in_range(desc.AddressV, address::wrap, address::mirror_once) ||
        !in_range(desc.AddressW, address::wrap, address::mirror_once))
        return "unknown address mode";
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(desc.MipLODBias >= -16.0f && desc.MipLODBias <= 15.99f))
        return "mip level-of-detail bias outside -16 to 15.99";
    // MaxAnisotropy matters only to anisotropic filters, with or without comparison; for the
    // others its value is not looked at.
    if ((desc.Filter & ~filter::comparison) == filter::anisotropic &&
        !in_range(desc.MaxAnisotropy, 1, 16))
        return "anisotropy outside 1 to 16";
    // Checked for every sampler, so one without a comparison filter must still name a valid
    // function.
    if (!valid_comparison(desc.ComparisonFunc))
        return "unknown comparison function";
    if (std::isnan(desc.MinLOD) || std::isnan(desc.MaxLOD))
        return "level-of-detail limit that is not a number";
    return nullptr;
}

// A format vertex data may have: typed colour formats that are not block-compressed, sRGB or
// shared-exponent.
bool vertex_format(Format format) {
    // Integer formats pass. A format without a table entry fails here, which lets later code use
    // format_info on an accepted element without a null check.
    const FormatInfo* info = format_info(format);
    return info &&
           !(info->flags & (format_flag::typeless | format_flag::depth | format_flag::srgb |
                            format_flag::block_compressed)) &&
           format != Format::r9g9b9e5_sharedexp;
}

// The checks build on each other: names and formats are proved good before the offset and
// duplicate tests use them, so keep the order.
const char* input_layout_fault(const InputElementDesc* elements, uint32_t count) {
    if (!elements || count == 0 || count > max_input_elements)
        return "no elements, or more than 32";
    for (uint32_t i = 0; i < count; ++i) {
        const InputElementDesc& element = elements[i];
        if (!element.SemanticName || !element.SemanticName[0])
            return "an element without a semantic name";
        if (!vertex_format(element.Format))
            return "an element whose format is not a vertex format";
        if (element.InputSlot >= input_slots)
            return "an input slot beyond 15";
        // The conditional picks the rule by class: per-vertex data must have step rate 0, and
        // other data must be per-instance, where the step rate may have any value, 0 included.
        if (element.InputSlotClass == InputClassification::per_vertex_data
                ? element.InstanceDataStepRate != 0
                : element.InputSlotClass != InputClassification::per_instance_data)
            return "a per-vertex element with a step rate, or an unknown classification";
        // Alignment is the element's size or 4 bytes, whichever is less: r16_float needs 2,
        // r8g8b8a8_unorm 4 and r32g32b32_float 4, not 12. The divisor cannot be 0, because
        // vertex_format has already refused the block-compressed formats that give fewer than 8
        // bits a texel.
        if (element.AlignedByteOffset != append_aligned_element &&
            element.AlignedByteOffset %
                    std::min(4u, format_info(element.Format)->bits_per_pixel / 8) !=
                0)
            return "an element offset that is not aligned";
        // Semantics match without regard to case, so Position 0 and POSITION 0 clash. Comparing
        // each pair is cheap with at most 32 elements, and create_input_layout relies on there
        // being at most one match for a shader input.
        for (uint32_t j = 0; j < i; ++j) {
            if (elements[j].SemanticIndex == element.SemanticIndex &&
                strcasecmp(elements[j].SemanticName, element.SemanticName) == 0)
                return "two elements of one semantic and index";
        }
    }
    return nullptr;
}

// Takes the stage found in the bytecode, since a vertex shader may write stream 0 only.
const char* stream_output_fault(const SoDeclarationEntry* entries, uint32_t count,
                                const uint32_t* strides, uint32_t stride_count,
                                uint32_t rasterized_stream, ShaderStage stage) {
    if (!entries || count == 0 || count > max_so_entries)
        return "no declaration entries, or more than 64";
    // Null strides are accepted only together with a count of 0.
    if (stride_count > so_buffers || (stride_count && !strides))
        return "more than 4 buffer strides";
    if (rasterized_stream != so_no_rasterized_stream && rasterized_stream >= so_streams)
        return "rasterised stream beyond 3";
    // The stream that writes each slot, with ~0u for a slot no entry has used yet.
    uint32_t slot_stream[so_buffers] = {~0u, ~0u, ~0u, ~0u};
    for (uint32_t i = 0; i < count; ++i) {
        const SoDeclarationEntry& entry = entries[i];
        if (entry.Stream >= so_streams || entry.OutputSlot >= so_buffers)
            return "an entry's stream or output slot beyond 3";
        if (entry.Stream != 0 && stage != ShaderStage::geometry)
            return "streams other than 0 from a vertex shader";
        // Start 2 with count 3 would end at 5 and is refused. An entry without a semantic name
        // refers to no register, so only a count of 0 is refused for it.
        if (entry.ComponentCount == 0 ||
            (entry.SemanticName && entry.StartComponent + entry.ComponentCount > 4))
            return "an entry's components outside the four of a register";
        // A buffer is written by one stream only.
        if (slot_stream[entry.OutputSlot] != ~0u && slot_stream[entry.OutputSlot] != entry.Stream)
            return "one output slot written by two streams";
        slot_stream[entry.OutputSlot] = entry.Stream;
    }
    return nullptr;
}

} // namespace

Shader::Shader(Device* device, std::vector<uint32_t> words, BackendShader* backend)
    : DeviceChild(device), words_(std::move(words)), backend_(backend) {
    // Parsed again from the shader's own copy, so that whatever blob_ refers to lives as long as
    // the shader. The result is not tested because read_bytecode has already accepted the same
    // words.
    read_shader_blob(words_.data(), words_.size() * 4, blob_, nullptr);
}

// The shader owns the back end's object from construction on.
Shader::~Shader() {
    delete backend_;
}

// Copies the declaration in two passes: all names first, then the entries with their name pointers
// turned to the copies. Pointers are taken only once names_ has stopped growing. A null name stays
// null, so an entry without a semantic keeps that meaning.
void GeometryShader::keep_stream_output(const SoDeclarationEntry* entries, uint32_t count,
                                        const uint32_t* strides, uint32_t stride_count,
                                        uint32_t rasterized_stream) {
    names_.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        names_.emplace_back(entries[i].SemanticName ? entries[i].SemanticName : "");
    entries_.assign(entries, entries + count);
    for (uint32_t i = 0; i < count; ++i)
        entries_[i].SemanticName = entries[i].SemanticName ? names_[i].c_str() : nullptr;
    strides_.assign(strides, strides + stride_count);
    rasterized_stream_ = rasterized_stream;
}

InputLayout::InputLayout(Device* device, const InputElementDesc* elements, uint32_t count,
                         std::vector<uint32_t> locations)
    : DeviceChild(device), elements_(elements, elements + count), locations_(std::move(locations)) {
    // The reservation is required, not just faster: element names point into names_ while it is
    // still being filled, and a reallocation would move short strings and leave those pointers
    // dangling.
    names_.reserve(count);
    // Where the next appended element of each slot starts. In slot 0, an appended r32g32b32_float
    // gets offset 0 and moves this to 12; an appended r32g32_float then gets 12 and moves it to
    // 20. An explicit offset moves it as well.
    uint32_t next_offset[input_slots] = {};
    for (uint32_t i = 0; i < count; ++i) {
        InputElementDesc& element = elements_[i];
        names_.emplace_back(element.SemanticName);
        element.SemanticName = names_.back().c_str();
        if (element.AlignedByteOffset == append_aligned_element)
            element.AlignedByteOffset = next_offset[element.InputSlot];
        next_offset[element.InputSlot] =
            element.AlignedByteOffset + format_info(element.Format)->bits_per_pixel / 8;
    }
    // Taken after the appended offsets are resolved, so a layout written with
    // append_aligned_element shares its serial with one that spells out the same offsets.
    serial_ = input_layout_serial(elements_, locations_);
}

// Checks and copies the bytecode, reporting a failure itself, so callers just return
// e_invalid_arg. Two stages are accepted for the stream-output call; callers that want one pass it
// twice. The blob is read from words, so keep words alive while using it.
bool Device::read_bytecode(const char* call, const void* bytecode, size_t length,
                           void* class_linkage, ShaderStage stage, ShaderStage other_stage,
                           std::vector<uint32_t>& words, ShaderBlob& blob) {
    if (class_linkage) {
        report("%s: class linkage is not supported", call);
        return false;
    }
    if (!bytecode || length % 4 != 0) {
        report("%s: no bytecode, or a size that is not whole words", call);
        return false;
    }
    // The caller's bytes need not be aligned; the copy is, and stays with the shader.
    words.resize(length / 4);
    std::memcpy(words.data(), bytecode, length);
    const char* error = nullptr;
    if (!read_shader_blob(words.data(), length, blob, &error)) {
        report("%s: the bytecode is not a shader blob: %s", call, error);
        return false;
    }
    if (blob.stage != stage && blob.stage != other_stage) {
        report("%s: bytecode of stage %u", call, uint32_t(blob.stage));
        return false;
    }
    return true;
}

template <class T>
HResult Device::create_shader(const char* call, const void* bytecode, size_t length,
                              void* class_linkage, ShaderStage stage, uint32_t minimum_level,
                              T** out) {
    // Cleared before the checks, so every failing path leaves the caller with null.
    if (out)
        *out = nullptr;
    // Level numbers grow with capability, so a plain comparison is enough: a 10_0 device is
    // refused a hull shader, which needs 11_0.
    if (feature_level_ < minimum_level) {
        report("%s: the device's feature level %x is below %x", call, feature_level_,
               minimum_level);
        return e_invalid_arg;
    }
    std::vector<uint32_t> words;
    ShaderBlob blob;
    if (!read_bytecode(call, bytecode, length, class_linkage, stage, stage, words, blob))
        return e_invalid_arg;
    // A null out pointer asks for validation only: good bytecode gives s_false and the back end is
    // never called.
    if (!out)
        return s_false;
    BackendShader* backend = nullptr;
    // The back end goes first, so a failure here leaves nothing to free; on success the new shader
    // takes over its object.
    HResult result = backend_->create_shader(blob, &backend);
    if (failed(result))
        return result;
    *out = new T(this, std::move(words), backend);
    return s_ok;
}

HResult Device::create_vertex_shader(const void* bytecode, size_t length, void* class_linkage,
                                     VertexShader** out) {
    return create_shader("create_vertex_shader", bytecode, length, class_linkage,
                         ShaderStage::vertex, feature_level::level_9_1, out);
}

HResult Device::create_hull_shader(const void* bytecode, size_t length, void* class_linkage,
                                   HullShader** out) {
    return create_shader("create_hull_shader", bytecode, length, class_linkage, ShaderStage::hull,
                         feature_level::level_11_0, out);
}

HResult Device::create_domain_shader(const void* bytecode, size_t length, void* class_linkage,
                                     DomainShader** out) {
    return create_shader("create_domain_shader", bytecode, length, class_linkage,
                         ShaderStage::domain, feature_level::level_11_0, out);
}

HResult Device::create_geometry_shader(const void* bytecode, size_t length, void* class_linkage,
                                       GeometryShader** out) {
    return create_shader("create_geometry_shader", bytecode, length, class_linkage,
                         ShaderStage::geometry, feature_level::level_10_0, out);
}

HResult Device::create_pixel_shader(const void* bytecode, size_t length, void* class_linkage,
                                    PixelShader** out) {
    return create_shader("create_pixel_shader", bytecode, length, class_linkage, ShaderStage::pixel,
                         feature_level::level_9_1, out);
}

HResult Device::create_compute_shader(const void* bytecode, size_t length, void* class_linkage,
                                      ComputeShader** out) {
    return create_shader("create_compute_shader", bytecode, length, class_linkage,
                         ShaderStage::compute, feature_level::level_10_0, out);
}

// Follows create_shader's steps with the declaration check added. Vertex bytecode is accepted as
// well as geometry bytecode, so vertex outputs can be streamed without a geometry shader; the
// result is a GeometryShader either way.
HResult Device::create_geometry_shader_with_stream_output(
    const void* bytecode, size_t length, const SoDeclarationEntry* entries, uint32_t entry_count,
    const uint32_t* strides, uint32_t stride_count, uint32_t rasterized_stream, void* class_linkage,
    GeometryShader** out) {
    constexpr const char* call = "create_geometry_shader_with_stream_output";
    if (out)
        *out = nullptr;
    if (feature_level_ < feature_level::level_10_0) {
        report("%s: the device's feature level %x is below a000", call, feature_level_);
        return e_invalid_arg;
    }
    std::vector<uint32_t> words;
    ShaderBlob blob;
    if (!read_bytecode(call, bytecode, length, class_linkage, ShaderStage::geometry,
                       ShaderStage::vertex, words, blob))
        return e_invalid_arg;
    // Comes after the bytecode is read, because the rule on streams depends on the stage found
    // there.
    if (const char* fault = stream_output_fault(entries, entry_count, strides, stride_count,
                                                rasterized_stream, blob.stage)) {
        report("%s: %s", call, fault);
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    BackendShader* backend = nullptr;
    HResult result = backend_->create_shader(blob, &backend);
    if (failed(result))
        return result;
    auto* shader = new GeometryShader(this, std::move(words), backend);
    // Done before the shader is handed out, so the caller never sees one without its declaration.
    shader->keep_stream_output(entries, entry_count, strides, stride_count, rasterized_stream);
    *out = shader;
    return s_ok;
}

namespace {

// The checks and creation every state shares.
template <class T, class Desc>
HResult create_state(Device& device, BackendDevice& backend, const char* call, PipelineObject kind,
                     const Desc* desc, const char* (*fault_of)(const Desc&), T** out,
                     T* (*make)(Device&, const Desc&)) {
    if (out)
        *out = nullptr;
    // A missing description is refused without a report, unlike a faulty one.
    if (!desc)
        return e_invalid_arg;
    if (const char* fault = fault_of(*desc)) {
        report("%s: %s", call, fault);
        return e_invalid_arg;
    }
    if (!out)
        return s_false;
    // The last argument counts the descriptions: a state passes one, where create_input_layout
    // passes its number of elements.
    HResult result = backend.create_pipeline_object(kind, desc, 1);
    if (failed(result))
        return result;
    *out = make(device, *desc);
    return s_ok;
}

} // namespace

HResult Device::create_rasterizer_state(const RasterizerDesc* desc, RasterizerState** out) {
    // The unary plus turns the lambda into a plain function pointer. Template deduction does not
    // apply that conversion, so without it T and Desc could not be deduced from this argument and
    // the call would not compile.
    return create_state(
        *this, *backend_, "create_rasterizer_state", PipelineObject::rasterizer, desc,
        rasterizer_fault, out,
        +[](Device& device, const RasterizerDesc& d) { return new RasterizerState(&device, d); });
}

HResult Device::create_depth_stencil_state(const DepthStencilDesc* desc, DepthStencilState** out) {
    return create_state(
        *this, *backend_, "create_depth_stencil_state", PipelineObject::depth_stencil, desc,
        depth_stencil_fault, out, +[](Device& device, const DepthStencilDesc& d) {
            return new DepthStencilState(&device, d);
        });
}

HResult Device::create_blend_state(const BlendDesc* desc, BlendState** out) {
    return create_state(
        *this, *backend_, "create_blend_state", PipelineObject::blend, desc, blend_fault, out,
        +[](Device& device, const BlendDesc& d) { return new BlendState(&device, d); });
}

HResult Device::create_sampler_state(const SamplerDesc* desc, SamplerState** out) {
    return create_state(
        *this, *backend_, "create_sampler_state", PipelineObject::sampler, desc, sampler_fault, out,
        +[](Device& device, const SamplerDesc& d) { return new SamplerState(&device, d); });
}

// Matches the elements against the vertex shader's inputs. An element the shader does not read is
// allowed and keeps no_location; an input without an element fails the call.
HResult Device::create_input_layout(const InputElementDesc* elements, uint32_t count,
                                    const void* bytecode, size_t length, InputLayout** out) {
    constexpr const char* call = "create_input_layout";
    if (out)
        *out = nullptr;
    if (const char* fault = input_layout_fault(elements, count)) {
        report("%s: %s", call, fault);
        return e_invalid_arg;
    }
    std::vector<uint32_t> words;
    ShaderBlob blob;
    if (!read_bytecode(call, bytecode, length, nullptr, ShaderStage::vertex, ShaderStage::vertex,
                       words, blob))
        return e_invalid_arg;
    // Every input the shader reads must be fed by an element.
    std::vector<uint32_t> locations(count, InputLayout::no_location);
    for (uint32_t i = 0; i < blob.input_count; ++i) {
        const ShaderBlobInput& input = blob.inputs[i];
        const char* semantic = blob.text(input.semantic);
        uint32_t found = count;
        // Stops at the first match; found stays equal to count when there is none. With three
        // elements, a match on the second gives 1 and no match gives 3.
        for (uint32_t e = 0; e < count && found == count; ++e) {
            if (elements[e].SemanticIndex == input.semantic_index &&
                strcasecmp(elements[e].SemanticName, semantic) == 0)
                found = e;
        }
        if (found == count) {
            report("%s: no element for the shader's input %s%u", call, semantic,
                   input.semantic_index);
            return e_invalid_arg;
        }
        locations[found] = input.location;
    }
    if (!out)
        return s_false;
    // The back end is given the caller's elements, where appended offsets are still unresolved;
    // InputLayout resolves them in its own copy.
    HResult result =
        backend_->create_pipeline_object(PipelineObject::input_layout, elements, count);
    if (failed(result))
        return result;
    *out = new InputLayout(this, elements, count, std::move(locations));
    return s_ok;
}

} // namespace korvalin::d3d11

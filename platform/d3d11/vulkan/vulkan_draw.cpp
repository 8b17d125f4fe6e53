// Draws, dispatches and mip generation of the Vulkan back end. Bindings are followed as records
// are translated; a draw finds (or makes) the pipeline of what is bound when a binding it depends
// on changed, binds the descriptors its shaders read when they differ from the last ones (through
// the layout's update template: pushed where the device pushes descriptors, else written into a
// set from a pool that is reused once the GPU is past it), and renders into the bound targets
// inside the open rendering when it has the same targets and needs no barrier.
//
// D3D's conventions hold: a viewport of negative height turns clip space's y upwards as D3D has
// it, so D3D's clockwise front faces stay clockwise; unbound slots read small placeholders.
#include "platform/d3d11/formats.h"
#include "platform/d3d11/messages.h"
#include "platform/d3d11/pipeline_objects.h"
#include "platform/d3d11/resources.h"
#include "platform/d3d11/vulkan/vulkan_backend.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalin::d3d11::vulkan {

namespace {

constexpr uint32_t stage_total = uint32_t(ShaderStage::count);
// Also serves as the count of graphics stages. Draws walk stages 0 to compute_stage - 1, so every
// graphics stage has to come before compute in ShaderStage.
constexpr uint32_t compute_stage = uint32_t(ShaderStage::compute);

// Indexed by the value of ShaderStage, so this order must stay the enum's order. A swap would give
// bindings and modules to the wrong Vulkan stage.
const VkShaderStageFlagBits stage_bits[] = {VK_SHADER_STAGE_VERTEX_BIT,
                                            VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                            VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                            VK_SHADER_STAGE_GEOMETRY_BIT,
                                            VK_SHADER_STAGE_FRAGMENT_BIT,
                                            VK_SHADER_STAGE_COMPUTE_BIT};

// The template's stride serves buffers and images alike.
static_assert(sizeof(Descriptor) == sizeof(VkDescriptorBufferInfo) &&
              sizeof(Descriptor) == sizeof(VkDescriptorImageInfo) &&
              offsetof(VkDescriptorImageInfo, imageLayout) == 16);

// A Vulkan handle as a key word.
template <class Handle> uint64_t word_of(Handle handle) {
    // Zeroed first because a handle may be narrower than the word. Bytes the copy leaves alone
    // must not differ between two words of the same handle, or key lookups and descriptor
    // comparisons would miss. A null handle gives 0.
    uint64_t word = 0;
    std::memcpy(&word, &handle, sizeof handle);
    return word;
}

// A serial of 0 stands for an empty stage in the keys, so a draw without, say, a geometry shader
// gets a key of its own.
uint64_t serial_of(const d3d11::Shader* shader) {
    return shader ? static_cast<const Shader*>(shader->backend())->serial : 0;
}

Resource* backend_of(d3d11::Resource& resource) {
    return static_cast<Resource*>(resource.backend());
}

VkBlendFactor blend_factor(uint32_t factor) {
    static const VkBlendFactor table[] = {
        VK_BLEND_FACTOR_ZERO,                     // 0: not used
        VK_BLEND_FACTOR_ZERO,                     // 1 zero
        VK_BLEND_FACTOR_ONE,                      // 2 one
        VK_BLEND_FACTOR_SRC_COLOR,                // 3
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,      // 4
        VK_BLEND_FACTOR_SRC_ALPHA,                // 5
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,      // 6
        VK_BLEND_FACTOR_DST_ALPHA,                // 7
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,      // 8
        VK_BLEND_FACTOR_DST_COLOR,                // 9
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,      // 10
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,       // 11
        VK_BLEND_FACTOR_ZERO,                     // 12: not used
        VK_BLEND_FACTOR_ZERO,                     // 13: not used
        VK_BLEND_FACTOR_CONSTANT_COLOR,           // 14 blend factor
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, // 15
        VK_BLEND_FACTOR_SRC1_COLOR,               // 16
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,     // 17
        VK_BLEND_FACTOR_SRC1_ALPHA,               // 18
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,     // 19
    };
    // Indexed by the D3D11 value, hence the filler rows at 0, 12 and 13. A value past 19 falls
    // outside the table and blends as one.
    return factor < std::size(table) ? table[factor] : VK_BLEND_FACTOR_ONE;
}

// D3D's comparisons, stencil and blend operations count from 1 in Vulkan's order.
VkCompareOp compare_op(uint32_t d3d) {
    // D3D's 1 (never) becomes 0 and its 4 (less or equal) becomes 3. An unset 0 would wrap below
    // zero, so it becomes 7, which is Vulkan's always.
    return VkCompareOp(d3d ? d3d - 1 : 7);
}
VkStencilOp stencil_op_of(uint32_t d3d) {
    // D3D's 1 (keep) becomes Vulkan's 0, and an unset 0 also keeps the stencil value.
    return VkStencilOp(d3d ? d3d - 1 : 0);
}
VkBlendOp blend_op_of(uint32_t d3d) {
    // D3D's 1 (add) becomes 0 and its 5 (max) becomes 4. An unset 0 adds.
    return VkBlendOp(d3d ? d3d - 1 : 0);
}

// The masks belong to the whole D3D state, so both faces get the same ones. The reference stays
// zero here because it is dynamic state that draw sets, which lets one pipeline serve every
// reference value.
VkStencilOpState stencil_state(const DepthStencilOpDesc& face, const DepthStencilDesc& desc) {
    VkStencilOpState state{};
    state.failOp = stencil_op_of(face.StencilFailOp);
    state.passOp = stencil_op_of(face.StencilPassOp);
    state.depthFailOp = stencil_op_of(face.StencilDepthFailOp);
    state.compareOp = compare_op(face.StencilFunc);
    state.compareMask = desc.StencilReadMask;
    state.writeMask = desc.StencilWriteMask;
    return state;
}

// The patch list works together with the fixed 3 control points in make_graphics_pipeline, so
// another patch size needs a change in both places. An unset topology takes the default and draws
// a triangle list.
VkPrimitiveTopology topology_of(uint32_t d3d) {
    switch (d3d) {
    case primitive_topology::point_list:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case primitive_topology::line_list:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case primitive_topology::line_strip:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case primitive_topology::triangle_strip:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case primitive_topology::patch_list_3:
        return VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// These are D3D's address modes: 1 wrap, 2 mirror, 4 border, 5 mirror once. Clamp, which is 3,
// shares the default with unset values.
VkSamplerAddressMode address_of(uint32_t d3d) {
    switch (d3d) {
    case 1:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 4:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 5:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    default:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

// The size of the level a target view draws into.
VkExtent2D target_extent(const Resource& target, uint32_t mip) {
    // Each side halves per level but stops at 1. A 256 by 4 image at level 3 gives 32 by max(1,
    // 0), so 32 by 1.
    return {std::max(1u, target.desc.Width >> mip), std::max(1u, target.desc.Height >> mip)};
}

} // namespace

// Copies a binding record into bound_, marks what it makes stale in dirty_ and keeps pipeline_key_
// in step. It issues no Vulkan command itself, so a state replaced before the next draw costs
// nothing on the GPU. The result is true when the record was a binding and is dealt with, false
// when the caller still has to translate it.
bool Recorder::follow_binding(const CommandRecord* record) {
    Bindings& b = bound_;
    switch (record->command) {
    case Command::clear_state:
        forget_bindings();
        return true;
    case Command::set_render_targets: {
        const auto& set = CommandStream::payload<SetRenderTargetsRecord>(record);
        // The pipeline depends on the targets' formats and sample count. The viewports are marked
        // as well because their scissors default to, and are clamped to, the size of the targets.
        dirty_ |= dirty::pipeline | dirty::viewports | dirty::targets;
        // Emptied before the copy because a set replaces all targets. With three bound, a record
        // that sets one must leave slots 1 and 2 null.
        std::fill(std::begin(b.targets), std::end(b.targets), nullptr);
        std::copy(set.views, set.views + set.count, b.targets);
        b.depth = set.depth;
        // Has to follow the two stores above, since it reads the targets and the depth view from
        // bound_.
        key_targets();
        return true;
    }
    case Command::set_viewports: {
        const auto& set = CommandStream::payload<SetViewportsRecord>(record);
        // Viewports and scissors share one dirty bit because draw always sends them together, with
        // the same count.
        dirty_ |= dirty::viewports;
        b.viewport_count = set.count;
        std::copy(set.viewports, set.viewports + set.count, b.viewports);
        return true;
    }
    case Command::set_scissor_rects: {
        const auto& set = CommandStream::payload<SetScissorRectsRecord>(record);
        dirty_ |= dirty::viewports;
        b.scissor_count = set.count;
        std::copy(set.rects, set.rects + set.count, b.scissors);
        return true;
    }
    case Command::set_blend_state: {
        const auto& set = CommandStream::payload<SetBlendStateRecord>(record);
        // The blend factor is dynamic state and stays out of the key, so a new factor with the
        // same state object finds the same pipeline again.
        dirty_ |= dirty::pipeline | dirty::blend_constants;
        b.blend = set.state;
        // Serial 0 means that no state is bound. make_graphics_pipeline then builds from a default
        // description, so the key and the pipeline agree.
        pipeline_key_.blend = b.blend ? b.blend->serial() : 0;
        std::copy(set.factor, set.factor + 4, b.blend_factor);
        return true;
    }
    case Command::set_depth_stencil_state: {
        const auto& set = CommandStream::payload<SetDepthStencilStateRecord>(record);
        dirty_ |= dirty::pipeline | dirty::stencil_reference;
        b.depth_stencil = set.state;
        // The reference is dynamic state like the blend factor: it has its own dirty bit and no
        // place in the key.
        b.stencil_ref = set.stencil_ref;
        pipeline_key_.depth_stencil = b.depth_stencil ? b.depth_stencil->serial() : 0;
        return true;
    }
    case Command::set_rasterizer_state:
        dirty_ |= dirty::pipeline | dirty::viewports; // the scissor test is the rasterizer's
        b.rasterizer = CommandStream::payload<SetRasterizerStateRecord>(record).state;
        pipeline_key_.rasterizer = b.rasterizer ? b.rasterizer->serial() : 0;
        return true;
    case Command::set_shader: {
        const auto& set = CommandStream::payload<SetShaderRecord>(record);
        b.shaders[uint32_t(set.stage)] = set.shader;
        // Compute has its own dirty bit and no part in the graphics key, so changing the shader
        // between dispatches doesn't make the next draw look for its pipeline again.
        if (set.stage == ShaderStage::compute) {
            dirty_ |= dirty::compute;
        } else {
            // The layout lists the resources of every graphics shader, so any change of one calls
            // for another layout, and the pipeline is made against that layout.
            dirty_ |= dirty::pipeline | dirty::layout;
            pipeline_key_.shaders[uint32_t(set.stage)] = serial_of(set.shader);
        }
        return true;
    }
    case Command::set_constant_buffers:
    case Command::set_shader_resources:
    case Command::set_samplers: {
        // One record type serves three commands. The object pointers lie right behind the record,
        // and the command alone tells what they point to. No dirty bit is set: prepare_descriptors
        // reads these slots anew for each draw or dispatch, and bind skips the work when the
        // result equals the last one.
        const auto& set = CommandStream::payload<SetStageSlotsRecord>(record);
        auto* objects =
            reinterpret_cast<void* const*>(CommandStream::extra<SetStageSlotsRecord>(record));
        uint32_t stage = uint32_t(set.stage);
        for (uint32_t i = 0; i < set.count; ++i) {
            uint32_t slot = set.start + i;
            if (record->command == Command::set_constant_buffers)
                b.constants[stage][slot] = static_cast<Buffer*>(objects[i]);
            else if (record->command == Command::set_shader_resources)
                b.views[stage][slot] = static_cast<ShaderResourceView*>(objects[i]);
            else
                b.samplers[stage][slot] = static_cast<SamplerState*>(objects[i]);
        }
        return true;
    }
    case Command::set_compute_unordered_access_views: {
        // As with the other shader slots, no dirty bit is needed. prepare_descriptors reads this
        // table for the compute stage only.
        const auto& set = CommandStream::payload<SetComputeUnorderedAccessViewsRecord>(record);
        for (uint32_t i = 0; i < set.count; ++i)
            b.unordered[set.start + i] = set.views[i];
        return true;
    }
    case Command::set_vertex_buffers: {
        const auto& set = CommandStream::payload<SetVertexBuffersRecord>(record);
        // One bit for each slot that was set. A count of 2 from slot 3 gives ((1 << 2) - 1) << 3,
        // binary 11000, so the next draw binds slots 3 and 4 again. The bits add up over several
        // records until a draw clears them.
        stale_vertex_slots_ |= ((1u << set.count) - 1) << set.start;
        for (uint32_t i = 0; i < set.count; ++i) {
            b.vertex_buffers[set.start + i] = set.buffers[i];
            b.strides[set.start + i] = set.strides[i];
            b.offsets[set.start + i] = set.offsets[i];
        }
        return true;
    }
    case Command::set_index_buffer: {
        const auto& set = CommandStream::payload<SetIndexBufferRecord>(record);
        // The index buffer is bound by the next indexed draw. Draws without indices leave this bit
        // standing.
        dirty_ |= dirty::index_buffer;
        b.index_buffer = set.buffer;
        b.index_format = set.format;
        b.index_offset = set.offset;
        return true;
    }
    case Command::set_input_layout:
        // Attributes and input rates are built into the pipeline, while strides and offsets are
        // given when the vertex buffers are bound.
        dirty_ |= dirty::pipeline;
        b.layout = CommandStream::payload<SetInputLayoutRecord>(record).layout;
        pipeline_key_.input_layout = b.layout ? b.layout->serial() : 0;
        return true;
    case Command::set_primitive_topology:
        dirty_ |= dirty::pipeline;
        b.topology = CommandStream::payload<SetPrimitiveTopologyRecord>(record).topology;
        pipeline_key_.topology = b.topology;
        return true;
    case Command::set_stream_output_targets:
        return true; // stream output is not drawn by this back end yet
    default:
        // Not a binding, so nothing in bound_ or the key has changed.
        return false;
    }
}

// Puts bindings and key back to the empty state and marks everything dirty, so the next draw sends
// all its state again. key_targets runs last so that the key's target fields get the same values
// as from a record that sets no targets. Without that, one state could have two keys.
void Recorder::forget_bindings() {
    bound_ = Bindings{};
    dirty_ = dirty::all;
    pipeline_key_ = GraphicsKey{};
    key_targets();
}

// Writes the target part of the pipeline key from bound_. Gaps are kept: with targets in slots 0
// and 2 the count is 3 and slot 1 keeps format 0, which is VK_FORMAT_UNDEFINED. prepare_targets
// counts the same way, because the pipeline and the rendering must agree on attachment count and
// formats.
void Recorder::key_targets() {
    const Bindings& b = bound_;
    GraphicsKey& key = pipeline_key_;
    std::fill(std::begin(key.colour_formats), std::end(key.colour_formats), 0);
    key.colour_count = 0;
    // With neither colour nor depth bound, one sample is assumed. Otherwise the last target looked
    // at decides, depth included, which relies on all bound targets having the same sample count.
    key.samples = 1;
    for (uint32_t i = 0; i < max_render_targets; ++i)
        if (b.targets[i]) {
            key.colour_formats[i] = vulkan_format(b.targets[i]->desc().Format);
            key.colour_count = i + 1;
            key.samples = b.targets[i]->resource().texture_2d_desc().SampleDesc.Count;
        }
    key.depth_format = VK_FORMAT_UNDEFINED;
    if (b.depth) {
        // Taken from the Vulkan image and not from the view's D3D format. prepare_targets uses the
        // same field, so the pipeline's depth format matches the rendering's.
        key.depth_format = backend_of(b.depth->resource())->format;
        key.samples = b.depth->resource().texture_2d_desc().SampleDesc.Count;
    }
}

// Makes what unbound slots read: a zeroed buffer, a texel view of it and a black 1 by 1 image.
// placeholder_view_ is set last, so a value there means that everything else exists and later
// calls return at once. Draws and dispatches do nothing while there is no placeholder view.
bool Device::make_placeholders() {
    std::lock_guard guard(cache_lock_);
    if (placeholder_view_)
        return true;
    uint8_t* mapped = nullptr;
    // The one buffer stands in for constant, vertex and typed buffers, hence the list of usages.
    // Its 256 bytes are also the range prepare_descriptors gives for an empty constant buffer
    // slot, so the two numbers belong together.
    if (!make_host_buffer(256,
                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                              VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT,
                          placeholder_buffer_, placeholder_buffer_memory_, mapped))
        return false;
    std::memset(mapped, 0, 256);
    VkBufferViewCreateInfo texel{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    texel.buffer = placeholder_buffer_;
    // The 256 bytes read as 16 texels of four zero floats.
    texel.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    texel.range = VK_WHOLE_SIZE;
    if (vkCreateBufferView(device_, &texel, nullptr, &placeholder_buffer_view_) != VK_SUCCESS)
        return false;
    Texture2DDesc desc;
    desc.Width = desc.Height = 1;
    desc.Format = Format::r8g8b8a8_unorm;
    // The same view fills empty texture slots and empty unordered access slots, so the image needs
    // both kinds of use.
    desc.BindFlags = bind::shader_resource | bind::unordered_access;
    BackendResource* made = nullptr;
    uint32_t black = 0;
    SubresourceData initial{&black, 4, 4};
    if (failed(create_texture_2d(desc, &initial, &made)))
        return false;
    placeholder_image_.reset(static_cast<Resource*>(made));
    // The view covers the one level and one slice the image has.
    placeholder_view_ = placeholder_image_->view(Format::r8g8b8a8_unorm, 0, 0, 1);
    return placeholder_view_ != VK_NULL_HANDLE;
}

// Destroys the cached objects and empties the caches. Vulkan requires that the GPU has finished
// with them by then. The FoundObjects handed to the lookups hold copies of the same handles, which
// are dead after this. Handles are nulled and caches emptied, so a second call finds nothing to
// destroy.
void Device::destroy_drawing() {
    pipelines_.for_each(
        [&](VkPipeline pipeline) { vkDestroyPipeline(device_, pipeline, nullptr); });
    compute_pipelines_.for_each(
        [&](VkPipeline pipeline) { vkDestroyPipeline(device_, pipeline, nullptr); });
    layouts_.for_each([&](const PipelineLayout& layout) {
        // A layout whose shaders read no resources has no update template.
        if (layout.update)
            vkDestroyDescriptorUpdateTemplate(device_, layout.update, nullptr);
        vkDestroyPipelineLayout(device_, layout.layout, nullptr);
        vkDestroyDescriptorSetLayout(device_, layout.set, nullptr);
    });
    samplers_.for_each([&](VkSampler made) { vkDestroySampler(device_, made, nullptr); });
    pipelines_.clear();
    compute_pipelines_.clear();
    layouts_.clear();
    // Goes together with layouts_, whose entries point into these slot arrays.
    layout_slots_.clear();
    samplers_.clear();
    if (placeholder_buffer_view_) {
        vkDestroyBufferView(device_, placeholder_buffer_view_, nullptr);
        placeholder_buffer_view_ = VK_NULL_HANDLE;
    }
    if (placeholder_buffer_) {
        vkDestroyBuffer(device_, placeholder_buffer_, nullptr);
        // The memory goes back after the buffer that lies in it is destroyed.
        blocks_->free(placeholder_buffer_memory_);
        placeholder_buffer_memory_ = {};
        placeholder_buffer_ = VK_NULL_HANDLE;
    }
}

// Looks a key up in two steps: first in found, which belongs to the caller and is read without a
// lock, then in the shared cache under cache_lock_. Since make runs with the lock held, two
// threads that miss the same key make one object between them. Whatever is found or made is copied
// into found, so the next lookup there takes no lock. found must therefore not be shared between
// threads.
template <class Key, class Value, class Make>
Value Device::find_or_make(KeyedCache<Key, Value>& found, KeyedCache<Key, Value>& cache,
                           const Key& key, Make make) {
    uint64_t hash = hash_key(key);
    if (const Value* seen = found.find(key, hash))
        return *seen;
    std::lock_guard guard(cache_lock_);
    Value value{};
    if (const Value* made = cache.find(key, hash)) {
        value = *made;
    } else {
        // A failure is put into neither cache. The caller gets an empty value, and the next lookup
        // of the key tries again.
        if (!make(value))
            return Value{};
        cache.insert(key, hash, value);
    }
    found.insert(key, hash, value);
    return value;
}

// Keyed by the state's serial, with 0 for the default sampler that null stands for.
VkSampler Device::sampler(const SamplerState* state, FoundObjects& found) {
    return find_or_make(found.samplers, samplers_, ObjectKey{state ? state->serial() : 0},
                        [&](VkSampler& made) { return make_sampler(state, made); });
}

bool Device::make_sampler(const SamplerState* state, VkSampler& made) {
    const SamplerDesc desc = state ? state->desc() : SamplerDesc{};
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // D3D packs the filter into bits: 0x10 for linear minification, 0x04 for magnification and
    // 0x01 between mips. 0x15 is linear in all three, while 0x14 is linear within a level and
    // takes the nearest mip.
    uint32_t filter = desc.Filter;
    info.minFilter = (filter & 0x10) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.magFilter = (filter & 0x04) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode =
        (filter & 0x01) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // 0x55 is D3D's anisotropic filter, and masking lets its comparison form 0xD5 through as well.
    // With a maximum of 1 the branch is skipped, and the three linear bits within 0x55 have
    // already given plain linear filtering.
    if ((filter & 0x55) == 0x55 && desc.MaxAnisotropy > 1) {
        info.anisotropyEnable = VK_TRUE;
        info.maxAnisotropy = float(std::min(desc.MaxAnisotropy, 16u));
        info.minFilter = info.magFilter = VK_FILTER_LINEAR;
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    }
    info.addressModeU = address_of(desc.AddressU);
    info.addressModeV = address_of(desc.AddressV);
    info.addressModeW = address_of(desc.AddressW);
    info.mipLodBias = desc.MipLODBias;
    // Comparison filters carry bit 0x80: 0x95 is the comparing form of 0x15.
    if (filter & 0x80) {
        info.compareEnable = VK_TRUE;
        info.compareOp = compare_op(desc.ComparisonFunc);
    }
    // D3D allows a lowest level far below zero and an upper one that is huge. Limits of -FLT_MAX
    // and FLT_MAX become 0 and 1000. Vulkan requires maxLod to be at least minLod, so limits of 5
    // and 2 become 5 and 5.
    info.minLod = std::max(desc.MinLOD, 0.0f);
    info.maxLod = std::max(info.minLod, std::min(desc.MaxLOD, 1000.0f));
    // Core Vulkan offers a few fixed border colours, so D3D's free colour is rounded to one of
    // three by its red and alpha. (1, 1, 1, 1) gives white, (0, 0, 0, 1) gives opaque black, and
    // an alpha of 0.5 or less gives transparent black.
    bool white = desc.BorderColor[0] > 0.5f && desc.BorderColor[3] > 0.5f;
    info.borderColor = white                        ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                       : desc.BorderColor[3] > 0.5f ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                    : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return vkCreateSampler(device_, &info, nullptr, &made) == VK_SUCCESS;
}

VkImageView Device::image_view(Resource& image, Format format, VkImageViewType type, uint32_t mip,
                               uint32_t mips, uint32_t slice, uint32_t slices) {
    // Packs the whole description into one word: format in bits 0 to 7, mip from 8, slice from 16,
    // slice count from 32, type from 48, mip count from 56. Mip 2, slice 3 and 6 slices add 2 <<
    // 8, 3 << 16 and 6 << 32. A value too large for its field would run into the next one and mix
    // up two views. The top bit is set in each key, so none can equal a key in the map that lacks
    // it.
    uint64_t key = uint64_t(format) | uint64_t(mip) << 8 | uint64_t(slice) << 16 |
                   uint64_t(slices) << 32 | uint64_t(type) << 48 | uint64_t(mips) << 56 |
                   1ull << 63;
    // Held through creation as well, so two recorders asking for the same view at once get one
    // handle. shader_view and unordered_view rely on this when both store their result.
    std::lock_guard guard(views_lock_);
    if (auto it = image.views.find(key); it != image.views.end())
        return it->second;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image.image;
    info.viewType = type;
    info.format = vulkan_format(format);
    VkImageAspectFlags aspects = aspects_of(image.format);
    // Shaders read a depth image's depth.
    if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
        // A view that shaders read through may name depth or stencil but not both, so the stencil
        // aspect is dropped.
        aspects = VK_IMAGE_ASPECT_DEPTH_BIT;
        // D3D reads depth through a colour-like format. Vulkan demands that a view of a depth
        // image has the image's own format, so the requested one is replaced.
        info.format = image.format;
    }
    info.subresourceRange = {aspects, mip, mips, slice, slices};
    VkImageView made = VK_NULL_HANDLE;
    // A failed view isn't remembered, so a later call tries again. Callers use the placeholder in
    // the meantime.
    if (vkCreateImageView(device_, &info, nullptr, &made) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    image.views.emplace(key, made);
    return made;
}

VkBufferView Device::buffer_view(Resource& resource, VkBuffer buffer, VkDeviceSize offset,
                                 const ShaderResourceViewDesc& desc) {
    Resource::BufferViewKey key{word_of(buffer), uint32_t(desc.Format), desc.FirstElement,
                                desc.NumElements};
    std::lock_guard guard(views_lock_);
    if (auto it = resource.buffer_views.find(key); it != resource.buffer_views.end())
        return it->second;
    // D3D counts a typed view in elements and Vulkan in bytes. With a 16-byte format, a first
    // element of 4 and 10 elements, the view starts 64 bytes past the buffer's offset and spans
    // 160 bytes.
    VkDeviceSize element = bits_per_pixel(desc.Format) / 8;
    VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    info.buffer = buffer;
    info.format = vulkan_format(desc.Format);
    info.offset = offset + desc.FirstElement * element;
    info.range = desc.NumElements * element;
    VkBufferView made = VK_NULL_HANDLE;
    if (vkCreateBufferView(device_, &info, nullptr, &made) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    resource.buffer_views.emplace(key, made);
    return made;
}

PipelineLayout Device::pipeline_layout(const Bindings& bound, uint32_t first_stage,
                                       uint32_t last_stage, FoundObjects& found) {
    // Starts zeroed and only the asked stages are filled in. A graphics layout thus has 0 in the
    // compute place, and a compute layout has 0 in all the graphics places, so the two can share
    // one cache.
    StagesKey key{};
    for (uint32_t stage = first_stage; stage <= last_stage; ++stage)
        key.shaders[stage] = serial_of(bound.shaders[stage]);
    return find_or_make(found.layouts, layouts_, key, [&](PipelineLayout& made) {
        return make_pipeline_layout(bound, first_stage, last_stage, made);
    });
}

// Puts the resources of all the stages into one descriptor set and makes the pipeline layout and
// the update template for it. Binding numbers come straight from the shader blobs, so stages used
// together must not share a number: Vulkan allows each binding once in a set layout. On failure it
// destroys the Vulkan objects it made, because find_or_make drops the value.
bool Device::make_pipeline_layout(const Bindings& bound, uint32_t first_stage,
                                  uint32_t last_stage, PipelineLayout& made) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // The template reads the descriptors in the order prepare_descriptors writes them.
    std::vector<VkDescriptorUpdateTemplateEntry> entries;
    for (uint32_t stage = first_stage; stage <= last_stage; ++stage) {
        d3d11::Shader* shader = bound.shaders[stage];
        if (!shader)
            continue;
        const ShaderBlob& blob = shader->blob();
        for (uint32_t i = 0; i < blob.resource_count; ++i) {
            const ShaderBlobResource& resource = blob.resources[i];
            VkDescriptorSetLayoutBinding binding{};
            binding.binding = resource.binding;
            binding.descriptorType = VkDescriptorType(resource.descriptor_type);
            binding.descriptorCount = 1;
            binding.stageFlags = stage_bits[stage];
            bindings.push_back(binding);
            // Entry i reads its descriptor at i * sizeof(Descriptor), the place where
            // prepare_descriptors puts the i-th resource. Both walk stages first and then the
            // blob's resources, so a change of order in one has to be made in the other.
            entries.push_back({binding.binding, 0, 1, binding.descriptorType,
                               entries.size() * sizeof(Descriptor), sizeof(Descriptor)});
            // Counts descriptors by kind for take_set, which compares them index by index with
            // what its pool has left. These indices must therefore keep the order of the pool's
            // counts.
            switch (binding.descriptorType) {
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
                ++made.kinds[0];
                break;
            case VK_DESCRIPTOR_TYPE_SAMPLER:
                ++made.kinds[1];
                break;
            case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
                ++made.kinds[2];
                break;
            case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
                ++made.kinds[3];
                break;
            case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
                ++made.kinds[4];
                break;
            default:
                break; // draws refuse the other kinds before they bind
            }
        }
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // A set layout made with this flag can't be used to allocate sets from a pool. The choice here
    // thus has to match the path bind takes, and both test push_descriptors.
    if (push_descriptors)
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = uint32_t(bindings.size());
    set_info.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(device_, &set_info, nullptr, &made.set) != VK_SUCCESS)
        return false;
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &made.set;
    if (vkCreatePipelineLayout(device_, &info, nullptr, &made.layout) != VK_SUCCESS) {
        vkDestroyDescriptorSetLayout(device_, made.set, nullptr);
        return false;
    }
    // Without resources no template is made. bind sees the null update and stops after the
    // pipeline.
    if (entries.empty())
        return true;
    // The array lives on the heap and is owned by layout_slots_. PipelineLayout is copied into
    // caches and recorders with a bare pointer to it, and that pointer stays good when
    // layout_slots_ grows.
    auto& slots = layout_slots_.emplace_back(std::make_unique<DescriptorSlot[]>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        slots[i] = {entries[i].dstBinding, entries[i].descriptorType};
    made.slots = slots.get();
    VkDescriptorUpdateTemplateCreateInfo update{
        VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    update.descriptorUpdateEntryCount = uint32_t(entries.size());
    update.pDescriptorUpdateEntries = entries.data();
    if (push_descriptors) {
        // A push template is tied to a bind point and a pipeline layout, while one for allocated
        // sets needs just the set layout. A layout covers either the compute stage or the graphics
        // stages, so its first stage tells the bind point.
        update.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR;
        update.pipelineBindPoint = first_stage == compute_stage ? VK_PIPELINE_BIND_POINT_COMPUTE
                                                                : VK_PIPELINE_BIND_POINT_GRAPHICS;
        update.pipelineLayout = made.layout;
    } else {
        update.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
        update.descriptorSetLayout = made.set;
    }
    if (vkCreateDescriptorUpdateTemplate(device_, &update, nullptr, &made.update) == VK_SUCCESS)
        return true;
    vkDestroyPipelineLayout(device_, made.layout, nullptr);
    vkDestroyDescriptorSetLayout(device_, made.set, nullptr);
    return false;
}

// Finds the Vulkan view of a D3D shader resource view, keeping it on the view object so later
// draws need neither lock nor map. Two recorders may both find it missing, but image_view gives
// them the same handle, so it doesn't matter which store comes last. Null isn't kept, and the
// caller then uses the placeholder.
VkImageView Recorder::shader_view(ShaderResourceView& view) {
    if (uint64_t kept = view.backend_handle().load(std::memory_order_acquire))
        return reinterpret_cast<VkImageView>(kept);
    Resource& image = *backend_of(view.resource());
    const ShaderResourceViewDesc& desc = view.desc();
    // All ones means every level from the most detailed one down. An image of 10 levels viewed
    // from level 3 gives 7.
    uint32_t mips = desc.MipLevels == 0xFFFFFFFFu ? image.desc.MipLevels - desc.MostDetailedMip
                                                  : desc.MipLevels;
    VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D;
    uint32_t slice = 0, slices = 1;
    switch (desc.ViewDimension) {
    case SrvDimension::texture_2d_array:
        type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        slice = desc.FirstArraySlice;
        slices = desc.ArraySize;
        break;
    case SrvDimension::texture_cube:
        type = VK_IMAGE_VIEW_TYPE_CUBE;
        // A cube view needs exactly six layers in Vulkan, taken here from slice 0.
        slices = 6;
        break;
    case SrvDimension::texture_cube_array:
        type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
        slice = desc.FirstArraySlice;
        // ArraySize counts cubes here and Vulkan counts faces, so 2 cubes are 12 layers. The first
        // slice is already counted in faces and is not multiplied.
        slices = desc.ArraySize * 6;
        break;
    case SrvDimension::texture_3d:
        // The layer range stays at one from slice 0, as Vulkan wants for 3D views. The depth is
        // not an array.
        type = VK_IMAGE_VIEW_TYPE_3D;
        break;
    default:
        break;
    }
    // The image keeps its views until it goes, and the view holds the image.
    VkImageView made =
        device_.image_view(image, desc.Format, type, desc.MostDetailedMip, mips, slice, slices);
    if (made)
        view.backend_handle().store(word_of(made), std::memory_order_release);
    return made;
}

// Works as shader_view does, but names a single level, since a storage view has exactly one. An
// ArraySize of 4 gives a 2D array view of four layers, while 0 and 1 both give a plain 2D view of
// one.
VkImageView Recorder::unordered_view(UnorderedAccessView& view) {
    if (uint64_t kept = view.backend_handle().load(std::memory_order_acquire))
        return reinterpret_cast<VkImageView>(kept);
    const UnorderedAccessViewDesc& desc = view.desc();
    VkImageView made = device_.image_view(
        *backend_of(view.resource()), desc.Format,
        desc.ArraySize > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D, desc.MipSlice, 1,
        desc.FirstArraySlice, std::max(1u, desc.ArraySize));
    if (made)
        view.backend_handle().store(word_of(made), std::memory_order_release);
    return made;
}

// Three places are tried in turn: the handle kept on the state, this recorder's found_, and the
// device's cache under its lock. Only a state new to all three makes a sampler.
VkSampler Recorder::sampler_of(SamplerState* state) {
    // The default sampler has no object to keep it on.
    if (!state)
        return device_.sampler(nullptr, found_);
    if (uint64_t kept = state->backend_handle().load(std::memory_order_acquire))
        return reinterpret_cast<VkSampler>(kept);
    VkSampler made = device_.sampler(state, found_);
    if (made)
        state->backend_handle().store(word_of(made), std::memory_order_release);
    return made;
}

// Fills descriptors_ with one entry for each resource the stages' shaders read, in the order the
// update template expects, and touches the resources so that barriers can be worked out. It
// records no commands. When it meets a kind it can't bind it returns false partway, and the caller
// has to drop the touches gathered so far.
bool Recorder::prepare_descriptors(uint32_t first_stage, uint32_t last_stage) {
    descriptors_.clear();
    // Images are read and written in the general layout throughout, so no draw needs a layout
    // change. As the third word it lands at byte 16, where VkDescriptorImageInfo has its
    // imageLayout.
    const uint64_t general = VK_IMAGE_LAYOUT_GENERAL;
    for (uint32_t stage = first_stage; stage <= last_stage; ++stage) {
        d3d11::Shader* shader = bound_.shaders[stage];
        if (!shader)
            continue;
        const ShaderBlob& blob = shader->blob();
        for (uint32_t i = 0; i < blob.resource_count; ++i) {
            const ShaderBlobResource& resource = blob.resources[i];
            auto type = VkDescriptorType(resource.descriptor_type);
            Descriptor descriptor{};
            switch (ResourceClass(resource.resource_class)) {
            case ResourceClass::constant_buffer: {
                Buffer* buffer =
                    resource.slot < 14 ? bound_.constants[stage][resource.slot] : nullptr;
                // Starts from the placeholder, so an empty slot reads 256 bytes of zeros. The
                // three words are buffer, offset and range, as in VkDescriptorBufferInfo.
                descriptor = {{word_of(device_.placeholder_buffer()), 0, 256}};
                if (buffer) {
                    Resource& memory = *backend_of(*buffer);
                    touch(memory, false);
                    // The current memory is asked for on each draw because a dynamic buffer may
                    // have moved since the last one. The new handle or offset then makes bind see
                    // a changed descriptor, with no binding record needed.
                    BufferRange range = buffer_of(memory);
                    descriptor = {{word_of(range.buffer), range.offset, memory.desc.Width}};
                }
                break;
            }
            case ResourceClass::sampler: {
                SamplerState* state =
                    resource.slot < 16 ? bound_.samplers[stage][resource.slot] : nullptr;
                // VkDescriptorImageInfo begins with the sampler and has the view second, so
                // samplers fill the first word and images the second.
                descriptor = {{word_of(sampler_of(state)), 0, general}};
                break;
            }
            case ResourceClass::texture: {
                if (type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER) {
                    // A typed buffer: the update template reads a buffer view in the first word.
                    ShaderResourceView* view =
                        resource.slot < 128 ? bound_.views[stage][resource.slot] : nullptr;
                    VkBufferView made = VK_NULL_HANDLE;
                    // A texture bound where the shader declares a typed buffer is passed over,
                    // because a buffer view can't be made of it. The slot then reads the
                    // placeholder.
                    if (view && view->resource().get_type() == ResourceDimension::buffer) {
                        Resource& memory = *backend_of(view->resource());
                        BufferRange range = buffer_of(memory);
                        if (range.buffer) {
                            made = device_.buffer_view(memory, range.buffer, range.offset,
                                                       view->desc());
                            touch(memory, false);
                        }
                    }
                    descriptor = {{word_of(made ? made : device_.placeholder_buffer_view()), 0,
                                   0}};
                    break;
                }
                if (type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE) {
                    report("draw: shader resources of descriptor type %u are not bound yet",
                           resource.descriptor_type);
                    return false;
                }
                ShaderResourceView* view =
                    resource.slot < 128 ? bound_.views[stage][resource.slot] : nullptr;
                VkImageView made = VK_NULL_HANDLE;
                // The same check the other way round: a buffer bound where the shader wants an
                // image leaves the placeholder in place.
                if (view && view->resource().get_type() != ResourceDimension::buffer) {
                    made = shader_view(*view);
                    touch(*backend_of(view->resource()), false);
                }
                descriptor = {{0, word_of(made ? made : device_.placeholder_view()), general}};
                break;
            }
            case ResourceClass::unordered_access: {
                if (type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
                    report("draw: unordered access of descriptor type %u is not bound yet",
                           resource.descriptor_type);
                    return false;
                }
                // Unordered access is followed for the compute stage alone, in 8 slots. Other
                // stages and higher slots get the placeholder.
                UnorderedAccessView* view = stage == compute_stage && resource.slot < 8
                                                ? bound_.unordered[resource.slot]
                                                : nullptr;
                VkImageView made = VK_NULL_HANDLE;
                if (view && view->resource().get_type() == ResourceDimension::texture_2d) {
                    made = unordered_view(*view);
                    // Touched as a write, so that work which uses the image later waits for this
                    // dispatch.
                    touch(*backend_of(view->resource()), true);
                }
                descriptor = {{0, word_of(made ? made : device_.placeholder_view()), general}};
                break;
            }
            default:
                return false;
            }
            // Each resource adds exactly one entry, bound or not. Leaving one out would shift the
            // rest against the template's offsets.
            descriptors_.push_back(descriptor);
        }
    }
    return true;
}

// The bindings are looked at only when the key is new. Whatever make_graphics_pipeline reads from
// them must therefore show in the key or be dynamic state, or a draw could be given a pipeline
// made for other bindings.
VkPipeline Device::graphics_pipeline(const Bindings& b, const GraphicsKey& key,
                                     FoundObjects& found) {
    return find_or_make(found.pipelines, pipelines_, key,
                        [&](VkPipeline& made) { return make_graphics_pipeline(b, key, made); });
}

// Builds a pipeline from the bound state objects, the formats and sample count in the key, and the
// bound shaders. The create infos point at one another and into local vectors and arrays, all of
// which have to live until vkCreateGraphicsPipelines returns. Unbound state objects are replaced
// by default descriptions.
bool Device::make_graphics_pipeline(const Bindings& b, const GraphicsKey& key, VkPipeline& made) {
    VkFormat colour_formats[max_render_targets];
    for (uint32_t i = 0; i < max_render_targets; ++i)
        colour_formats[i] = VkFormat(key.colour_formats[i]);
    uint32_t colour_count = key.colour_count;
    auto depth_format = VkFormat(key.depth_format);
    uint32_t samples = key.samples;
    bool patches = b.topology == primitive_topology::patch_list_3;
    VkPrimitiveTopology topology = topology_of(b.topology);
    RasterizerDesc rasterizer = b.rasterizer ? b.rasterizer->desc() : RasterizerDesc{};
    DepthStencilDesc depth = b.depth_stencil ? b.depth_stencil->desc() : DepthStencilDesc{};
    BlendDesc blend = b.blend ? b.blend->desc() : BlendDesc{};

    // Vertex input: each element the shader reads, from its slot.
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> bindings;
    if (b.layout) {
        const auto& elements = b.layout->elements();
        const auto& locations = b.layout->locations();
        for (size_t i = 0; i < elements.size(); ++i) {
            // The vertex shader doesn't read this element, so it gets no attribute, and its slot
            // gets no binding unless another element uses it.
            if (locations[i] == InputLayout::no_location)
                continue;
            attributes.push_back({locations[i], elements[i].InputSlot,
                                  vulkan_format(elements[i].Format),
                                  elements[i].AlignedByteOffset});
            // Elements often share a slot, but Vulkan wants each binding once. Position and normal
            // in slot 0 and a colour in slot 1 give three attributes and two bindings. The first
            // element of a slot decides whether it steps by vertex or by instance.
            bool known = std::any_of(bindings.begin(), bindings.end(), [&](const auto& binding) {
                return binding.binding == elements[i].InputSlot;
            });
            // The stride of 0 is a filler: strides are dynamic and come with the buffers in draw.
            if (!known)
                bindings.push_back(
                    {elements[i].InputSlot, 0,
                     elements[i].InputSlotClass == InputClassification::per_instance_data
                         ? VK_VERTEX_INPUT_RATE_INSTANCE
                         : VK_VERTEX_INPUT_RATE_VERTEX});
        }
    }

    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (uint32_t stage = 0; stage < compute_stage; ++stage) {
        d3d11::Shader* shader = b.shaders[stage];
        if (!shader)
            continue;
        VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage = stage_bits[stage];
        info.module = static_cast<Shader*>(shader->backend())->module;
        info.pName = shader->blob().entry;
        stages.push_back(info);
    }
    VkPipelineVertexInputStateCreateInfo input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = uint32_t(bindings.size());
    input.pVertexBindingDescriptions = bindings.data();
    input.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    input.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = topology;
    VkPipelineTessellationStateCreateInfo tessellation{
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    // Matches the only patch list topology_of knows. The struct is attached only when that
    // topology is bound.
    tessellation.patchControlPoints = 3;
    // Both counts stay zero, as Vulkan requires when viewports and scissors are dynamic together
    // with their counts.
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // The senses are opposite: D3D's flag turns clipping on, while Vulkan's clamp turns it off and
    // limits depth to the viewport's range instead.
    raster.depthClampEnable = rasterizer.DepthClipEnable ? VK_FALSE : VK_TRUE;
    raster.polygonMode =
        rasterizer.FillMode == fill_mode::wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    raster.cullMode = rasterizer.CullMode == cull_mode::front  ? VK_CULL_MODE_FRONT_BIT
                      : rasterizer.CullMode == cull_mode::back ? VK_CULL_MODE_BACK_BIT
                                                               : VK_CULL_MODE_NONE;
    raster.frontFace = rasterizer.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                        : VK_FRONT_FACE_CLOCKWISE;
    // A constant or a slope bias turns this on. The clamp alone doesn't, as it only limits the
    // other two.
    raster.depthBiasEnable = rasterizer.DepthBias != 0 || rasterizer.SlopeScaledDepthBias != 0.0f;
    raster.depthBiasConstantFactor = float(rasterizer.DepthBias);
    raster.depthBiasClamp = rasterizer.DepthBiasClamp;
    raster.depthBiasSlopeFactor = rasterizer.SlopeScaledDepthBias;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // The flag's value equals the count, so 4 samples are VK_SAMPLE_COUNT_4_BIT as they stand.
    multisample.rasterizationSamples = VkSampleCountFlagBits(samples);
    multisample.alphaToCoverageEnable = blend.AlphaToCoverageEnable ? VK_TRUE : VK_FALSE;
    VkPipelineDepthStencilStateCreateInfo depth_state{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // D3D's default state has depth on even when no depth view is bound, so the test also asks for
    // a view. Writes need no such check, since Vulkan writes no depth while the test is off.
    depth_state.depthTestEnable = depth.DepthEnable && b.depth ? VK_TRUE : VK_FALSE;
    depth_state.depthWriteEnable = depth.DepthEnable && depth.DepthWriteMask ? VK_TRUE : VK_FALSE;
    depth_state.depthCompareOp = compare_op(depth.DepthFunc);
    depth_state.stencilTestEnable = depth.StencilEnable && b.depth ? VK_TRUE : VK_FALSE;
    depth_state.front = stencil_state(depth.FrontFace, depth);
    depth_state.back = stencil_state(depth.BackFace, depth);
    VkPipelineColorBlendAttachmentState attachments[max_render_targets] = {};
    // Without a pixel shader a draw writes depth only; Vulkan would write undefined values to
    // the colour targets still bound, so their writes are masked.
    const bool colours_written = b.shaders[uint32_t(ShaderStage::pixel)] != nullptr;
    for (uint32_t i = 0; i < colour_count; ++i) {
        // Without independent blending, D3D applies the first target's settings to all of them.
        // Gaps between targets get an entry too, so the attachment count equals the one in the
        // rendering info.
        const RenderTargetBlendDesc& target =
            blend.RenderTarget[blend.IndependentBlendEnable ? i : 0];
        VkPipelineColorBlendAttachmentState& out = attachments[i];
        out.blendEnable = target.BlendEnable ? VK_TRUE : VK_FALSE;
        out.srcColorBlendFactor = blend_factor(target.SrcBlend);
        out.dstColorBlendFactor = blend_factor(target.DestBlend);
        out.colorBlendOp = blend_op_of(target.BlendOp);
        out.srcAlphaBlendFactor = blend_factor(target.SrcBlendAlpha);
        out.dstAlphaBlendFactor = blend_factor(target.DestBlendAlpha);
        out.alphaBlendOp = blend_op_of(target.BlendOpAlpha);
        // D3D's write mask has red, green, blue and alpha in bits 1, 2, 4 and 8, the same as
        // Vulkan, so it is passed on unchanged.
        out.colorWriteMask = colours_written ? target.RenderTargetWriteMask & 0xF : 0;
    }
    VkPipelineColorBlendStateCreateInfo colour{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    colour.attachmentCount = colour_count;
    colour.pAttachments = attachments;
    // What is listed here stays out of the key and must be set in the command buffer before a
    // draw. Adding an entry means setting it in draw, and removing one means adding its value to
    // GraphicsKey.
    const VkDynamicState dynamic[] = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
    VkPipelineDynamicStateCreateInfo dynamic_state{
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic_state.dynamicStateCount = uint32_t(std::size(dynamic));
    dynamic_state.pDynamicStates = dynamic;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = colour_count;
    rendering.pColorAttachmentFormats = colour_formats;
    // A format with both aspects is named twice, since Vulkan wants depth and stencil to agree
    // when both are used. A format with depth alone leaves stencil undefined, and the other way
    // round.
    rendering.depthAttachmentFormat =
        aspects_of(depth_format) & VK_IMAGE_ASPECT_DEPTH_BIT ? depth_format : VK_FORMAT_UNDEFINED;
    rendering.stencilAttachmentFormat =
        aspects_of(depth_format) & VK_IMAGE_ASPECT_STENCIL_BIT ? depth_format : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = uint32_t(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pTessellationState = patches ? &tessellation : nullptr;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_state;
    info.pColorBlendState = &colour;
    info.pDynamicState = &dynamic_state;
    // The key holds the layout's handle as a word, so it is turned back here. draw stores it there
    // before the lookup.
    info.layout = reinterpret_cast<VkPipelineLayout>(key.layout);
    if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &made) !=
        VK_SUCCESS) {
        report("draw: the pipeline could not be made");
        return false;
    }
    return true;
}

// Shares pipelines by layout and shader. The shader must not be null, since its module is read on
// a miss; dispatch checks this before it gets here.
VkPipeline Device::compute_pipeline(const Bindings& bound, VkPipelineLayout layout,
                                    FoundObjects& found) {
    d3d11::Shader* shader = bound.shaders[compute_stage];
    ComputeKey key{word_of(layout), serial_of(shader)};
    return find_or_make(found.compute_pipelines, compute_pipelines_, key, [&](VkPipeline& made) {
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = static_cast<Shader*>(shader->backend())->module;
        info.stage.pName = shader->blob().entry;
        info.layout = layout;
        if (vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &made) !=
            VK_SUCCESS) {
            report("dispatch: the pipeline could not be made");
            return false;
        }
        return true;
    });
}

// Works the bound views into attachment infos that later renderings reuse until the targets
// change. Attachments load and store by default, so breaking off a rendering and opening it again
// keeps what was drawn. The result tells whether there is any area to draw into.
bool Recorder::prepare_targets() {
    const Bindings& b = bound_;
    Targets& t = targets_;
    t = Targets{};
    for (uint32_t i = 0; i < max_render_targets; ++i) {
        // Empty slots get a valid struct too, since the array is passed whole up to the last bound
        // target. Their null view makes Vulkan drop what a shader writes there.
        t.colours[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        RenderTargetView* target = b.targets[i];
        if (!target)
            continue;
        Resource& image = *backend_of(target->resource());
        const RenderTargetViewDesc& desc = target->desc();
        t.colours[i].imageView =
            image.view(desc.Format, desc.MipSlice, desc.FirstArraySlice, desc.ArraySize);
        t.colours[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        t.colours[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        t.colours[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // The rendering area: the first target's level, or the depth target's.
        if (!t.extent.width)
            t.extent = target_extent(image, desc.MipSlice);
        t.colour_count = i + 1;
        t.colour_images[i] = &image;
    }
    t.depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    t.depth_format = VK_FORMAT_UNDEFINED;
    if (b.depth) {
        Resource& image = *backend_of(b.depth->resource());
        const DepthStencilViewDesc& desc = b.depth->desc();
        // The same field key_targets puts into the pipeline key, so pipeline and rendering name
        // one format.
        t.depth_format = image.format;
        t.depth.imageView = image.view(desc.Format, desc.MipSlice, desc.FirstArraySlice,
                                       std::max(1u, desc.ArraySize));
        t.depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        t.depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        t.depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (!t.extent.width)
            t.extent = target_extent(image, desc.MipSlice);
        t.depth_image = &image;
    }
    return t.extent.width != 0;
}

Recorder::BufferRange Recorder::buffer_of(Resource& resource) {
    // Tells where a buffer's contents are as this recorder sees them. In slot 0, or for a buffer
    // that isn't dynamic, that is the resource's own memory. Elsewhere a dynamic buffer has only
    // the versions listed in this recorder's outputs, and with none of them the result is null.
    if (slot_ == 0 || resource.desc.Usage != Usage::dynamic)
        return {resource.buffer, resource.offset};
    // Searched from the back because a buffer may be listed more than once, and the latest version
    // is the one commands recorded now must read.
    for (auto it = outputs.versions.rbegin(); it != outputs.versions.rend(); ++it)
        if (it->first == &resource)
            return {it->second->buffer, it->second->offset};
    return {VK_NULL_HANDLE, 0};
}

// Says whether each dynamic buffer a draw or dispatch may read has a version this recorder knows.
// It looks at all constant buffers of the stages with a shader, and for draws at all vertex
// buffers and the index buffer, whether or not they are read. It can thus refuse more than needed.
// On false the caller sets refused_ and records nothing.
bool Recorder::knows_buffers(uint32_t first_stage, uint32_t last_stage, bool streams) {
    if (slot_ == 0)
        return true;
    // An empty slot counts as known, since a placeholder is read there.
    auto known = [&](Buffer* buffer) {
        return !buffer || buffer_of(*backend_of(*buffer)).buffer != VK_NULL_HANDLE;
    };
    const Bindings& b = bound_;
    for (uint32_t stage = first_stage; stage <= last_stage; ++stage)
        if (b.shaders[stage] && !std::all_of(std::begin(b.constants[stage]),
                                             std::end(b.constants[stage]), known))
            return false;
    return !streams || (std::all_of(std::begin(b.vertex_buffers), std::end(b.vertex_buffers),
                                    known) &&
                        known(b.index_buffer));
}

// Goes in a fixed order: bring targets, layout and pipeline up to date, gather what is read, place
// barriers, open the rendering, bind, set dynamic state, draw. Barriers have to come before the
// rendering opens, so everything the draw reads must be touched by then. The early returns before
// that point record no commands.
void Recorder::draw(const DrawRecord& draw) {
    const Bindings& b = bound_;
    if (!b.shaders[uint32_t(ShaderStage::vertex)] || !device_.placeholder_view())
        return;
    if (dirty_ & dirty::targets) {
        prepare_targets();
        dirty_ &= ~dirty::targets;
    }
    Targets& t = targets_;
    // With no target to give an area, or no viewport, nothing could be drawn. The remaining dirty
    // bits stay set for the next draw that can.
    if (!t.extent.width || !b.viewport_count)
        return;
    if (!knows_buffers(0, compute_stage - 1, true)) {
        // Leaves a mark that this recorder could not translate the draw, because it doesn't know
        // the contents of a dynamic buffer.
        refused_ = true;
        return;
    }

    // The pipeline is looked for only when a binding it depends on changed, under the key
    // those bindings kept up to date; its layout only when a shader changed.
    if (dirty_ & dirty::layout) {
        graphics_layout_ = device_.pipeline_layout(b, 0, compute_stage - 1, found_);
        dirty_ &= ~dirty::layout;
    }
    if (dirty_ & dirty::pipeline) {
        // Follows the layout step because the key includes the layout's handle.
        pipeline_key_.layout = word_of(graphics_layout_.layout);
        // A null result is kept as well. Draws then return below without a new lookup until a
        // binding the pipeline depends on changes.
        graphics_pipeline_ = graphics_layout_.layout
                                 ? device_.graphics_pipeline(b, pipeline_key_, found_)
                                 : VK_NULL_HANDLE;
        dirty_ &= ~dirty::pipeline;
    }
    const PipelineLayout& layout = graphics_layout_;
    VkPipeline pipeline = graphics_pipeline_;
    if (!pipeline || (draw.indexed && !b.index_buffer))
        return;
    // What the draw reads besides its targets.
    if (!prepare_descriptors(0, compute_stage - 1)) {
        // The touches came from a draw that won't happen. Left in place, they would count towards
        // the next one's barriers.
        touches_.clear();
        return;
    }
    for (Buffer* buffer : b.vertex_buffers)
        if (buffer)
            touch(*backend_of(*buffer), false);
    if (draw.indexed)
        touch(*backend_of(*b.index_buffer), false);

    // Opens a rendering on the targets, turning waiting clears into load operations. It works on
    // copies of the attachments: a clear must happen once, while targets_ keeps its plain load for
    // the next time the rendering opens.
    auto begin_rendering = [&] {
        VkRenderingAttachmentInfo colours[max_render_targets];
        std::copy(std::begin(t.colours), std::end(t.colours), colours);
        VkRenderingAttachmentInfo depth = t.depth;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea.extent = t.extent;
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = t.colour_count;
        rendering.pColorAttachments = colours;
        // Depth and stencil are the same view but may be cleared apart, so each gets its own
        // attachment with its own load operation.
        VkRenderingAttachmentInfo stencil = depth;
        if (aspects_of(t.depth_format) & VK_IMAGE_ASPECT_DEPTH_BIT)
            rendering.pDepthAttachment = &depth;
        if (aspects_of(t.depth_format) & VK_IMAGE_ASPECT_STENCIL_BIT)
            rendering.pStencilAttachment = &stencil;
        // The clears waiting for these views become their load operations.
        VkImageAspectFlags aspects = 0;
        VkClearValue value;
        for (uint32_t i = 0; i < t.colour_count; ++i)
            if (colours[i].imageView && take_clear(colours[i].imageView, aspects, value)) {
                colours[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
                colours[i].clearValue = value;
            }
        // A waiting clear may cover depth, stencil or both. An aspect it leaves out keeps its load
        // operation and so its contents.
        if (t.depth_image && take_clear(depth.imageView, aspects, value)) {
            if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
                depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
                depth.clearValue = value;
            }
            if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
                stencil.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
                stencil.clearValue = value;
            }
        }
        vkCmdBeginRendering(commands_, &rendering);
        // Remembers which views are open, so the next draw can tell whether it may go on in the
        // same rendering. Both callers run settle first, and the targets are stamped with the
        // epoch_ that holds after it.
        rendering_.open = true;
        std::copy(std::begin(b.targets), std::end(b.targets), rendering_.targets);
        rendering_.depth = b.depth;
        for (uint32_t i = 0; i < t.colour_count; ++i)
            if (t.colour_images[i])
                write_epoch(*t.colour_images[i]) = epoch_;
        if (t.depth_image)
            write_epoch(*t.depth_image) = epoch_;
    };
    // Compares every slot, the empty ones too. Adding or dropping a target ends the rendering even
    // when the others stay.
    bool same_targets = rendering_.open && rendering_.depth == b.depth &&
                        std::equal(std::begin(b.targets), std::end(b.targets), rendering_.targets);
    if (same_targets) {
        // Draws into the open rendering: only what they read may need a barrier, which must lie
        // outside any rendering.
        if (barrier_needed()) {
            // The order matters: the barrier has to lie between two renderings. The reopened one
            // loads the targets, so the earlier draws remain.
            end_rendering();
            settle();
            begin_rendering();
        } else {
            // Run even without a barrier, so that this draw's touches are settled and don't mix
            // with the next draw's.
            settle();
        }
    } else {
        end_rendering();
        // The targets are written by the rendering: they wait for what read or wrote them.
        VkImageView kept[max_render_targets + 1];
        // Collects the views about to be drawn to. Clears waiting for these are held back to
        // become load operations, while the rest are carried out now, outside any rendering. With
        // two colours and a depth target, kept[2] is the depth view and the count is 3.
        for (uint32_t i = 0; i < t.colour_count; ++i)
            kept[i] = t.colours[i].imageView;
        kept[t.colour_count] = t.depth.imageView;
        flush_clears(kept, t.colour_count + (t.depth_image ? 1 : 0));
        for (uint32_t i = 0; i < t.colour_count; ++i)
            if (t.colour_images[i]) {
                // Touched as writes before settle, so the barrier also covers earlier use of the
                // targets, for example a shader that read one as a texture.
                touch(*t.colour_images[i], true);
                t.colour_images[i]->written.store(true, std::memory_order_relaxed);
            }
        if (t.depth_image)
            touch(*t.depth_image, true);
        settle();
        begin_rendering();
    }

    if (!bind(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline, layout))
        return;

    // Dynamic state and buffers stay set in the command buffer: set again only when changed.
    if (dirty_ & dirty::viewports) {
        // D3D's y runs down the target and up clip space: a negative height keeps both.
        VkViewport viewports[max_viewports];
        VkRect2D scissors[max_viewports];
        // Without a rasterizer state the scissor test is off, as in D3D's default state, and the
        // whole target is used.
        bool scissor = b.rasterizer && b.rasterizer->desc().ScissorEnable;
        for (uint32_t i = 0; i < b.viewport_count; ++i) {
            const Viewport& v = b.viewports[i];
            // The origin moves to the bottom edge and the height turns negative. For a top of 0
            // and a height of 720, y is 720 and the height -720, so clip y of +1 lands on row 0
            // and -1 on row 720.
            viewports[i] = {v.TopLeftX, v.TopLeftY + v.Height, v.Width, -v.Height, v.MinDepth,
                            v.MaxDepth};
            scissors[i] = {{0, 0}, t.extent};
            if (scissor) {
                // A viewport without a rectangle of its own gets an empty one, so nothing is drawn
                // through it.
                const Rect r = i < b.scissor_count ? b.scissors[i] : Rect{};
                // Vulkan takes no negative offsets, and the sizes are unsigned. On a target 1920
                // wide, -10 to 5000 becomes 0 to 1920. Clamping right to at least left keeps the
                // width from going negative: a left of 2000 becomes 1920, right follows, and the
                // width is 0.
                int32_t left = std::clamp(r.left, 0, int32_t(t.extent.width));
                int32_t top = std::clamp(r.top, 0, int32_t(t.extent.height));
                int32_t right = std::clamp(r.right, left, int32_t(t.extent.width));
                int32_t bottom = std::clamp(r.bottom, top, int32_t(t.extent.height));
                scissors[i] = {{left, top}, {uint32_t(right - left), uint32_t(bottom - top)}};
            }
        }
        // Vulkan wants as many scissors as viewports, so both use viewport_count, whatever the
        // number of rectangles set.
        vkCmdSetViewportWithCount(commands_, b.viewport_count, viewports);
        vkCmdSetScissorWithCount(commands_, b.viewport_count, scissors);
    }
    if (dirty_ & dirty::blend_constants)
        vkCmdSetBlendConstants(commands_, b.blend_factor);
    if (dirty_ & dirty::stencil_reference)
        vkCmdSetStencilReference(commands_, VK_STENCIL_FACE_FRONT_AND_BACK, b.stencil_ref);
    dirty_ &= ~(dirty::viewports | dirty::blend_constants | dirty::stencil_reference);

    // Every slot the layout reads has a buffer (a placeholder when none is bound); set again are
    // only the slots whose buffer, or its memory, changed since.
    uint32_t stale =
        dirty_ & dirty::vertex_buffers ? (1u << max_vertex_buffers) - 1 : stale_vertex_slots_;
    // Binds one run from the lowest stale slot to the highest. For binary 10100, countr_zero gives
    // 2 and bit_width gives 5, so slots 2 to 4 are bound in one call. Slot 3 in between is bound
    // again with what it already had.
    if (stale) {
        uint32_t first = uint32_t(std::countr_zero(stale));
        uint32_t count = uint32_t(std::bit_width(stale)) - first;
        VkBuffer buffers[max_vertex_buffers];
        VkDeviceSize offsets[max_vertex_buffers];
        VkDeviceSize strides[max_vertex_buffers];
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t slot = first + i;
            // An empty slot reads the zeroed buffer, and with a stride of 0 every vertex reads the
            // same zeros, however many there are.
            buffers[i] = device_.placeholder_buffer();
            offsets[i] = 0;
            strides[i] = 0;
            if (Buffer* buffer = b.vertex_buffers[slot]) {
                BufferRange range = buffer_of(*backend_of(*buffer));
                buffers[i] = range.buffer;
                offsets[i] = range.offset + b.offsets[slot];
                strides[i] = b.strides[slot];
            }
        }
        // Strides are passed here because the pipeline declares them dynamic. No sizes are given,
        // so each binding runs to the end of its buffer.
        vkCmdBindVertexBuffers2(commands_, first, count, buffers, offsets, nullptr, strides);
        dirty_ &= ~dirty::vertex_buffers;
        stale_vertex_slots_ = 0;
    }
    if (draw.indexed) {
        // Left pending by draws without indices, so a change made before several of those still
        // reaches the next indexed draw.
        if (dirty_ & dirty::index_buffer) {
            BufferRange range = buffer_of(*backend_of(*b.index_buffer));
            vkCmdBindIndexBuffer(commands_, range.buffer, range.offset + b.index_offset,
                                 b.index_format == Format::r16_uint ? VK_INDEX_TYPE_UINT16
                                                                    : VK_INDEX_TYPE_UINT32);
            dirty_ &= ~dirty::index_buffer;
        }
        vkCmdDrawIndexed(commands_, draw.count, draw.instance_count, draw.start, draw.base_vertex,
                         draw.start_instance);
    } else {
        vkCmdDraw(commands_, draw.count, draw.instance_count, draw.start, draw.start_instance);
    }
}

// Binds the pipeline and the contents of descriptors_, skipping whatever the command buffer
// already has. Descriptors go one of three ways: only the changed ones pushed, all of them pushed
// through the template, or a fresh set written and bound. False means no set could be had, and the
// draw or dispatch must not be recorded.
bool Recorder::bind(VkPipelineBindPoint point, VkPipeline pipeline, const PipelineLayout& layout) {
    // One remembered handle serves both bind points. A draw after a dispatch thus binds its
    // pipeline again, which costs one call and changes nothing.
    if (pipeline != bound_pipeline_) {
        vkCmdBindPipeline(commands_, point, pipeline);
        bound_pipeline_ = pipeline;
    }
    if (!layout.update)
        return true;
    // Vulkan keeps graphics and compute descriptors apart, so each bind point remembers its own. A
    // dispatch doesn't make the next draw push again.
    Pushed& last = pushed_[point == VK_PIPELINE_BIND_POINT_COMPUTE ? 1 : 0];
    if (last.layout == layout.layout && last.descriptors == descriptors_)
        return true;
    // Needs the same layout as last time, because entries are compared by position and a position
    // means the same binding only within one layout. When one constant buffer out of 12
    // descriptors has moved, a single write is pushed.
    if (device_.push_writes && last.layout == layout.layout &&
        last.descriptors.size() == descriptors_.size()) {
        // Pushed descriptors left out keep what was pushed with the layout before.
        writes_.clear();
        for (size_t i = 0; i < descriptors_.size(); ++i) {
            if (descriptors_[i] == last.descriptors[i])
                continue;
            VkWriteDescriptorSet& write =
                writes_.emplace_back(VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
            write.dstBinding = layout.slots[i].binding;
            write.descriptorCount = 1;
            write.descriptorType = layout.slots[i].type;
            // The writes point into descriptors_, which must stay unchanged until the push below
            // has copied it. The same three words are read as one of three structs, according to
            // the descriptor's type.
            const uint64_t* words = descriptors_[i].words;
            if (write.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
                write.pBufferInfo = reinterpret_cast<const VkDescriptorBufferInfo*>(words);
            else if (write.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
                write.pTexelBufferView = reinterpret_cast<const VkBufferView*>(words);
            else
                write.pImageInfo = reinterpret_cast<const VkDescriptorImageInfo*>(words);
        }
        device_.push_writes(commands_, point, layout.layout, 0, uint32_t(writes_.size()),
                            writes_.data());
    } else if (device_.push_descriptors) {
        device_.push_descriptors(commands_, layout.update, layout.layout, 0, descriptors_.data());
    } else {
        // A new set is taken for each change. Rewriting the last one would alter descriptors that
        // commands recorded earlier still refer to.
        VkDescriptorSet set = take_set(layout);
        if (!set) {
            report("draw: no descriptor set could be had for the draw's resources");
            // Forgets the last layout, so the next bind can't match it and writes its descriptors
            // in full.
            last.layout = VK_NULL_HANDLE;
            return false;
        }
        vkUpdateDescriptorSetWithTemplate(device_.handle(), set, layout.update,
                                          descriptors_.data());
        vkCmdBindDescriptorSets(commands_, point, layout.layout, 0, 1, &set, 0, nullptr);
    }
    last.layout = layout.layout;
    last.descriptors = descriptors_;
    return true;
}

// Hands out a set from the current pool, or from a new one when the pool's sets or any kind of
// descriptor would run out. The recorder keeps its own count of what is left and so knows this
// before it asks Vulkan. The 6 constant buffers of a layout don't fit a pool with 4 left, even if
// all the other kinds do.
VkDescriptorSet Recorder::take_set(const PipelineLayout& layout) {
    auto fits = [&] {
        if (!pool_ || !pool_sets_)
            return false;
        for (uint32_t kind = 0; kind < pooled_kinds; ++kind)
            if (layout.kinds[kind] > pool_kinds_[kind])
                return false;
        return true;
    };
    if (!fits()) {
        pool_ = device_.take_pool();
        if (!pool_)
            return VK_NULL_HANDLE;
        // Listed in the outputs as soon as it is taken, so the pool goes along with the commands
        // that use its sets. Pools filled earlier stay listed there too.
        outputs.pools.push_back(pool_);
        pool_sets_ = pool_sets;
        std::fill(std::begin(pool_kinds_), std::end(pool_kinds_), pool_descriptors);
        // A layout that asks for more of one kind than a whole pool holds fails here, even with a
        // fresh pool.
        if (!fits())
            return VK_NULL_HANDLE;
    }
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = pool_;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout.set;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(device_.handle(), &info, &set) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    // Counted only once the set exists, so a failed allocation uses up nothing.
    --pool_sets_;
    for (uint32_t kind = 0; kind < pooled_kinds; ++kind)
        pool_kinds_[kind] -= layout.kinds[kind];
    return set;
}

// Follows the same steps as draw with the compute stage's bindings alone. It has no targets, no
// vertex or index buffers and no dynamic state to set.
void Recorder::dispatch(const DispatchRecord& dispatch) {
    const Bindings& b = bound_;
    if (!b.shaders[compute_stage] || !device_.placeholder_view())
        return;
    if (!knows_buffers(compute_stage, compute_stage, false)) {
        refused_ = true;
        return;
    }
    if (dirty_ & dirty::compute) {
        compute_layout_ = device_.pipeline_layout(b, compute_stage, compute_stage, found_);
        // As with draws, a pipeline that can't be made stays null, and dispatches return until the
        // compute shader is set again.
        compute_pipeline_ = compute_layout_.layout
                                ? device_.compute_pipeline(b, compute_layout_.layout, found_)
                                : VK_NULL_HANDLE;
        dirty_ &= ~dirty::compute;
    }
    const PipelineLayout& layout = compute_layout_;
    VkPipeline pipeline = compute_pipeline_;
    if (!pipeline)
        return;
    if (!prepare_descriptors(compute_stage, compute_stage)) {
        touches_.clear();
        return;
    }
    // Vulkan allows no dispatch inside a rendering. All waiting clears are carried out, with none
    // held back, because the shader may read an image that is still to be cleared. settle then
    // places the barriers for what was touched above.
    end_rendering();
    flush_clears();
    settle();
    if (!bind(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline, layout))
        return;
    vkCmdDispatch(commands_, dispatch.groups[0], dispatch.groups[1], dispatch.groups[2]);
}

// Fills the view's levels below its most detailed one by scaling each from the level above. Blits
// aren't allowed inside a rendering, so none may be open here, and clears waiting for the image
// must already be done.
void Recorder::generate_mips(ShaderResourceView& view) {
    Resource& image = *backend_of(view.resource());
    const ShaderResourceViewDesc& desc = view.desc();
    uint32_t first = desc.MostDetailedMip;
    // The last level to fill, kept within the image. With 10 levels, a first of 2 and 4 levels in
    // the view, it is min(9, 5), so levels 3 to 5 are made. A view of a single level makes none.
    uint32_t last = desc.MipLevels == 0xFFFFFFFFu
                        ? image.desc.MipLevels - 1
                        : std::min(image.desc.MipLevels - 1, first + desc.MipLevels - 1);
    uint32_t slices = image.desc.ArraySize;
    // Each level from the one above it, waiting for that one to be written.
    for (uint32_t mip = first + 1; mip <= last; ++mip) {
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip - 1, 0, slices};
        // The far corner of the source box; the near one stays at zero. Sides stop at 1, so a 256
        // by 4 image going from level 2 to level 3 scales 64 by 1 to 32 by 1. Where a side halves
        // exactly, the linear filter averages pairs of texels.
        blit.srcOffsets[1] = {int32_t(std::max(1u, image.desc.Width >> (mip - 1))),
                              int32_t(std::max(1u, image.desc.Height >> (mip - 1))), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, slices};
        blit.dstOffsets[1] = {int32_t(std::max(1u, image.desc.Width >> mip)),
                              int32_t(std::max(1u, image.desc.Height >> mip)), 1};
        vkCmdBlitImage(commands_, image.image, VK_IMAGE_LAYOUT_GENERAL, image.image,
                       VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
        // Needed within the loop, since the next blit reads the level just written. The one after
        // the last level makes the finished chain ready for the commands that follow.
        Device::barrier(commands_);
    }
}

} // namespace korvalin::d3d11::vulkan

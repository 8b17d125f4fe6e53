/*
 * Feeds one shader stage with what its draw supplies. Construction does the work that is the same
 * for each draw: it creates the stage's own constant buffers, resolves sampler names to holders
 * and computes how many slots to send. For a draw, bind_resources reads handles and values from
 * the draw's data block, looks up the Direct3D objects and sends them through the output merger
 * state, while bind_samplers sends the samplers found at construction. Bindings that cannot be
 * resolved leave a null in their slot, so the other slots keep their places.
 */
#include "renderer/d3d11/d3d_stage_bindings.h"

#include "renderer/d3d11/d3d_output_merger_state.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/resources/render_resource.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

// A constant-buffer slot of the data block.
struct ConstantBufferSlot {
    u32 kind;
    u32 handle;
    u64 values; // kind 0: an offset into the block; kind 1: a pointer
    u32 size;
};
// The slot is copied as raw bytes out of the data block, so its layout must match what was written
// there: 20 bytes of fields, padded to 24 by the alignment of the u64.
static_assert(sizeof(ConstantBufferSlot) == 24);

// The resource a binding names, when its slot lies inside the data block.
const ShaderProgramResource* resource_of(const PodArray<ShaderProgramResource>& resources,
                                         u32 index, u32 slot_size, u32 data_size) {
    if (index >= resources.size())
        return nullptr;
    const ShaderProgramResource& resource = resources[index];
    // The sum is made in 64 bits because a 32-bit one could wrap: offset 0xFFFFFFF0 plus 24 would
    // come out as 8 and pass. A slot may end exactly at the end: offset 40 with 24 bytes fits a
    // block of 64.
    return u64(resource.slot_offset) + slot_size <= data_size ? &resource : nullptr;
}

// The caller must have obtained the resource from resource_of with the size of a u32, which is
// what keeps this read inside the block. The copy also works when the offset is not aligned.
u32 handle_at(const u8* data, const ShaderProgramResource& resource) {
    u32 handle;
    std::memcpy(&handle, data + resource.slot_offset, sizeof handle);
    return handle;
}

// The dimension is checked before the cast because the holder stores a general resource pointer; a
// texture gives null here instead of a wrongly typed buffer.
Buffer* buffer_of(const D3DResourceHolder* holder) {
    if (!holder || !holder->resource || holder->resource->get_type() != ResourceDimension::buffer)
        return nullptr;
    return static_cast<Buffer*>(holder->resource.get());
}

} // namespace

// The samplers must already have their entries applied: their holders are kept by pointer, but the
// sRGB choice is copied here. The description is kept by address as well, and the arrays built
// below run parallel to its binding lists, entry i belonging to binding i.
StageBindings::StageBindings(D3DConstantBufferManager& buffers, const ShaderStageCode& description,
                             const PodArray<NamedSampler>& samplers, Allocator& allocator)
    : buffers_(&buffers), constant_buffers_(allocator), description_(&description),
      samplers_(allocator), srgb_reads_(allocator) {
    for (const ConstantBufferBinding& binding : description.constant_buffers) {
        constant_buffers_.push_back({});
        buffers_->create(constant_buffers_[constant_buffers_.size() - 1], binding.size);
    }
    // With duplicate names the first sampler wins. An unknown name gives null, which later means a
    // null sampler state and no sRGB reading.
    auto sampler_named = [&](u32 name) -> SamplerHolder* {
        for (const NamedSampler& sampler : samplers)
            if (sampler.name == name)
                return sampler.holder;
        return nullptr;
    };
    for (const SamplerBinding& binding : description.samplers)
        samplers_.push_back(sampler_named(binding.sampler_name));
    for (const ResourceViewBinding& binding : description.resource_views) {
        const SamplerHolder* sampler = sampler_named(binding.sampler_name);
        srgb_reads_.push_back(sampler ? sampler->srgb : 0);
        // Counts up to the highest slot and not the number of bindings: slots 0 and 5 give 6, and
        // slots 1 to 4 are sent as null.
        view_count_ = std::max(view_count_, binding.slot + 1);
    }
    for (const ConstantBufferBinding& binding : description.constant_buffers)
        constant_count_ = std::max(constant_count_, binding.slot + 1);
}

StageBindings::~StageBindings() {
    for (ConstantBufferEntry& entry : constant_buffers_)
        buffers_->release(entry);
}

// Sends constant buffers, then shader resources, then unordered-access views. The resource list
// and data block are the draw's, while the slots come from the stage's description and index the
// local arrays directly, so they must lie below the array sizes.
void StageBindings::bind_resources(OutputMergerState& state, ShaderStage stage,
                                   const PodArray<ShaderProgramResource>& resources, const u8* data,
                                   u32 data_size) {
    D3DRenderContextExecutor& executor = state.executor();
    D3DResourceManager& manager = state.manager();

    // Constant buffers: a handle names a constant-buffer resource; without one the stage's own
    // buffer of that binding is filled from the values.
    Buffer* constant[max_constant_buffer_slots] = {};
    for (u32 i = 0; i < description_->constant_buffers.size(); ++i) {
        const ConstantBufferBinding& binding = description_->constant_buffers[i];
        const ShaderProgramResource* resource =
            resource_of(resources, binding.variable, sizeof(ConstantBufferSlot), data_size);
        // Kinds above the shared constants are not constant data, so such a binding leaves its
        // slot null.
        if (!resource || resource->kind > shader_resource_shared_constants)
            continue;
        ConstantBufferSlot slot;
        std::memcpy(&slot, data + resource->slot_offset, sizeof slot);
        // A named buffer takes precedence over the values in the slot. If the handle finds no
        // entry, the slot stays null and does not fall back to the stage's own buffer.
        if (slot.handle != no_render_handle) {
            ConstantBufferEntry* entry = manager.constant_buffer(slot.handle);
            constant[binding.slot] = entry ? buffer_of(entry->holder) : nullptr;
            continue;
        }
        ConstantBufferEntry& own = constant_buffers_[i];
        const void* values = nullptr;
        // Local constants lie in the draw's data block at an offset; shared ones are read through
        // a pointer that must still be valid at this moment.
        if (resource->kind == shader_resource_local_constants) {
            if (slot.values + own.byte_size <= data_size)
                values = data + slot.values;
        } else {
            values = reinterpret_cast<const void*>(uintptr_t(slot.values));
        }
        if (!values)
            continue;
        buffers_->update(executor, own, values);
        // Taken after the update, so the buffer bound is the one the entry holds once the new
        // values are in.
        constant[binding.slot] = buffer_of(own.holder);
    }
    state.send_constant_buffers(stage, constant, constant_count_);

    // Shader resources: textures, typed buffers and targets by their handle's kind.
    // Only the slots sent are cleared: the whole array is a kilobyte a stage a draw.
    ShaderResourceView* views[OutputMergerState::resource_slots];
    std::fill_n(views, view_count_, nullptr);
    for (u32 i = 0; i < description_->resource_views.size(); ++i) {
        const ResourceViewBinding& binding = description_->resource_views[i];
        const ShaderProgramResource* resource =
            resource_of(resources, binding.variable, sizeof(u32), data_size);
        if (!resource || (resource->kind != 2 && resource->kind != 3))
            continue;
        u32 handle = handle_at(data, *resource);
        if (handle == no_render_handle)
            continue;
        bool srgb = srgb_reads_[i];
        u32 kind = handle >> render_handle_kind_shift;
        // The handle carries its kind in its upper bits. The range test relies on the render
        // target kinds being numbered consecutively, from render target to back buffer.
        if (kind >= render_resource_render_target && kind <= render_resource_back_buffer) {
            RenderResource probe{render_resource_render_target, handle};
            RenderTargetEntry* entry = manager.render_target(&probe);
            if (!entry)
                continue;
            // Direct3D does not allow a resource to be bound for unordered access and read as a
            // shader resource at the same time, so the write binding is lifted before the views
            // are sent.
            state.unbind_compute_access(entry);
            // A colour target being written is read through its copy; a depth target is read as
            // it is, as depth tests only read it.
            if (!entry->depth_target) {
                if (const RenderResource* bound = state.bound_description(entry))
                    entry = manager.target_copy_for_read(
                        executor, *static_cast<const RenderTarget*>(bound), *entry);
            }
            // Tested again because the copy for reading may have come back null; the slot then
            // stays null.
            if (entry)
                views[binding.slot] =
                    srgb ? entry->srgb_shader_view.get() : entry->shader_view.get();
        } else if (kind == render_resource_typed_buffer) {
            // Typed buffers have a single view, so the sampler's sRGB choice plays no part.
            TypedBufferEntry* entry = manager.typed_buffer(handle);
            views[binding.slot] = entry ? entry->view.get() : nullptr;
        } else {
            TextureEntry* entry = manager.texture(handle);
            if (entry)
                views[binding.slot] = srgb ? entry->srgb_view.get() : entry->view.get();
        }
    }
    state.send_shader_resources(stage, views, view_count_);

    // Unordered-access views: only the pixel and compute stages have them, and a stage without
    // any leaves the output merger alone (an empty pixel list would unbind the colour targets).
    if (description_->unordered_access.empty() ||
        (stage != ShaderStage::pixel && stage != ShaderStage::compute))
        return;
    RenderTargetEntry* targets[max_unordered_access_slots] = {};
    u32 target_count = 0;
    for (const UnorderedAccessBinding& binding : description_->unordered_access) {
        // Counted before the checks below, so a binding that is skipped still takes its place in
        // the list as a null.
        target_count = std::max(target_count, binding.slot + 1);
        const ShaderProgramResource* resource =
            resource_of(resources, binding.variable, sizeof(u32), data_size);
        if (!resource || resource->kind != 4)
            continue;
        u32 handle = handle_at(data, *resource);
        if (handle == no_render_handle)
            continue;
        RenderResource probe{render_resource_render_target, handle};
        targets[binding.slot] = manager.render_target(&probe);
    }
    // The flag separates two paths: compute has its own unordered-access slots, while in Direct3D
    // 11 those of the pixel stage are set together with the render targets.
    state.bind_unordered_access(stage == ShaderStage::compute, targets, target_count);
}

// Needs no data block, since the holders were fixed at construction. A null state, from an unknown
// name or a refused creation, makes Direct3D use its default sampler for that slot.
void StageBindings::bind_samplers(OutputMergerState& state, ShaderStage stage) const {
    SamplerState* states[max_sampler_slots] = {};
    u32 count = 0;
    for (u32 i = 0; i < samplers_.size(); ++i) {
        u32 slot = description_->samplers[i].slot;
        count = std::max(count, slot + 1);
        states[slot] = samplers_[i] ? samplers_[i]->state : nullptr;
    }
    state.send_samplers(stage, states, count);
}

} // namespace korvalin

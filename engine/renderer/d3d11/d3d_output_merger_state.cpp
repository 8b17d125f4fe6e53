/*
 * Shadows what the executor's context has bound and sends it changes. Target and stream output
 * changes are only recorded and marked dirty until apply and apply_stream_output send them.
 * Viewports, scissor rectangles and shader slots go out at once; the first two are fractions of
 * the target size, so apply sends them again. A texture that becomes an output is first taken out
 * of the shader slots, which are searched through per-stage mirrors. Those mirrors are right only
 * while binds of these slots go through this class.
 */
#include "renderer/d3d11/d3d_output_merger_state.h"

#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/resources/render_resource.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

using namespace d3d11;

namespace {

// An index past the array gives null, so a target lacking that view binds nothing instead of
// reading out of bounds.
template <class View> View* view_at(const Array<Ref<View>>& views, u32 index) {
    return index < views.size() ? views[index].get() : nullptr;
}

} // namespace

OutputMergerState::OutputMergerState(D3DRenderContextExecutor& executor,
                                     D3DResourceManager& manager)
    : executor_(&executor), manager_(&manager) {}

// Records the target for the next apply; nothing is bound here except the nulls that take the
// texture out of shader slots. The slot is not checked, so it must be below target_slots.
void OutputMergerState::set_render_target(u32 slot, const RenderResource* description,
                                          u32 view_index) {
    RenderTargetEntry* entry = manager_->render_target(description);
    if (entry == entries_[slot] && view_index == view_indices_[slot])
        return;
    // One size serves the colour slots together, so the last target set decides it. A null
    // description leaves it alone; target_size looks at slot 0 to tell whether it counts.
    if (description) {
        const auto& target = *static_cast<const RenderTarget*>(description);
        target_width_ = f32(target.width);
        target_height_ = f32(target.height);
    }
    // D3D11 does not keep a texture bound for reading and writing at once: it nulls the older
    // binding itself, which the mirrors would not notice. Nulling it here keeps them equal to the
    // context, so a later send of the same view is seen as a change and really binds it.
    if (entry) {
        unbind_shader_reads(*entry);
        unbind_compute_access(entry);
    }
    targets_[slot] = description;
    view_indices_[slot] = view_index;
    entries_[slot] = entry;
    dirty_ = true;
}

// Works as set_render_target does, but keeps its own size, which target_size uses when colour slot
// 0 is empty.
void OutputMergerState::set_depth_target(const RenderResource* description, u32 view_index) {
    RenderTargetEntry* entry = manager_->render_target(description);
    if (entry == depth_entry_ && view_index == depth_view_index_)
        return;
    if (description) {
        const auto& target = *static_cast<const RenderTarget*>(description);
        depth_width_ = f32(target.width);
        depth_height_ = f32(target.height);
    }
    if (entry) {
        unbind_shader_reads(*entry);
        unbind_compute_access(entry);
    }
    depth_target_ = description;
    depth_view_index_ = view_index;
    depth_entry_ = entry;
    dirty_ = true;
}

// srgb_targets holds one flag per colour slot and must cover target_slots of them; null picks the
// linear views throughout. Views are looked up here, not when the target is set, so the recorded
// entries must still be valid.
void OutputMergerState::apply(const u8* srgb_targets) {
    for (u32 slot = 0; slot < target_slots; ++slot) {
        const RenderTargetEntry* entry = entries_[slot];
        RenderTargetView* view = nullptr;
        if (entry) {
            // A target without an sRGB view (the back buffer) is drawn through its linear one.
            if (srgb_targets && srgb_targets[slot])
                view = view_at(entry->srgb_views, view_indices_[slot]);
            if (!view)
                view = view_at(entry->views, view_indices_[slot]);
        }
        // Kept because bind_unordered_access hands the same views to the context again.
        applied_views_[slot] = view;
    }
    applied_depth_ = depth_entry_ ? view_at(depth_entry_->depth_views, depth_view_index_) : nullptr;
    executor_->context().om_set_render_targets_and_unordered_access_views(
        target_slots, applied_views_, applied_depth_, 0, 0, nullptr, nullptr);
    dirty_ = false;
    // Viewports and scissor rectangles are stored as fractions, so a new target size changes their
    // pixels even when the caller set no new ones.
    send_viewports();
    send_scissor_rects();
}

// Only slot 0 decides: with a colour target in slot 1 alone, the depth target's size is used.
void OutputMergerState::target_size(f32& width, f32& height) const {
    bool colour = targets_[0] != nullptr;
    width = colour ? target_width_ : depth_width_;
    height = colour ? target_height_ : depth_height_;
}

// Extra viewports past max_viewports are dropped. They are sent with the size of the targets
// recorded so far, even if apply has yet to bind those.
void OutputMergerState::set_viewports(u32 count, const RenderViewportRect* viewports) {
    viewport_count_ = std::min(count, max_viewports);
    std::copy_n(viewports, viewport_count_, viewports_);
    send_viewports();
}

void OutputMergerState::set_scissor_rects(u32 count, const RelativeRect* rects) {
    scissor_count_ = std::min(count, max_viewports);
    std::copy_n(rects, scissor_count_, scissor_rects_);
    send_scissor_rects();
}

void OutputMergerState::send_viewports() {
    f32 width, height;
    target_size(width, height);
    Viewport out[max_viewports];
    for (u32 i = 0; i < viewport_count_; ++i) {
        const RenderViewportRect& v = viewports_[i];
        // Fractions become whole pixels, rounded down: x 0.25 on a target 1366 wide is 341.5 and
        // gives 341. The depth range passes through unscaled.
        out[i] = {std::floor(v.x * width),
                  std::floor(v.y * height),
                  std::floor(v.width * width),
                  std::floor(v.height * height),
                  v.min_depth,
                  v.max_depth};
    }
    executor_->context().rs_set_viewports(viewport_count_, out);
}

void OutputMergerState::send_scissor_rects() {
    f32 width, height;
    target_size(width, height);
    Rect out[max_viewports];
    for (u32 i = 0; i < scissor_count_; ++i) {
        const RelativeRect& r = scissor_rects_[i];
        // Left and width are rounded down separately, as for viewports, so equal fractions cover
        // equal pixels: x 0.5 and width 0.5 on a target 1365 wide give left 682 and right 682 +
        // 682 = 1364.
        auto left = i32(std::floor(r.x * width));
        auto top = i32(std::floor(r.y * height));
        out[i] = {left, top, left + i32(std::floor(r.width * width)),
                  top + i32(std::floor(r.height * height))};
    }
    executor_->context().rs_set_scissor_rects(scissor_count_, out);
}

// Works on the recorded targets, so it does not need apply first. D3D11 clears ignore viewports
// and scissor rectangles: the whole view is cleared.
void OutputMergerState::clear(u32 flags) {
    DeviceContext& context = executor_->context();
    if (flags & clear_colour) {
        // Stops at the first empty slot, so colour targets after a gap are not cleared. The linear
        // view is used whatever apply chose, which stores the clear colour without sRGB encoding.
        for (u32 slot = 0; slot < target_slots && entries_[slot]; ++slot) {
            RenderTargetView* view = view_at(entries_[slot]->views, view_indices_[slot]);
            if (view)
                context.clear_render_target_view(
                    view, static_cast<const RenderTarget*>(targets_[slot])->clear_colour);
        }
    }
    // Bits 1 and 2 of flags move down to D3D11's depth (1) and stencil (2) bits: flags 2 gives
    // mask 1, depth alone, and flags 6 gives mask 3, both.
    u32 mask = (flags >> 1) & 3;
    DepthStencilView* depth =
        depth_entry_ ? view_at(depth_entry_->depth_views, depth_view_index_) : nullptr;
    if (mask && depth)
        context.clear_depth_stencil_view(depth, mask, 1.0f, 0);
}

// A slot out of range is ignored, and so is a repeat of the same handle and offset, which leaves
// the dirty flag as it was.
void OutputMergerState::set_stream_output_target(u32 slot, u32 handle, u32 offset) {
    if (slot >= stream_output_slots ||
        (stream_output_handles_[slot] == handle && stream_output_offsets_[slot] == offset))
        return;
    stream_output_handles_[slot] = handle;
    stream_output_offsets_[slot] = offset;
    stream_output_dirty_ = true;
}

void OutputMergerState::apply_stream_output() {
    Buffer* buffers[stream_output_slots] = {};
    for (u32 slot = 0; slot < stream_output_slots; ++slot) {
        u32 handle = stream_output_handles_[slot];
        // The handle's kind sits in its upper bits and is checked before the lookup; a handle of
        // another kind leaves the slot null.
        bool vertex_stream = handle >> render_handle_kind_shift == render_resource_vertex_stream;
        StreamEntry* stream = vertex_stream ? manager_->stream(handle) : nullptr;
        D3DResourceHolder* holder = stream ? stream->holder() : nullptr;
        // The dimension check is what makes the downcast to Buffer valid.
        if (holder && holder->resource && holder->resource->get_type() == ResourceDimension::buffer)
            buffers[slot] = static_cast<Buffer*>(holder->resource.get());
    }
    // The slots are sent together, so one changed slot also sets the others again, each at its
    // recorded offset.
    executor_->context().so_set_targets(stream_output_slots, buffers, stream_output_offsets_);
    stream_output_dirty_ = false;
}

// Binds the entries' unordered views from slot 0, for the compute stage or for the output merger.
// Null entries bind null, and entries past target_slots are dropped.
void OutputMergerState::bind_unordered_access(bool compute, RenderTargetEntry* const* entries,
                                              u32 count) {
    count = std::min(count, target_slots);
    for (u32 i = 0; i < count; ++i) {
        RenderTargetEntry* entry = entries[i];
        unordered_entries_[i] = entry;
        initial_counts_[i] = 0;
        unordered_views_[i] = entry ? entry->unordered_view.get() : nullptr;
        if (!entry)
            continue;
        // The texture must leave the shader slots before it is bound for writing, for the reason
        // given in set_render_target.
        unbind_shader_reads(*entry);
        if (!compute)
            continue;
        // A compute shader may not write what the output merger holds.
        for (u32 slot = 0; slot < target_slots; ++slot) {
            if (entries_[slot] != entry)
                continue;
            entries_[slot] = nullptr;
            targets_[slot] = nullptr;
            dirty_ = true;
        }
        // The detached targets stay forgotten after the dispatch; the caller has to set them again
        // to draw to them.
        if (depth_entry_ == entry) {
            depth_entry_ = nullptr;
            depth_target_ = nullptr;
            dirty_ = true;
        }
    }
    // Pending target changes go out first. For compute, the output merger must let go of the
    // texture before the compute stage takes it; otherwise, the call below reuses applied_depth_,
    // which apply brings up to date.
    if (dirty_)
        apply(nullptr);
    DeviceContext& context = executor_->context();
    if (compute)
        context.cs_set_unordered_access_views(0, count, unordered_views_, nullptr);
    else
        context.om_set_render_targets_and_unordered_access_views(
            0, applied_views_, applied_depth_, 0, count, unordered_views_, initial_counts_);
}

namespace {

// Copies a stage's slots 0 to count-1 into its mirror and nulls the mirror's slots past them up
// to its high mark; true when anything changed, and the context then needs slots 0 to high.
template <class T> bool mirror_slots(T** mirror, u32& high, u32 slots, T* const* objects, u32 count) {
    // The high mark is the index of a slot, not a count, and stays below slots, so callers may
    // send high + 1 entries of the mirror.
    count = std::min(count, slots);
    bool changed = false;
    for (u32 slot = 0; slot < count; ++slot) {
        if (mirror[slot] == objects[slot])
            continue;
        mirror[slot] = objects[slot];
        high = std::max(high, slot);
        changed = true;
    }
    // Slots the last list bound beyond this one's end are unbound in the same call.
    u32 cleared = 0;
    bool any_cleared = false;
    for (u32 slot = count; slot <= high && slot < slots; ++slot) {
        if (!mirror[slot])
            continue;
        mirror[slot] = nullptr;
        cleared = slot;
        any_cleared = changed = true;
    }
    // The mark ends at the last slot nulled, so this send still reaches it and later ones can be
    // shorter. With slots 0 to 4 bound, a list of two nulls 2 to 4 and the mark stays 4; a list of
    // one after that nulls only slot 1 and the mark drops to 1.
    if (any_cleared)
        high = std::max(count, cleared);
    return changed;
}

} // namespace

void OutputMergerState::send_shader_resources(ShaderStage stage, ShaderResourceView* const* views,
                                              u32 count) {
    // Held by reference: mirror_slots may move the mark, and the count sent must use the new
    // value.
    u32& high = high_marks_[u32(stage)];
    if (mirror_slots(resource_mirrors_[u32(stage)], high, resource_slots, views, count))
        executor_->context().set_shader_resources(stage, 0, high + 1, resource_mirrors_[u32(stage)]);
}

void OutputMergerState::send_constant_buffers(ShaderStage stage, Buffer* const* buffers,
                                              u32 count) {
    u32& high = constant_high_marks_[u32(stage)];
    if (mirror_slots(constant_mirrors_[u32(stage)], high, constant_slots, buffers, count))
        executor_->context().set_constant_buffers(stage, 0, high + 1,
                                                  constant_mirrors_[u32(stage)]);
}

void OutputMergerState::send_samplers(ShaderStage stage, SamplerState* const* samplers,
                                      u32 count) {
    u32& high = sampler_high_marks_[u32(stage)];
    if (mirror_slots(sampler_mirrors_[u32(stage)], high, sampler_slots, samplers, count))
        executor_->context().set_samplers(stage, 0, high + 1, sampler_mirrors_[u32(stage)]);
}

// The lowest colour slot holding the entry wins, then the depth target; null when it is bound as
// neither.
const RenderResource* OutputMergerState::bound_description(const RenderTargetEntry* entry) const {
    for (u32 slot = 0; slot < target_slots; ++slot)
        if (entries_[slot] == entry)
            return targets_[slot];
    return depth_entry_ == entry ? depth_target_ : nullptr;
}

void OutputMergerState::unbind_shader_reads(const RenderTargetEntry& entry) {
    // Both views read the same texture: whichever a shader was given must go.
    ShaderResourceView* linear = entry.shader_view.get();
    ShaderResourceView* srgb = entry.srgb_shader_view.get();
    if (!linear && !srgb)
        return;
    ShaderResourceView* none = nullptr;
    for (u32 stage = 0; stage < stage_count; ++stage) {
        ShaderResourceView** mirror = resource_mirrors_[stage];
        // The mark is inclusive, and no slot above it holds a view. It is not lowered here; a mark
        // that is too high only makes the next send longer.
        for (u32 slot = 0; slot <= high_marks_[stage]; ++slot) {
            if (!mirror[slot] || (mirror[slot] != linear && mirror[slot] != srgb))
                continue;
            mirror[slot] = nullptr;
            executor_->context().set_shader_resources(ShaderStage(stage), slot, 1, &none);
        }
    }
}

// The entry must not be null: null would match each empty slot and send a needless call for it.
void OutputMergerState::unbind_compute_access(const RenderTargetEntry* entry) {
    UnorderedAccessView* none = nullptr;
    for (u32 slot = 0; slot < target_slots; ++slot) {
        if (unordered_entries_[slot] != entry)
            continue;
        unordered_entries_[slot] = nullptr;
        unordered_views_[slot] = nullptr;
        executor_->context().cs_set_unordered_access_views(slot, 1, &none, nullptr);
    }
}

// Nulls the context's targets, stream output and compute unordered views, then forgets the
// recorded state. New viewports and scissor rectangles are only stored; the next apply sends them.
void OutputMergerState::reset() {
    DeviceContext& context = executor_->context();
    RenderTargetView* no_targets[target_slots] = {};
    Buffer* no_buffers[stream_output_slots] = {};
    u32 no_offsets[stream_output_slots] = {};
    UnorderedAccessView* no_views[target_slots] = {};
    context.om_set_render_targets(target_slots, no_targets, nullptr);
    context.so_set_targets(stream_output_slots, no_buffers, no_offsets);
    context.cs_set_unordered_access_views(0, target_slots, no_views, nullptr);
    context.om_set_render_targets_and_unordered_access_views(target_slots, no_targets, nullptr, 0,
                                                             0, nullptr, nullptr);
    RenderTargetEntry* none = nullptr;
    // Nothing is pending, since the nulls sent above already match the emptied records.
    dirty_ = stream_output_dirty_ = false;
    std::fill_n(targets_, target_slots, nullptr);
    depth_target_ = nullptr;
    std::fill_n(entries_, target_slots, none);
    depth_entry_ = nullptr;
    std::fill_n(view_indices_, target_slots, 0u);
    depth_view_index_ = 0;
    std::fill_n(applied_views_, target_slots, nullptr);
    applied_depth_ = nullptr;
    std::fill_n(unordered_entries_, target_slots, none);
    std::fill_n(unordered_views_, target_slots, nullptr);
    std::fill_n(initial_counts_, target_slots, 0u);
    target_width_ = target_height_ = depth_width_ = depth_height_ = 0.0f;
    std::fill_n(stream_output_handles_, stream_output_slots, no_handle);
    std::fill_n(stream_output_offsets_, stream_output_slots, 0u);
    viewports_[0] = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    viewport_count_ = 1;
    scissor_rects_[0] = {};
    scissor_count_ = 1;
    for (u32 stage = 0; stage < stage_count; ++stage) {
        // The shader slot mirrors are emptied without any call to the context, so its shader slots
        // must be cleared elsewhere. A view left bound there would not be removed by a later null,
        // which mirror_slots would take for no change.
        std::fill_n(resource_mirrors_[stage], resource_slots, nullptr);
        std::fill_n(constant_mirrors_[stage], constant_slots, nullptr);
        std::fill_n(sampler_mirrors_[stage], sampler_slots, nullptr);
        high_marks_[stage] = constant_high_marks_[stage] = sampler_high_marks_[stage] = 0;
    }
}

} // namespace korvalin

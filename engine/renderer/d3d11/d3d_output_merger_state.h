// OutputMergerState: what an executor has bound to the output merger of its device context
// (render targets, depth target, unordered-access views, stream-output targets), the viewports
// and scissor rectangles derived from the bound targets' size, and, per shader stage, mirrors of
// the shader-resource, constant-buffer and sampler slots it has sent. Commands change it through the operations below; the
// render-target and stream-output bindings reach the context lazily (apply, apply_stream_output,
// done by the next draw), everything else at once.
//
// The mirrors let unchanged bindings go unsent, and keep a texture from being read and written
// at once: binding a target for writing first unbinds its shader-resource views from every stage
// (and from the compute stage's unordered-access slots), and a shader reading a target that is
// bound for writing reads its copy instead (StageBindings).
//
// Relative viewports and rectangles are fractions of the bound render target's size (of the
// depth target's when render-target slot 0 is empty): left and top are floor(x * size), width
// and height floor(w * size).
//
// Owned by its executor and used by the executor's thread only. Entries are looked up in the
// resource manager's pools when a command binds them, so the pools must not change while the
// executor plays (as during a dispatch). Nothing is reported: a handle naming nothing binds
// null.
#pragma once

#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/shader_program.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DResourceManager;
struct RenderResource;

// A scissor rectangle as fractions of the bound target.
struct RelativeRect {
    f32 x = 0.0f, y = 0.0f, width = 1.0f, height = 1.0f;
};

class OutputMergerState {
public:
    static constexpr u32 target_slots = 8;
    static constexpr u32 stream_output_slots = 4;
    static constexpr u32 max_viewports = 6;
    static constexpr u32 resource_slots = 128;
    static constexpr u32 constant_slots = max_constant_buffer_slots;
    static constexpr u32 sampler_slots = max_sampler_slots;
    static constexpr u32 stage_count = 6;
    static constexpr u32 no_handle = 0xFFFFFFFFu;

    OutputMergerState(D3DRenderContextExecutor& executor, D3DResourceManager& manager);

    // description: a render target (kinds 1 to 3) or null; view_index: which slice's view.
    void set_render_target(u32 slot, const RenderResource* description, u32 view_index);
    void set_depth_target(const RenderResource* description, u32 view_index);
    // Sends the targets (srgb_targets: per slot, 1 draws through the target's sRGB view; null
    // for none), then the viewports and rectangles again for the targets' size.
    void apply(const u8* srgb_targets);
    bool dirty() const { return dirty_; }

    // At most 6 each; sent at once and again by every apply.
    void set_viewports(u32 count, const RenderViewportRect* viewports);
    void set_scissor_rects(u32 count, const RelativeRect* rects);

    // ClearFlags. Bit 0: every render target from slot 0 up to the first empty slot, to its
    // description's clear colour. Bits 1 and 2: the depth target's depth (to 1.0) and stencil (to
    // 0). Uses what is stored, applied or not.
    void clear(u32 flags);

    // A vertex stream's handle (-1: none) and byte offset for slot 0 to 3.
    void set_stream_output_target(u32 slot, u32 handle, u32 offset);
    void apply_stream_output();
    bool stream_output_dirty() const { return stream_output_dirty_; }

    // The pixel stage's (compute: false) or the compute stage's unordered-access views, by
    // slot; null entries unbind. The pixel stage's take the place of the colour targets and keep
    // the depth target; the compute stage's are first unbound from every target slot.
    void bind_unordered_access(bool compute, RenderTargetEntry* const* entries, u32 count);

    // Sends a stage's shader resources 0 to count-1 (count at most 128), and nulls for slots
    // past them that were bound; nothing when the mirror already holds them.
    void send_shader_resources(d3d11::ShaderStage stage, d3d11::ShaderResourceView* const* views,
                               u32 count);
    // The same for constant buffers (count at most 14) and samplers (at most 16).
    void send_constant_buffers(d3d11::ShaderStage stage, d3d11::Buffer* const* buffers, u32 count);
    void send_samplers(d3d11::ShaderStage stage, d3d11::SamplerState* const* samplers, u32 count);

    // For stage binding: the slot holding entry as a render target or depth target (its
    // description), or null when it is not bound for writing.
    const RenderResource* bound_description(const RenderTargetEntry* entry) const;
    // Unbinds the entry from the compute stage's unordered-access slots.
    void unbind_compute_access(const RenderTargetEntry* entry);

    // Unbinds everything on the context and forgets it all: no targets, no stream output, one
    // whole-target viewport and scissor rectangle, empty mirrors.
    void reset();

    D3DRenderContextExecutor& executor() const { return *executor_; }
    D3DResourceManager& manager() const { return *manager_; }
    // For checks: the highest slot a stage's mirror may hold.
    u32 resource_high_mark(d3d11::ShaderStage stage) const { return high_marks_[u32(stage)]; }

private:
    // Unbinds the entry's shader-resource views from every stage, one slot per call.
    void unbind_shader_reads(const RenderTargetEntry& entry);
    // Pixels of the bound targets the relative values are fractions of.
    void target_size(f32& width, f32& height) const;
    void send_viewports();
    void send_scissor_rects();

    D3DRenderContextExecutor* executor_;
    D3DResourceManager* manager_;
    bool dirty_ = false;
    const RenderResource* targets_[target_slots] = {};
    const RenderResource* depth_target_ = nullptr;
    RenderTargetEntry* entries_[target_slots] = {};
    RenderTargetEntry* depth_entry_ = nullptr;
    u32 view_indices_[target_slots] = {};
    u32 depth_view_index_ = 0;
    d3d11::RenderTargetView* applied_views_[target_slots] = {};
    d3d11::DepthStencilView* applied_depth_ = nullptr;
    RenderTargetEntry* unordered_entries_[target_slots] = {};
    d3d11::UnorderedAccessView* unordered_views_[target_slots] = {};
    u32 initial_counts_[target_slots] = {};
    f32 target_width_ = 0.0f, target_height_ = 0.0f;
    f32 depth_width_ = 0.0f, depth_height_ = 0.0f;
    bool stream_output_dirty_ = false;
    u32 stream_output_handles_[stream_output_slots] = {no_handle, no_handle, no_handle, no_handle};
    u32 stream_output_offsets_[stream_output_slots] = {};
    RenderViewportRect viewports_[max_viewports] = {{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}};
    u32 viewport_count_ = 1;
    RelativeRect scissor_rects_[max_viewports];
    u32 scissor_count_ = 1;
    d3d11::ShaderResourceView* resource_mirrors_[stage_count][resource_slots] = {};
    u32 high_marks_[stage_count] = {};
    d3d11::Buffer* constant_mirrors_[stage_count][constant_slots] = {};
    u32 constant_high_marks_[stage_count] = {};
    d3d11::SamplerState* sampler_mirrors_[stage_count][sampler_slots] = {};
    u32 sampler_high_marks_[stage_count] = {};
};

} // namespace korvalin

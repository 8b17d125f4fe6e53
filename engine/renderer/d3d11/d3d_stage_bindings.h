// StageBindings: how one shader stage of a pass is fed for a draw. It owns the stage's own
// constant buffers (one per constant-buffer binding, of the binding's size), and knows per
// sampler binding the pass's sampler of that name and per shader-resource binding whether it
// reads its texture's sRGB view (the sampler of the same name says so).
//
// For a draw, bind_resources reads the program's resource list and the draw's data block
// (resource slots by kind: 0 and 1 constant buffers {u32 4, u32 handle, u64 values, u32 size},
// whose values are an offset into the block for kind 0 and a pointer for kind 1 when the handle
// is -1; 2 and 3 readable resources and 4 unordered-access targets, a u32 handle each) and sends
// the stage's constant buffers, shader resources and unordered-access views (through the output
// merger's mirrors, so unchanged slots go unsent). A shader reading a
// colour target that is bound for writing gets the target's copy for reading.
//
// Made by the pass that owns it (render thread) and read by executors (one thread each); the
// constant buffers are filled through the executor's context. Bindings that name no resource
// of the program, slots out of the data block's reach or handles naming nothing bind null.
#pragma once

#include "foundation/containers/array.h"
#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/shading/shader_program.h"

namespace korvalin {

class D3DConstantBufferManager;
class OutputMergerState;
struct NamedSampler;
struct SamplerHolder;

class StageBindings {
public:
    // Sampler holders come from samplers (the pass's list, by name; the first match wins).
    StageBindings(D3DConstantBufferManager& buffers, const ShaderStageCode& description,
                  const PodArray<NamedSampler>& samplers, Allocator& allocator);
    ~StageBindings();
    StageBindings(const StageBindings&) = delete;
    StageBindings& operator=(const StageBindings&) = delete;

    // data_size: the bytes of data, which slots and kind-0 values must lie within.
    void bind_resources(OutputMergerState& state, d3d11::ShaderStage stage,
                        const PodArray<ShaderProgramResource>& resources, const u8* data,
                        u32 data_size);
    // The pass's sampler states at their slots; only when the draw's pass changed.
    void bind_samplers(OutputMergerState& state, d3d11::ShaderStage stage) const;

    const Array<ConstantBufferEntry>& constant_buffers() const { return constant_buffers_; }
    const PodArray<SamplerHolder*>& samplers() const { return samplers_; }
    // Per shader-resource binding: 1 reads the sRGB view.
    const PodArray<u8>& srgb_reads() const { return srgb_reads_; }

private:
    D3DConstantBufferManager* buffers_;
    Array<ConstantBufferEntry> constant_buffers_;
    const ShaderStageCode* description_;
    PodArray<SamplerHolder*> samplers_;
    PodArray<u8> srgb_reads_;
    // The slots the stage's bindings reach: sent for every draw.
    u32 constant_count_ = 0;
    u32 view_count_ = 0;
};

} // namespace korvalin

// D3DRenderContextExecutor: plays sorted render-context entries into one device context:
// resource updates and copies, state blocks (targets, viewports, clears), mip generation, draws
// and compute dispatches. It mirrors every binding it makes there (shaders, pass states, vertex
// and index buffers, input layout, topology, and through its OutputMergerState the targets and
// shader resources), so a command that would set the same state again sends nothing. Vertex and
// index data kept in CPU memory reach the GPU through two upload rings; input layouts made while
// playing wait in a pending list until the device commits them after the dispatch; instanced
// entries go to the InstanceBatcher in runs.
//
// Owned by the render device: one for the immediate context for the device's life, and batch
// executors for parallel dispatches, each with a deferred context whose recording it finishes
// into a command list it holds until the list was played; they are kept from one dispatch to the
// next with their upload rings and instance buffer, so that a frame makes none of these again.
// Used by one thread at a time. The resource manager's
// pools must not change while it plays. Nothing is reported: a draw without an input layout is
// dropped after its shaders and resources were bound; null objects bind as null; unknown
// opcodes and stream kinds are passed over.
#pragma once

#include "foundation/containers/array.h"
#include "platform/d3d11/d3d11.h"
#include "renderer/d3d11/d3d_instance_batcher.h"
#include "renderer/d3d11/d3d_output_merger_state.h"
#include "renderer/device/render_context.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DRenderDevice;
class D3DResourceManager;
class D3DShaderPass;
class D3DShaderStage;
struct ShaderProgram;

// A growing dynamic buffer that per-draw CPU data is appended to: it never wraps, the first
// append after begin_frame (offset 0) or after growing discards, the others write beside what
// earlier draws read (no-overwrite).
struct StreamUploadRing {
    static constexpr u32 no_element = 0xFFFFFFFFu;

    // count elements of element_size bytes; the index of the first element in the ring's buffer,
    // or no_element when no buffer could be had (the draw then reads nothing).
    u32 append(const void* data, u32 count, u32 element_size);

    D3DRenderContextExecutor* executor = nullptr;
    D3DRenderDevice* device = nullptr;
    d3d11::Ref<d3d11::Buffer> buffer;
    u32 bind_flags = 0; // bind::vertex_buffer or bind::index_buffer
    u32 capacity = 0;   // bytes; 0: no buffer yet
    u32 offset = 0;     // bytes written since the last discard
};

// Whether an entry of that key joins the instanced run that an entry of run_key began: only an
// instanced entry whose key equals the run's in every bit but the depth (so of the same pass).
bool continues_instanced_run(u64 run_key, u64 key);

class D3DRenderContextExecutor {
public:
    static constexpr u32 vertex_buffer_slots = 16;
    static constexpr u32 no_topology = 0xFFFFFFFFu;

    D3DRenderContextExecutor(D3DRenderDevice& device, D3DResourceManager& manager,
                             Allocator& allocator);
    ~D3DRenderContextExecutor();
    D3DRenderContextExecutor(const D3DRenderContextExecutor&) = delete;
    D3DRenderContextExecutor& operator=(const D3DRenderContextExecutor&) = delete;

    // The context it plays into (set by the device after construction), then reset.
    void set_context(d3d11::DeviceContext* context);
    // Clears the context's state and forgets every mirror: one whole-target viewport and scissor
    // rectangle, no topology, nothing bound.
    void reset();
    // A new frame: both upload rings start again from their beginning.
    void begin_frame();
    // Plays the entries in order; instanced entries are drawn in runs before it returns.
    void execute(u32 count, const SortEntry* entries);
    // Batch executors, before each batch: starts as a new executor would (reset, rings from their
    // beginning, so that the recording discards before it appends, and no copy budget).
    void begin_batch();
    // Deferred contexts: the recording so far becomes the command list this executor owns.
    void finish_command_list();
    // Lets the command list go once the immediate context has played it: what it holds is then
    // released with the immediate recording, not a frame later.
    void release_command_list() { command_list_.reset(); }
    // Hands the input layouts made while playing to their declarations, in the order they were
    // made, and empties the list. After the work was played.
    void commit_input_layouts();
    // One draw or dispatch of a draw record's payload, with the pass its key selects.
    void draw(const DrawCommand& record, u64 key);
    // The pass a draw record's program and key select (a pass-placement word counts when it is
    // not 0), with the program it was built from; null when either is missing.
    const D3DShaderPass* pass_for(const DrawCommand& record, u64 key,
                                  const ShaderProgram** program = nullptr) const;
    // The layout for a declaration and a vertex shader: one made earlier in this dispatch, else
    // one from the resource manager's cache (null when it cannot be made), kept pending.
    d3d11::InputLayout* input_layout_for(u32 declaration, const D3DShaderStage* vertex_shader);
    // Plays the records of one entry's byte range (an instanced entry's too, for the batcher).
    void play(u64 key, const CommandBuffer& stream, u32 first, u32 end) {
        play_records(key, stream, first, end, false);
    }
    // Of a state block's records only those that leave state behind (targets, viewports,
    // scissors, copy budget, stream output), not its clears: a batch that starts after the block
    // takes on its state without doing its work again.
    void play_state(const CommandBuffer& stream, u32 first, u32 end) {
        play_records(0, stream, first, end, true);
    }

    d3d11::DeviceContext& context() const { return *context_; }
    d3d11::CommandList* command_list() const { return command_list_.get(); }
    OutputMergerState& output_merger() { return output_merger_; }
    D3DResourceManager& manager() const { return *manager_; }
    D3DRenderDevice& device() const { return *device_; }
    InstanceBatcher& batcher() { return batcher_; }
    const StreamUploadRing& vertex_ring() const { return vertex_ring_; }
    const StreamUploadRing& index_ring() const { return index_ring_; }
    u32 pending_input_layouts() const { return pending_layouts_.size(); }

    // How many more times reads of bound render targets may refresh their copies in the current
    // layer; -1 without limit.
    i32 target_copy_budget = -1;

private:
    struct PendingLayout {
        u32 declaration;
        const D3DShaderStage* vertex_shader;
        d3d11::InputLayout* layout;
    };

    void play_records(u64 key, const CommandBuffer& stream, u32 first, u32 end, bool state_only);
    // The render states of a pass that differ from the mirrors.
    void set_pass_states(const D3DShaderPass& pass);
    // Binds the record's streams and declaration; false when the draw must be dropped.
    bool bind_streams(const DrawCommand& record, const D3DShaderPass& pass, bool& indexed);
    void update_resource(u32 opcode, const u8* payload, u32 payload_size);

    Allocator* allocator_;
    OutputMergerState output_merger_;
    d3d11::Ref<d3d11::CommandList> command_list_;
    d3d11::DeviceContext* context_ = nullptr;
    D3DResourceManager* manager_;
    D3DRenderDevice* device_;

    d3d11::Buffer* vertex_buffers_[vertex_buffer_slots] = {};
    u32 vertex_strides_[vertex_buffer_slots] = {};
    u32 vertex_offsets_[vertex_buffer_slots] = {};

    const D3DShaderPass* pass_ = nullptr;
    d3d11::RasterizerState* rasterizer_ = nullptr;
    d3d11::DepthStencilState* depth_stencil_ = nullptr;
    u32 stencil_reference_ = 0;
    d3d11::BlendState* blend_ = nullptr;
    u32 sample_mask_ = 0;
    const f32* blend_factor_ = nullptr;
    d3d11::Shader* shaders_[6] = {};
    d3d11::InputLayout* input_layout_ = nullptr;
    u32 topology_ = no_topology;
    d3d11::Buffer* index_buffer_ = nullptr;
    d3d11::Format index_format_ = d3d11::Format::unknown;
    u32 index_offset_ = 0;

    PodArray<PendingLayout> pending_layouts_;
    StreamUploadRing vertex_ring_;
    StreamUploadRing index_ring_;
    InstanceBatcher batcher_;
};

} // namespace korvalin

// RenderContext: GPU work recorded without touching the device. Draws, render-state changes and
// resource updates go as commands into the context's CommandBuffer, and each piece of work gets
// SortEntry records that hold a 64-bit sort key and the byte range of its commands. The device
// gathers the entries of every context of a batch, sorts them by key and executes the ranges in
// key order, so the key alone decides the order of GPU work, never which context recorded it.
//
// Sort key, from the most significant bit:
//     63-55 layer position + 1      52-54 pass index + 1 (programs that place it high)
//     46-51 resource-generator step 20-45 the callers' own sub-steps
//     19    instanced               3-18  16-bit depth
//     0-2   pass index + 1 (programs that place it low)
//
// The draws placed by a shader program's passes, the layer states and the depth bits of a layer's
// sort mode read shading's types: they are defined in shading/render_context_passes.cpp, above the
// room of this header.
//
// Ownership: contexts come from and go back to the render device's pool; a context owns its
// commands and entries (and the named allocator under them), and keeps their capacity when it is
// reset. Addresses returned into the command buffer are valid until the buffer grows again.
// Threads: one thread at a time (each render job and generator run has its own context).
// Failure: recording never fails (the command buffer ends the process when memory runs out).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/core/command_buffer.h"

namespace korvalin {

struct ByteRange;
struct DrawBatch;
struct Layer;
struct LayerConfig;
class RenderDevice;
struct RenderResource;
class RenderResourceSet;
struct ShaderInstanceEntry;

struct SortEntry {
    u64 key;
    CommandBuffer* stream;
    u32 offset; // of the first record covered
    u32 size;   // bytes covered: one or more whole records
    u32 flags;
};
static_assert(sizeof(SortEntry) == 32);

namespace sort_key {

constexpr u32 layer_shift = 55;
constexpr u32 high_pass_shift = 52;
constexpr u32 generator_step_shift = 46;
constexpr u64 instanced = u64(1) << 19;
constexpr u32 depth_shift = 3;

// The 16 depth bits of a draw at depth (0 near, 1 far) in a layer of that sort mode, shifted into
// place: front to back sorts nearer first, back to front farther first, explicit adds nothing.
// Depths at or beyond the far plane take the farthest value, so they sort last (or first, back to
// front), and depths before the near plane the nearest.
u64 depth_bits(f32 depth, u32 sort_mode);

} // namespace sort_key

// What a sort entry's commands are, for the executor.
enum SortEntryFlags : u32 {
    sort_entry_draw = 0,
    sort_entry_state_block = 1, // sets render state for the entries that follow it
    sort_entry_data = 2,        // resource update or data command
};

// Command opcodes of the render-context stream.
enum RenderContextOpcode : u32 {
    render_command_update_vertex_stream = 0,
    render_command_update_index_stream = 1,
    render_command_update_vertex_declaration = 2,
    render_command_update_texture = 3,
    render_command_update_typed_buffer = 4,
    render_command_update_constant_buffer = 5,
    render_command_copy_resource = 6,
    render_command_map_vertex_stream = 7,
    render_command_map_index_stream = 8,
    render_command_map_typed_buffer = 9,
    render_command_set_render_target = 10,
    render_command_set_depth_stencil_target = 11,
    render_command_set_viewports = 12,
    render_command_set_scissor_rects = 13,
    render_command_clear = 14,
    render_command_invalidate_targets = 15,
    render_command_draw = 16,
    render_command_set_max_resolve_count = 17,
    render_command_generate_mips = 18,
    render_command_set_stream_output_target = 19,
};

enum ClearFlags : u32 {
    clear_colour = 1,
    clear_depth = 2,
    clear_stencil = 4,
};

struct RenderViewportRect {
    f32 x, y, width, height; // fractions of the bound target
    f32 min_depth, max_depth;
};

struct CopyRegion {
    u32 left, top, front, right, bottom, back;
};

// The fixed head of a draw record's payload; resource ids follow at offset 88, then the copied
// constants, the per-resource words and the extra data at the offsets it names.
struct DrawCommand {
    u32 primitive_type;
    u32 start_vertex; // base vertex for indexed draws
    u32 primitive_count;
    u32 start_index;
    u32 vertex_count; // non-indexed draws
    u32 instance_count;
    u32 group_count[3];
    u32 padding;
    u64 batch_key;
    u32 resource_count;
    u32 resources_offset; // 88
    u32 fixed_size;
    u32 constants_offset; // 0: none
    u32 extra_offset;     // 0: none
    u32 resource_words_offset;
    u32 program_handle;
    u32 padding_2;
    u64 constant_block; // the pass entry's ShaderConstantBlock
};
static_assert(sizeof(DrawCommand) == 88);

class RenderContext {
public:
    static constexpr u32 initial_capacity = 10240;
    static constexpr u32 no_pass_slot = 0xFFFFFFFFu;

    explicit RenderContext(Allocator& backing);
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    // Empties commands and entries, keeping their capacity, when the device's pool takes it back.
    void reset();

    void set_layer_config(LayerConfig* layer_config, RenderResourceSet* resource_set) {
        layer_config_ = layer_config;
        resource_set_ = resource_set;
    }
    // Which pass slot of a material's shader instances the draws use.
    void set_pass_slot(u32 slot) { pass_slot_ = slot; }

    // State blocks: commands written between begin and end set render state for the entries that
    // follow the block's key. Nothing else may add entries while a block is open.
    void begin_state_block(u64 key);
    void end_state_block();
    void set_render_target(u32 slot, const RenderResource* target, u32 view_index);
    void set_depth_stencil_target(const RenderResource* target, u32 view_index);
    void set_viewports(u32 count, const RenderViewportRect* viewports);
    void clear(u32 flags);
    void invalidate_targets();
    // The executor's budget of render-target copies; -1 for no limit.
    void set_max_resolve_count(i32 count);
    // Opens each layer with a state block under its sort key: the viewport rectangle, the
    // layer's render targets up to the first empty slot and its depth-stencil target, looked up
    // in resources and resolved for the current swap chain (null where a name is absent), its
    // resolve budget, then the invalidate and the clear it asks for.
    void set_layer_states(RenderDevice& device, const RenderResourceSet& resources,
                          const PodArray<Layer>& layers, const RenderViewportRect& viewport);

    void copy_resource(u32 destination, u32 source, u64 key, const CopyRegion* region);
    void generate_mips(u32 resource, u64 key);
    // A new version of a resource's data, for kinds 0 (texture), 4 (constant buffer), 5 (vertex
    // stream), 6 (index stream), 7 (typed buffer) and 9 (vertex declaration); other kinds record
    // nothing.
    void update_resource(const RenderResource* resource);
    // The same for a vertex or index stream whose device buffer already holds the rest of its
    // data: only these byte ranges of it are copied (a device whose buffer is too small for the
    // stream's size makes it again from the whole data). No ranges, or another kind: nothing.
    void update_stream_ranges(const RenderResource* resource, const ByteRange* ranges, u32 count);
    // Room in the command stream for new data of a vertex stream, index stream or typed buffer,
    // which the caller fills through the returned address; null for other kinds. With a pass
    // entry one entry per matching pass, else one with key.
    u8* map_resource(const RenderResource* resource, u64 key, const ShaderInstanceEntry* pass,
                     u64 pass_mask);

    // Records the batch's draw once, with one entry per pass of the entry's program that draws in
    // the context's layer configuration, and returns the address of the copied constants for the
    // caller's per-draw values. No matching pass: nothing is written, null.
    u8* submit_draw(const DrawBatch& batch, const ShaderInstanceEntry& pass, u64 key_bits,
                    u64 pass_mask, f32 depth);
    // The same with a draw head prepared in advance (its size at offset 56, its resource count at
    // 48), the per-resource words (4 bytes per resource, or null) and a data block, or null.
    u8* submit_prepared_draw(const DrawCommand* prepared, const ShaderInstanceEntry& pass,
                             const u32* resource_words, u32 data_size, const void* data,
                             u64 key_bits, u64 pass_mask, f32 depth);

    // One entry {key, offset, size, flags} for each pass of the entry's program that draws in the
    // context's layer configuration and shares a bit with pass_mask (when the pass has a mask),
    // the depth bits added by the layer's sort mode. False when no pass matched.
    bool add_pass_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask, u32 offset,
                          u32 size, f32 depth, u32 flags);
    bool add_pass_entries_without_depth(const ShaderInstanceEntry& pass, u64 key_bits,
                                        u64 pass_mask, u32 offset, u32 size, u32 flags);

    CommandBuffer& commands() { return commands_; }
    const PodArray<SortEntry>& entries() const { return entries_; }
    LayerConfig* layer_config() const { return layer_config_; }
    RenderResourceSet* resource_set() const { return resource_set_; }
    u32 pass_slot() const { return pass_slot_; }
    bool state_block_open() const { return state_block_open_; }

private:
    static constexpr u32 payload_alignment = 8;
    static constexpr u32 draw_alignment = 16;

    // The size of a record's payload, ending the process when it does not fit in 32 bits.
    static u32 checked_size(u64 size);
    void add_entry(u64 key, u32 offset, u32 size, u32 flags);
    bool add_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask, u32 offset,
                     u32 size, const f32* depth, u32 flags);
    // head_size bytes from head (a prepared head carries its resource ids), then resources when
    // given, the constants, the per-resource words and the data.
    u8* write_draw(const ShaderInstanceEntry& pass, const DrawCommand& head, u32 head_size,
                   const u64* resources, const u32* resource_words, u32 data_size, const void* data,
                   u64 key_bits, u64 pass_mask, f32 depth, bool prepared);

    ProxyAllocator allocator_;
    CommandBuffer commands_;
    PodArray<SortEntry> entries_;
    LayerConfig* layer_config_ = nullptr;
    RenderResourceSet* resource_set_ = nullptr;
    bool state_block_open_ = false;
    u64 state_block_key_ = 0;
    u32 pass_slot_ = no_pass_slot;
};

} // namespace korvalin

/*
 * Plays sorted ranges of recorded render commands on a D3D11 device context, immediate or
 * deferred. execute hands instanced entries to the batcher and plays the others, whose records
 * play_records decodes into output-merger changes, resource updates, copies, clears and draws. A
 * draw looks up its shader pass, then sends what differs from the executor's mirrors of the
 * context's state; reset clears context and mirrors together, so it must run whenever the context
 * is replaced or loses its state. Two upload rings carry streamed vertices and indices, rewound by
 * begin_frame. Input layouts made during play wait in a pending list until commit_input_layouts
 * passes them to the manager.
 */
#include "renderer/d3d11/d3d_render_context_executor.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/mutex.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/d3d11/d3d_stage_bindings.h"
#include "renderer/device/render_context_commands.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_constants.h"

#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

// draw casts 0 to 5 to ShaderStage and indexes shaders_ with the same number, so this has to cover
// the whole range of stages.
constexpr u32 stage_count = 6;
// The depth bits, which entries of one instanced run may differ in.
constexpr u64 depth_mask = 0xFFFFull << sort_key::depth_shift;
// The stream format whose indices are 2 bytes wide; bind_streams takes any other format as 4
// bytes.
constexpr u32 index_format_16 = 57;

// A command's payload as its struct (render_context_commands.h), at offset bytes into it.
template <class Command> Command read_command(const u8* payload, u32 offset = 0) {
    // Copied out instead of cast, so the payload needs no particular alignment for Command.
    Command command;
    std::memcpy(&command, payload + offset, sizeof command);
    return command;
}

// The bytes a resource's data sits at inside an update's payload, by the tail after its
// description; null when that offset leaves the payload.
template <class Description> const void* inline_data(const u8* payload, u32 payload_size) {
    // The tail directly follows the description, but data_offset counts from the start of the
    // payload, not from the tail.
    u32 offset = read_command<InlineDataTail>(payload, sizeof(Description)).data_offset;
    return offset <= payload_size ? payload + offset : nullptr;
}

// The byte ranges a stream update names after its StreamUpdateTail; null (count 0) for a whole
// update or when the list would leave the payload.
template <class Description>
const ByteRange* stream_ranges(const u8* payload, u32 payload_size, u32& count) {
    constexpr u32 tail = sizeof(Description) + sizeof(StreamUpdateTail);
    count = 0;
    // A payload that ends before a ranges tail is an ordinary whole update.
    if (payload_size < tail + sizeof(StreamRangesTail))
        return nullptr;
    const auto ranges = read_command<StreamRangesTail>(payload, tail);
    // The order matters: the offset is compared with the payload size before it is subtracted,
    // which would otherwise wrap. Dividing the remaining bytes by the range size, rather than
    // multiplying the count, keeps a huge count from overflowing.
    if (ranges.ranges_offset % alignof(ByteRange) != 0 || ranges.ranges_offset > payload_size ||
        ranges.count > (payload_size - ranges.ranges_offset) / sizeof(ByteRange))
        return nullptr;
    count = ranges.count;
    // The ranges stay in the payload and are not copied, so the pointer is good only as long as
    // the command stream's bytes are.
    return reinterpret_cast<const ByteRange*>(payload + ranges.ranges_offset);
}

// Tells which commands set something that later commands depend on: targets, viewports, scissor
// rectangles, the copy budget and stream output. A state_only pass of play_records plays these and
// skips draws, clears, copies and updates. A new command with a lasting effect has to be listed
// here.
bool leaves_state(u32 opcode) {
    switch (opcode) {
    case render_command_set_render_target:
    case render_command_set_depth_stencil_target:
    case render_command_set_viewports:
    case render_command_set_scissor_rects:
    case render_command_set_max_resolve_count:
    case render_command_set_stream_output_target:
        return true;
    default:
        return false;
    }
}

} // namespace

// True when key is instanced and equals the run's key in every bit outside the 16 depth bits. It
// compares for equality and does not test for contained bits, so a key with one additional bit set
// ends the run.
bool continues_instanced_run(u64 run_key, u64 key) {
    return (key & sort_key::instanced) && (key & ~depth_mask) == (run_key & ~depth_mask);
}

// Copies count elements behind what the ring already holds and returns the index of the first one,
// or no_element for empty input, a size past 32 bits or a failed call. The start is rounded up to
// a multiple of element_size so that it can be given as an element index: with offset 100 and
// 24-byte elements it becomes 120, the result is 5, and three elements leave the offset at 192.
u32 StreamUploadRing::append(const void* data, u32 count, u32 element_size) {
    if (!element_size || !count)
        return no_element;
    u32 aligned = (offset + element_size - 1) / element_size * element_size;
    u64 needed = u64(aligned) + u64(count) * element_size;
    if (needed > 0xFFFFFFFFu)
        return no_element;
    // Discarding at position 0 gives the buffer fresh memory, so data the GPU may still be reading
    // is not overwritten. Further on, no_overwrite keeps the earlier appends and promises D3D11
    // that only unused bytes are written.
    Map type = aligned == 0 ? Map::write_discard : Map::write_no_overwrite;
    if (capacity < needed) {
        // Grows to twice the capacity or to what is needed, whichever is larger: from 1000 bytes,
        // a need of 1200 gives 2000 and a need of 3000 gives 3000.
        u32 grown = u32(u64(capacity) * 2 > needed ? u64(capacity) * 2 : needed);
        buffer.reset();
        // Capacity stays 0 until the new buffer exists, so after a failed creation the next append
        // tries again instead of mapping a null buffer.
        capacity = 0;
        offset = 0;
        aligned = 0;
        BufferDesc desc;
        desc.ByteWidth = grown;
        desc.Usage = Usage::dynamic;
        desc.BindFlags = bind_flags;
        desc.CPUAccessFlags = cpu_access::write;
        if (!device->device() ||
            failed(device->device()->create_buffer(&desc, nullptr, buffer.put())))
            return no_element;
        capacity = grown;
        // A new dynamic buffer has no contents to keep, so its first map discards, whatever type
        // was chosen for the old one.
        type = Map::write_discard;
    }
    MappedSubresource mapped;
    DeviceContext& context = executor->context();
    if (failed(context.map(buffer.get(), 0, type, 0, &mapped)))
        return no_element;
    std::memcpy(static_cast<u8*>(mapped.pData) + aligned, data, size_t(count) * element_size);
    context.unmap(buffer.get(), 0);
    offset = aligned + count * element_size;
    return aligned / element_size;
}

D3DRenderContextExecutor::D3DRenderContextExecutor(D3DRenderDevice& device,
                                                   D3DResourceManager& manager,
                                                   Allocator& allocator)
    : allocator_(&allocator), output_merger_(*this, manager), manager_(&manager), device_(&device),
      pending_layouts_(allocator), batcher_(*this, device, allocator) {
    // The rings borrow the executor for its current context and the device for creating buffers;
    // they differ only in their bind flags.
    vertex_ring_.executor = index_ring_.executor = this;
    vertex_ring_.device = index_ring_.device = &device;
    vertex_ring_.bind_flags = bind::vertex_buffer;
    index_ring_.bind_flags = bind::index_buffer;
    reset();
}

D3DRenderContextExecutor::~D3DRenderContextExecutor() {
    command_list_.reset();
    // Layouts never committed keep the cache's reference they took.
    for (const PendingLayout& pending : pending_layouts_)
        manager_->release_input_layout(pending.layout);
}

// The context is borrowed. Its state is unknown to the mirrors, so both are cleared before
// anything is played on it.
void D3DRenderContextExecutor::set_context(DeviceContext* context) {
    context_ = context;
    reset();
}

// Puts the context and the mirrors at the same starting point. Clearing only the mirrors would
// leave old bindings active, and clearing only the context would make later draws skip state that
// is no longer set. Without a context just the mirrors are cleared. Ring offsets, the copy budget
// and pending layouts are left alone.
void D3DRenderContextExecutor::reset() {
    if (context_) {
        context_->clear_state();
        output_merger_.reset();
    }
    std::memset(vertex_buffers_, 0, sizeof vertex_buffers_);
    std::memset(vertex_strides_, 0, sizeof vertex_strides_);
    std::memset(vertex_offsets_, 0, sizeof vertex_offsets_);
    pass_ = nullptr;
    rasterizer_ = nullptr;
    depth_stencil_ = nullptr;
    stencil_reference_ = 0;
    blend_ = nullptr;
    sample_mask_ = 0;
    blend_factor_ = nullptr;
    std::memset(shaders_, 0, sizeof shaders_);
    input_layout_ = nullptr;
    // A value standing for no topology sent yet, so that the first draw sends its own.
    topology_ = no_topology;
    index_buffer_ = nullptr;
    index_format_ = Format::unknown;
    index_offset_ = 0;
}

// Rewinding to 0 makes the next append of each ring map with discard. The buffers and their grown
// capacity are kept.
void D3DRenderContextExecutor::begin_frame() {
    vertex_ring_.offset = 0;
    index_ring_.offset = 0;
}

void D3DRenderContextExecutor::begin_batch() {
    reset();
    begin_frame();
    target_copy_budget = -1;
}

// Passing false tells D3D11 not to restore the context's state afterwards, so the context falls
// back to defaults while the mirrors still describe the recorded state. begin_batch, or another
// reset, has to come before more recording.
void D3DRenderContextExecutor::finish_command_list() {
    command_list_.reset();
    context_->finish_command_list(false, command_list_.put());
}

// Hands each pending layout, with the reference it took, to the manager under its declaration and
// vertex shader. The list is then cleared without releasing anything; the destructor releases only
// what never got this far.
void D3DRenderContextExecutor::commit_input_layouts() {
    for (const PendingLayout& pending : pending_layouts_)
        manager_->merge_input_layout(pending.declaration, pending.vertex_shader, pending.layout);
    pending_layouts_.clear();
}

// Plays entries in the order given. Neighbouring instanced entries whose keys differ only in depth
// gather in the batcher as one run: for keys A, A at another depth, then a plain B, the two A
// entries are flushed together before B plays. Flushing first keeps the sorted order, and the last
// run is flushed after the loop.
void D3DRenderContextExecutor::execute(u32 count, const SortEntry* entries) {
    u64 run = 0;
    bool run_open = false;
    for (u32 i = 0; i < count; ++i) {
        const SortEntry& entry = entries[i];
        // A key that merely contains the run's bits (a later pass, say) starts a run of its own.
        if (run_open && !continues_instanced_run(run, entry.key)) {
            batcher_.flush();
            run_open = false;
        }
        if (entry.key & sort_key::instanced) {
            batcher_.add(entry.key, entry.stream, entry.offset, entry.offset + entry.size);
            if (!run_open) {
                run = entry.key;
                run_open = true;
            }
            continue;
        }
        play(entry.key, *entry.stream, entry.offset, entry.offset + entry.size);
    }
    if (run_open)
        batcher_.flush();
}

// Walks the records between the byte offsets first and end, with end cut to the stream's size. The
// key matters only to draws, which take their pass from it.
void D3DRenderContextExecutor::play_records(u64 key, const CommandBuffer& stream, u32 first,
                                            u32 end, bool state_only) {
    const u8* base = stream.data();
    if (end > stream.size())
        end = stream.size();
    for (u32 at = first; at + sizeof(CommandRecordHeader) <= end;) {
        CommandRecordHeader header;
        std::memcpy(&header, base + at, sizeof header);
        // A record smaller than its own header could stop the walk from advancing, and one
        // reaching past end would be read out of range. Either one ends playback of this range,
        // since the next record cannot be found.
        if (header.size < sizeof header || header.payload_offset > header.size ||
            header.size > end - at)
            return;
        const u8* payload = base + at + header.payload_offset;
        u32 payload_size = header.size - header.payload_offset;
        // Records start on 4-byte boundaries, so a size of 42 advances by 44. The position moves
        // on before the switch, which lets skipped and unknown commands simply continue.
        at += (header.size + 3) & ~3u;
        if (state_only && !leaves_state(header.kind))
            continue;
        switch (header.kind) {
        case render_command_update_vertex_stream:
        case render_command_update_index_stream:
        case render_command_update_vertex_declaration:
        case render_command_update_texture:
        case render_command_update_typed_buffer:
        case render_command_update_constant_buffer:
        case render_command_map_vertex_stream:
        case render_command_map_index_stream:
        case render_command_map_typed_buffer:
            update_resource(header.kind, payload, payload_size);
            break;
        case render_command_copy_resource: {
            const auto command = read_command<CopyResourceCommand>(payload);
            Box box;
            const Box* region = nullptr;
            if (command.has_region) {
                const CopyRegion& r = command.region;
                box = Box{r.left, r.top, r.front, r.right, r.bottom, r.back};
                region = &box;
            }
            manager_->copy(*this, command.destination, command.source, region);
            break;
        }
        case render_command_set_render_target: {
            const auto command = read_command<SetRenderTargetCommand>(payload);
            output_merger_.set_render_target(command.slot, command.target, command.view_index);
            break;
        }
        case render_command_set_depth_stencil_target: {
            const auto command = read_command<SetDepthStencilTargetCommand>(payload);
            output_merger_.set_depth_target(command.target, command.view_index);
            break;
        }
        case render_command_set_viewports: {
            const auto list = read_command<RectListCommand>(payload);
            u32 n = list.count;
            u32 offset = list.rects_offset;
            // A list that is too long or leaves the payload is ignored whole, and the earlier
            // viewports stay. The sum is done in 64 bits so that a large offset cannot wrap past
            // the test.
            if (n <= OutputMergerState::max_viewports &&
                offset + u64(n) * sizeof(RenderViewportRect) <= payload_size) {
                RenderViewportRect rects[OutputMergerState::max_viewports];
                std::memcpy(rects, payload + offset, n * sizeof(RenderViewportRect));
                output_merger_.set_viewports(n, rects);
            }
            break;
        }
        case render_command_set_scissor_rects: {
            const auto list = read_command<RectListCommand>(payload);
            u32 n = list.count;
            u32 offset = list.rects_offset;
            if (n <= OutputMergerState::max_viewports &&
                offset + u64(n) * sizeof(RelativeRect) <= payload_size) {
                RelativeRect rects[OutputMergerState::max_viewports];
                std::memcpy(rects, payload + offset, n * sizeof(RelativeRect));
                output_merger_.set_scissor_rects(n, rects);
            }
            break;
        }
        case render_command_clear:
            output_merger_.clear(read_command<WordCommand>(payload).word);
            break;
        case render_command_draw:
            // The record is used in place, not copied: its constants and resource ids are found by
            // offsets from its own address, which a copy on the stack would break.
            if (payload_size >= sizeof(DrawCommand))
                draw(*reinterpret_cast<const DrawCommand*>(payload), key);
            break;
        case render_command_set_max_resolve_count:
            target_copy_budget = i32(read_command<WordCommand>(payload).word);
            break;
        case render_command_generate_mips: {
            // The manager looks targets up by description, so one is made up with just the handle
            // filled in.
            RenderTarget description;
            description.handle = read_command<WordCommand>(payload).word;
            RenderTargetEntry* target = manager_->render_target(&description);
            if (target && target->shader_view)
                context_->generate_mips(target->shader_view.get());
            break;
        }
        case render_command_set_stream_output_target: {
            const auto command = read_command<SetStreamOutputTargetCommand>(payload);
            output_merger_.set_stream_output_target(command.slot, command.target, command.offset);
            break;
        }
        default:
            // Invalidation (15) has nothing to do here; opcodes above 19 are not ours.
            break;
        }
    }
}

// Finds where the new data lies for each kind of resource and passes it to the manager. Stream
// updates carry the address of data held elsewhere, which must still be valid at playback; the map
// commands, typed buffers and constant buffers carry their bytes in the payload. Only stream
// updates can name byte ranges.
void D3DRenderContextExecutor::update_resource(u32 opcode, const u8* payload, u32 payload_size) {
    const auto& description = *reinterpret_cast<const RenderResource*>(payload);
    // Streams and typed buffers are written through the immediate context, which batch
    // executors on other threads share: one at a time.
    bool shared =
        context_->get_type() == ContextType::deferred &&
        (opcode == render_command_update_vertex_stream ||
         opcode == render_command_update_index_stream ||
         opcode == render_command_update_typed_buffer ||
         opcode == render_command_map_vertex_stream || opcode == render_command_map_index_stream ||
         opcode == render_command_map_typed_buffer);
    const void* data = nullptr;
    const ByteRange* ranges = nullptr;
    u32 range_count = 0;
    switch (opcode) {
    case render_command_update_vertex_stream:
        data = reinterpret_cast<const void*>(
            read_command<StreamUpdateTail>(payload, sizeof(RenderVertexStream)).data);
        ranges = stream_ranges<RenderVertexStream>(payload, payload_size, range_count);
        break;
    case render_command_update_index_stream:
        data = reinterpret_cast<const void*>(
            read_command<StreamUpdateTail>(payload, sizeof(RenderIndexStream)).data);
        ranges = stream_ranges<RenderIndexStream>(payload, payload_size, range_count);
        break;
    case render_command_update_vertex_declaration:
        break;
    case render_command_update_texture: {
        // The payload holds the description's head and the level pointers after it: the
        // creator reads them from a description of its own.
        ScopedTempAllocator temp(thread_temp_pool());
        // The texture's level array takes its memory from temp, so temp is declared first and
        // destroyed last.
        RenderTexture texture(temp);
        std::memcpy(static_cast<void*>(&texture), payload, texture_update_head_bytes);
        texture.kind = render_resource_texture;
        const auto tail = read_command<TextureUpdateTail>(payload, texture_update_head_bytes);
        u32 n = tail.count;
        u32 offset = tail.pointers_offset;
        // Each level pointer takes 8 bytes. If the list leaves the payload or the array cannot
        // grow, the texture is left as it was.
        if (offset + u64(n) * 8 > payload_size || !texture.data.resize(n))
            return;
        std::memcpy(texture.data.data(), payload + offset, size_t(n) * 8);
        manager_->update(*this, texture, &texture.data);
        return;
    }
    case render_command_update_typed_buffer:
    case render_command_map_typed_buffer:
        data = inline_data<RenderTypedBuffer>(payload, payload_size);
        break;
    case render_command_update_constant_buffer:
        data = inline_data<RenderConstantBuffer>(payload, payload_size);
        break;
    case render_command_map_vertex_stream:
        data = inline_data<RenderVertexStream>(payload, payload_size);
        break;
    case render_command_map_index_stream:
        data = inline_data<RenderIndexStream>(payload, payload_size);
        break;
    default:
        return;
    }
    if (!shared) {
        manager_->update(*this, description, data, ranges, range_count);
        return;
    }
    // Held until the manager has finished the write, because the immediate context may be used by
    // one thread at a time.
    ScopedLock lock(device_->immediate_update_lock());
    manager_->update(*this, description, data, ranges, range_count);
}

// Sends the rasterizer, depth-stencil and blend states that differ from the mirrors. A pass
// without one of these states leaves the previous pass's in force. The stencil reference, blend
// factor and sample mask are arguments of the same calls, so a change in one of them alone also
// sends the state again; the factor is compared by address.
void D3DRenderContextExecutor::set_pass_states(const D3DShaderPass& pass) {
    const RasterizerHolder& rasterizer = pass.rasterizer();
    if (rasterizer.state && rasterizer.state != rasterizer_) {
        rasterizer_ = rasterizer.state;
        context_->rs_set_state(rasterizer_);
    }
    const DepthStencilHolder& depth = pass.depth_stencil();
    if (depth.state &&
        (depth.state != depth_stencil_ || depth.stencil_reference.value != stencil_reference_)) {
        depth_stencil_ = depth.state;
        stencil_reference_ = depth.stencil_reference.value;
        context_->om_set_depth_stencil_state(depth_stencil_, stencil_reference_);
    }
    const BlendHolder& blend = pass.blend();
    if (blend.state && (blend.state != blend_ || blend.factor != blend_factor_ ||
                        blend.sample_mask.value != sample_mask_)) {
        blend_ = blend.state;
        blend_factor_ = blend.factor;
        sample_mask_ = blend.sample_mask.value;
        context_->om_set_blend_state(blend_, blend_factor_, sample_mask_);
    }
}

// Finds the pass a draw's key selects. Three key bits hold the pass number plus one, taken from
// the low end or from high_pass_shift as the program's placement says: 3 selects pass 1 + 1 = 2,
// while 0 wraps to 0xFFFFFFFF and fails the range test. program is written only on success.
const D3DShaderPass* D3DRenderContextExecutor::pass_for(const DrawCommand& record, u64 key,
                                                        const ShaderProgram** program) const {
    D3DShaderProgram* made = manager_->shader_program(record.program_handle);
    if (!made || !made->program())
        return nullptr;
    u64 placed = made->pass_placement() ? key >> sort_key::high_pass_shift : key;
    u32 pass_index = u32(placed & 7) - 1;
    if (pass_index >= made->pass_count())
        return nullptr;
    if (program)
        *program = made->program();
    return made->pass(pass_index);
}

// Sends the pass's state, targets, shaders and resources, then dispatches, draws or does both. A
// record whose program or pass is not found changes nothing.
void D3DRenderContextExecutor::draw(const DrawCommand& record, u64 key) {
    const ShaderProgram* program = nullptr;
    const D3DShaderPass* found = pass_for(record, key, &program);
    if (!found)
        return;
    const D3DShaderPass& pass = *found;
    bool pass_changed = &pass != pass_;
    if (pass_changed) {
        pass_ = &pass;
        set_pass_states(pass);
    }
    // Targets are sent before the loop below binds shader resources. D3D11 binds null in place of
    // a view whose resource is still bound for output, so a texture that has just stopped being a
    // target could not be read if this came later.
    if (output_merger_.dirty())
        output_merger_.apply(pass.blend().state ? pass.blend().srgb_targets : nullptr);
    if (output_merger_.stream_output_dirty())
        output_merger_.apply_stream_output();

    const ShaderProgram& description = *program;
    const auto* payload = reinterpret_cast<const u8*>(&record);
    // Constants come from inside the record when constants_offset is set, otherwise from the block
    // the record points to, otherwise there are none. Offset 0 would be the record itself, so it
    // can mean absent. The size comes from the program, which the writer of the constants has to
    // match.
    const u8* data = record.constants_offset ? payload + record.constants_offset
                     : reinterpret_cast<const ShaderConstantBlock*>(record.constant_block)
                         ? reinterpret_cast<const ShaderConstantBlock*>(record.constant_block)->data
                         : nullptr;
    u32 data_size = data ? description.instance_data_size : 0;

    for (u32 s = 0; s < stage_count; ++s) {
        auto stage = ShaderStage(s);
        D3DShaderStage* code = pass.stage(stage);
        if (!code) {
            // A stage this pass lacks is emptied, or a shader left by an earlier pass, such as a
            // hull shader, would take part in the draw.
            if (shaders_[s]) {
                shaders_[s] = nullptr;
                context_->set_shader(stage, nullptr);
            }
            continue;
        }
        if (code->shader != shaders_[s]) {
            shaders_[s] = code->shader;
            context_->set_shader(stage, code->shader);
        }
        if (code->bindings) {
            // Samplers depend on the pass alone and are bound when it changes; resources and
            // constants can differ with each draw and are bound every time.
            if (pass_changed)
                code->bindings->bind_samplers(output_merger_, stage);
            code->bindings->bind_resources(output_merger_, stage, description.resources, data,
                                           data_size);
        }
        if (stage == ShaderStage::compute)
            context_->dispatch(record.group_count[0], record.group_count[1], record.group_count[2]);
    }
    // A record with no primitives ends here, after any dispatch. Its pass, targets and shaders
    // remain set for the next draw.
    if (record.primitive_count == 0)
        return;

    bool indexed = false;
    if (!bind_streams(record, pass, indexed))
        return;

    // Hull and domain shaders take patches as input, so with both present the triangles are sent
    // as patches of 3 control points.
    bool patches = pass.stage(ShaderStage::hull) && pass.stage(ShaderStage::domain);
    u32 topology = patches                      ? primitive_topology::patch_list_3
                   : record.primitive_type == 1 ? primitive_topology::line_list
                                                : primitive_topology::triangle_list;
    if (topology != topology_) {
        topology_ = topology;
        context_->ia_set_primitive_topology(topology);
    }

    u32 instances = record.instance_count;
    if (indexed) {
        u32 per_primitive = record.primitive_type == 1 ? 2 : 3;
        u32 indices = per_primitive * record.primitive_count;
        if (instances == 1)
            context_->draw_indexed(indices, record.start_index, i32(record.start_vertex));
        else
            context_->draw_indexed_instanced(indices, instances, record.start_index,
                                             i32(record.start_vertex), 0);
    } else if (instances == 1) {
        context_->draw(record.vertex_count, record.start_vertex);
    } else {
        context_->draw_instanced(record.vertex_count, instances, record.start_vertex, 0);
    }
}

// Binds the vertex streams, index stream and vertex declaration named by the record's resource
// ids. Vertex streams fill the input slots in the order they are listed, and indexed becomes true
// when an index stream is listed. Returns false, so that nothing is drawn, when a listed
// declaration yields no input layout; a record listing none draws with the layout already set.
bool D3DRenderContextExecutor::bind_streams(const DrawCommand& record, const D3DShaderPass& pass,
                                            bool& indexed) {
    const auto* payload = reinterpret_cast<const u8*>(&record);
    const u8* ids = payload + record.resources_offset;
    bool changed = false;
    u32 slot = 0;
    for (u32 i = 0; i < record.resource_count; ++i) {
        // render_resource_id: the kind in the low word, the handle in the high one.
        u64 id;
        std::memcpy(&id, ids + u64(i) * sizeof id, sizeof id);
        u32 kind = u32(id);
        u32 handle = u32(id >> 32);
        switch (kind) {
        case render_resource_vertex_stream: {
            if (slot >= vertex_buffer_slots)
                break;
            // A handle naming no stream still takes its slot, with a null buffer and stride 0, so
            // the streams after it keep the slots the vertex layout expects.
            StreamEntry* stream = manager_->stream(handle);
            Buffer* buffer = nullptr;
            u32 stride = stream ? stream->stride_or_format : 0;
            u32 offset = 0;
            if (stream && stream->streamed) {
                // Streamed data is appended anew for every draw that names it. Binding at the byte
                // offset of its first element lets the record's start_vertex keep counting from
                // the stream's own start: element 5 with a stride of 24 is bound at byte 120.
                u32 first = vertex_ring_.append(stream->data, stream->count, stride);
                if (first != StreamUploadRing::no_element) {
                    buffer = vertex_ring_.buffer.get();
                    offset = first * stride;
                }
            } else if (stream && stream->holder()) {
                buffer = static_cast<Buffer*>(stream->holder()->resource.get());
            }
            if (buffer != vertex_buffers_[slot] || stride != vertex_strides_[slot] ||
                offset != vertex_offsets_[slot]) {
                vertex_buffers_[slot] = buffer;
                vertex_strides_[slot] = stride;
                vertex_offsets_[slot] = offset;
                changed = true;
            }
            ++slot;
            break;
        }
        case render_resource_index_stream: {
            StreamEntry* stream = manager_->stream(handle);
            Buffer* buffer = nullptr;
            auto format = Format(stream ? stream->stride_or_format : 0);
            u32 size = stream && stream->stride_or_format == index_format_16 ? 2 : 4;
            u32 offset = 0;
            if (stream && stream->streamed) {
                u32 first = index_ring_.append(stream->data, stream->count, size);
                if (first != StreamUploadRing::no_element) {
                    buffer = index_ring_.buffer.get();
                    offset = first * size;
                }
            } else if (stream && stream->holder()) {
                buffer = static_cast<Buffer*>(stream->holder()->resource.get());
            }
            if (buffer != index_buffer_ || format != index_format_ || offset != index_offset_) {
                index_buffer_ = buffer;
                index_format_ = format;
                index_offset_ = offset;
                context_->ia_set_index_buffer(buffer, format, offset);
            }
            // Set even when the stream has no buffer; the choice of draw call follows what the
            // record lists, not what was found.
            indexed = true;
            break;
        }
        case render_resource_vertex_declaration: {
            const D3DShaderStage* vertex = pass.stage(ShaderStage::vertex);
            VertexDeclarationEntry* declaration = manager_->vertex_declaration(handle);
            InputLayout* layout = nullptr;
            bool known = false;
            // Layouts already merged into the declaration are tried first, and this executor's
            // pending ones only after that. known is kept apart from layout so that a pair
            // recorded with a null layout is not looked up again.
            for (u32 p = 0; declaration && p < declaration->pairs.size(); ++p)
                if (declaration->pairs[p].vertex_shader == vertex) {
                    layout = declaration->pairs[p].layout;
                    known = true;
                    break;
                }
            if (!known && declaration && vertex)
                layout = input_layout_for(handle, vertex);
            if (!layout)
                return false;
            if (layout != input_layout_) {
                input_layout_ = layout;
                context_->ia_set_input_layout(layout);
            }
            break;
        }
        default:
            break;
        }
    }
    // Slots used by an earlier draw but not by this one are emptied, so no old buffer stays bound
    // behind the current streams.
    for (; slot < vertex_buffer_slots; ++slot)
        if (vertex_buffers_[slot] || vertex_strides_[slot] || vertex_offsets_[slot]) {
            vertex_buffers_[slot] = nullptr;
            vertex_strides_[slot] = 0;
            vertex_offsets_[slot] = 0;
            changed = true;
        }
    if (changed)
        context_->ia_set_vertex_buffers(0, vertex_buffer_slots, vertex_buffers_, vertex_strides_,
                                        vertex_offsets_);
    return true;
}

// Returns the layout joining a declaration to a vertex shader's input, asking the manager only the
// first time this executor meets the pair. New layouts go on the pending list and not into the
// shared declaration, which stays unchanged during play.
InputLayout* D3DRenderContextExecutor::input_layout_for(u32 declaration,
                                                        const D3DShaderStage* vertex_shader) {
    for (const PendingLayout& pending : pending_layouts_)
        if (pending.declaration == declaration && pending.vertex_shader == vertex_shader)
            return pending.layout;
    VertexDeclarationEntry* entry = manager_->vertex_declaration(declaration);
    if (!entry || !vertex_shader)
        return nullptr;
    InputLayoutKey key;
    key.vertex_shader = vertex_shader;
    key.bytecode = vertex_shader->description->bytecode.data();
    key.bytecode_size = vertex_shader->description->bytecode.size();
    key.elements = entry->elements.data();
    key.element_count = entry->elements.size();
    InputLayout* layout = manager_->input_layout(key);
    // A null layout is recorded as well, so a pair that failed is not tried again while its entry
    // is pending.
    pending_layouts_.push_back({declaration, vertex_shader, layout});
    return layout;
}

} // namespace korvalin

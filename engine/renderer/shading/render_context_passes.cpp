// The parts of RenderContext that read shading's types: draws placed by the passes of a shader
// program in the context's layer configuration, with the depth bits of the layer's sort mode, and
// the state blocks that open a layer configuration's layers. The rest of the context, in the device
// room, records commands without knowing what a shader or a layer is.
#include "renderer/device/render_context.h"

#include "foundation/memory/thread_temp_pool.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"

#include <cstring>

namespace korvalin {

namespace sort_key {

// Turns a depth into 16 bits at depth_shift. A depth of 0.5 gives 0x8000, or 0x7FFF when the layer
// sorts back to front; values outside 0 to 1 are held at the ends. An explicitly sorted layer gets
// no depth bits, leaving its order to the rest of the key.
u64 depth_bits(f32 depth, u32 sort_mode) {
    if (sort_mode == layer_sort_explicit)
        return 0;
    u64 value;
    if (!(depth > 0.0f)) // before the near plane, or not a number
        value = 0;
    else if (depth >= 1.0f)
        value = 0xFFFF;
    else
        value = u64(f64(depth) * 65536.0) & 0xFFFF;
    // Inverting within 16 bits makes a greater depth give a smaller value; the mask keeps the
    // inverted upper bits out of the rest of the key.
    if (sort_mode == layer_sort_back_front)
        value = ~value & 0xFFFF;
    return value << depth_shift;
}

} // namespace sort_key

// Records one state block per layer under the layer's own sort key. Each block sets the viewport
// and all target slots itself, so it does not depend on what the layer before it left bound.
void RenderContext::set_layer_states(RenderDevice& device, const RenderResourceSet& resources,
                                     const PodArray<Layer>& layers,
                                     const RenderViewportRect& viewport) {
    // A name of 0 and a name the set does not hold both resolve to null, which is passed on as no
    // target.
    auto resolve = [&](u32 name) -> RenderResource* {
        RenderResource* found = name ? resources.find(name) : nullptr;
        return found ? device.resolve_resource(found, -1) : nullptr;
    };
    for (const Layer& layer : layers) {
        begin_state_block(layer.sort_key);
        set_viewports(1, &viewport);
        bool listed = true; // the slots after the first empty one bind nothing
        // Slots are set even when empty, so that no earlier target stays bound. With targets A, 0,
        // B only slot 0 gets one: the gap at slot 1 also switches off slot 2.
        for (u32 slot = 0; slot < max_layer_render_targets; ++slot) {
            listed = listed && layer.render_targets[slot] != 0;
            set_render_target(slot, listed ? resolve(layer.render_targets[slot]) : nullptr, 0);
        }
        set_depth_stencil_target(resolve(layer.depth_stencil_target), 0);
        set_max_resolve_count(layer.max_resolve_count);
        // Invalidating has to come before the clear, or it could discard what the clear has just
        // written.
        if (layer.invalidate_targets)
            invalidate_targets();
        if (layer.clear_flags != 0)
            clear(layer.clear_flags);
        end_state_block();
    }
}

// Adds one sort entry for each program pass that has a place in the current layer configuration.
// The entries share one offset and size, so a single record can be drawn in several layers. False
// means that no entry was added, also when the instance, its program or a usable configuration is
// absent.
bool RenderContext::add_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask,
                                u32 offset, u32 size, const f32* depth, u32 flags) {
    if (!pass.instance || !pass.instance->program || !layer_config_ ||
        layer_config_->index >= max_layer_configs)
        return false;
    const ShaderProgram& program = *pass.instance->program;
    bool added = false;
    for (u32 i = 0; i < program.passes.size(); ++i) {
        const ShaderPassLayerData& data = program.passes[i].layer_configs[layer_config_->index];
        // A key of 0 marks a pass that does not take part in this configuration.
        if (data.key == 0)
            continue;
        // A mask of 0 admits the pass unconditionally; otherwise one common bit is enough. Mask 4
        // is skipped for a pass_mask of 3 and admitted for 6.
        if (data.mask != 0 && (data.mask & pass_mask) == 0)
            continue;
        // The parts are combined by OR, so each must leave the others' bits at zero or the order
        // is spoiled.
        u64 key = data.key | key_bits;
        if (depth)
            key |= sort_key::depth_bits(*depth, data.layer_word);
        // The sort mode belongs to the pass's layer, so the same depth can give different bits in
        // two entries of one draw.
        add_entry(key, offset, size, flags);
        added = true;
    }
    return added;
}

bool RenderContext::add_pass_entries(const ShaderInstanceEntry& pass, u64 key_bits, u64 pass_mask,
                                     u32 offset, u32 size, f32 depth, u32 flags) {
    return add_entries(pass, key_bits, pass_mask, offset, size, &depth, flags);
}

bool RenderContext::add_pass_entries_without_depth(const ShaderInstanceEntry& pass, u64 key_bits,
                                                   u64 pass_mask, u32 offset, u32 size, u32 flags) {
    // Null is not the same as depth 0, which would become 0xFFFF in a back-to-front layer; here
    // the depth bits stay as the key and key_bits have them.
    return add_entries(pass, key_bits, pass_mask, offset, size, nullptr, flags);
}

// Builds one draw record: head, resources, constants, resource words, extra data. Returns where
// the constants lie in the record so that the caller can fill them in, or null when no pass took
// the draw, in which case nothing is reserved.
u8* RenderContext::write_draw(const ShaderInstanceEntry& pass, const DrawCommand& head,
                              u32 head_size, const u64* resources, const u32* resource_words,
                              u32 data_size, const void* data, u64 key_bits, u64 pass_mask,
                              f32 depth, bool prepared) {
    // Lay the record out first: its entries point at it before it is written.
    u32 resource_count = head.resource_count;
    // Worked example: a head of 96 bytes and 3 resources end at 120, constants start at 128, and
    // 200 bytes of them end at 328. Extra data then starts at 336, and 20 bytes of it make a
    // payload of 356.
    u64 end = head_size + (resources ? u64(resource_count) * 8 : 0);
    u32 constants_size = 0;
    if (pass.constants && pass.instance && pass.instance->program)
        constants_size = pass.instance->program->instance_data_size;
    u64 constants_offset = align_up(end, 16);
    end = constants_offset + constants_size;
    // An offset of 0 stands for an absent part, which is unambiguous because the head occupies the
    // start.
    u64 words_offset = 0;
    if (resource_words) {
        words_offset = align_up(end, 4);
        end = words_offset + u64(resource_count) * 4;
    }
    u64 data_offset = 0;
    if (data && data_size != 0) {
        data_offset = align_up(end, 16);
        end = data_offset + data_size;
    }
    u32 payload_size = checked_size(end);
    // This is where the next record will begin, so nothing may be appended to commands_ before
    // reserve_record below, and both calls must get the same payload size and alignment.
    u32 offset = commands_.size();
    u32 size = commands_.record_size(payload_size, draw_alignment);
    if (!add_pass_entries(pass, key_bits, pass_mask, offset, size, depth, sort_entry_draw))
        return nullptr;

    u8* payload = commands_.reserve_record(render_command_draw, payload_size, draw_alignment);
    // Zeroing covers the alignment gaps, and the constants too when the pass's block has no data
    // to copy.
    std::memset(payload, 0, payload_size);
    // head_size can exceed the struct: a prepared head is followed by further bytes that are
    // copied with it, so head must refer to the original and not to a copy.
    std::memcpy(payload, &head, head_size);
    if (resources)
        std::memcpy(payload + sizeof(DrawCommand), resources, u64(resource_count) * 8);
    u8* constants = payload + constants_offset;
    if (constants_size != 0 && pass.constants->data)
        std::memcpy(constants, pass.constants->data, constants_size);
    if (resource_words)
        std::memcpy(payload + words_offset, resource_words, u64(resource_count) * 4);
    if (data_offset != 0)
        std::memcpy(payload + data_offset, data, data_size);
    // The fields below are set after the head is copied, since the copy would overwrite them.
    auto* written = reinterpret_cast<DrawCommand*>(payload);
    // A draw from a batch is fixed as a whole; a prepared head keeps its own size.
    if (!prepared)
        written->fixed_size = payload_size;
    written->constants_offset = constants_size != 0 ? u32(constants_offset) : 0;
    written->extra_offset = u32(data_offset);
    written->resource_words_offset = u32(words_offset);
    // The instance is known to exist here, because add_pass_entries returns false without one.
    written->program_handle = pass.instance->resource.handle;
    written->constant_block = reinterpret_cast<u64>(pass.constants);
    // The pointer is not null even when constants_size is 0, and then there is no room behind it
    // for constants.
    return constants;
}

u8* RenderContext::submit_draw(const DrawBatch& batch, const ShaderInstanceEntry& pass,
                               u64 key_bits, u64 pass_mask, f32 depth) {
    DrawCommand head{};
    head.primitive_type = batch.primitive_type;
    head.start_vertex = batch.start_vertex;
    head.primitive_count = batch.primitive_count;
    head.start_index = batch.start_index;
    head.vertex_count = batch.vertex_count;
    head.instance_count = batch.instance_count;
    std::memcpy(head.group_count, batch.group_count, sizeof(head.group_count));
    head.batch_key = batch.batch_key;
    head.resource_count = batch.resources.size();
    // write_draw puts the handles directly behind the struct, and this offset must agree with
    // that.
    head.resources_offset = sizeof(DrawCommand);
    return write_draw(pass, head, sizeof(head), batch.resources.data(), nullptr, batch.extra_size,
                      batch.extra_data, key_bits, pass_mask, depth, false);
}

u8* RenderContext::submit_prepared_draw(const DrawCommand* prepared,
                                        const ShaderInstanceEntry& pass, const u32* resource_words,
                                        u32 data_size, const void* data, u64 key_bits,
                                        u64 pass_mask, f32 depth) {
    // The resources are passed as null because the prepared bytes, fixed_size long, are copied
    // whole; the head's resource_count still sets how many resource_words are read.
    return write_draw(pass, *prepared, prepared->fixed_size, nullptr, resource_words, data_size,
                      data, key_bits, pass_mask, depth, true);
}

} // namespace korvalin

#include "renderer/d3d11/d3d_instance_batcher.h"

#include "foundation/threads/mutex.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"

#include <cstring>

namespace korvalin {

using namespace d3d11;

namespace {

constexpr u32 element_bytes = 16;
constexpr u32 no_source = 0xFFFFFFFFu;

// The values offset held in a local constant buffer's slot (the low word of the u64 at slot byte
// 8, read from a draw's constants), when the resource is one and its slot lies inside the data;
// no_source otherwise.
u32 values_offset(const ShaderProgram& program, u32 resource, const u8* constants) {
    if (resource >= program.resources.size())
        return no_source;
    const ShaderProgramResource& slot = program.resources[resource];
    if (slot.kind != shader_resource_local_constants ||
        u64(slot.slot_offset) + 16 > program.instance_data_size)
        return no_source;
    u32 offset;
    std::memcpy(&offset, constants + slot.slot_offset + 8, sizeof offset);
    return offset;
}

// Whether size bytes at offset lie inside the program's data block.
bool inside(const ShaderProgram& program, u64 offset, u64 size) {
    return offset + size <= program.instance_data_size;
}

// The draw's constants, when the record holds the program's whole data block.
u8* constants_of(DrawCommand* record, u32 size, const ShaderProgram& program) {
    if (!record->constants_offset ||
        u64(record->constants_offset) + program.instance_data_size > size)
        return nullptr;
    return reinterpret_cast<u8*>(record) + record->constants_offset;
}

void transpose(u8* matrix) {
    f32 m[16];
    std::memcpy(m, matrix, sizeof m);
    f32 t[16];
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            t[c * 4 + r] = m[r * 4 + c];
    std::memcpy(matrix, t, sizeof t);
}

// The buffer's handle is taken or given back through a resource context of the device, executed
// at once by the resource manager (not through the device's dispatch, which would also reset the
// immediate context's executor, perhaps the one being made or destroyed).
void allocate_or_release(D3DRenderDevice& device, RenderTypedBuffer& buffer, bool allocate) {
    RenderResourceContext* context = device.new_resource_context();
    if (!context)
        return;
    if (allocate)
        context->allocate(&buffer);
    else
        context->release(&buffer);
    device.resource_manager().execute(*context);
    device.release_resource_context(context);
}

} // namespace

InstanceBatcher::InstanceBatcher(D3DRenderContextExecutor& executor, D3DRenderDevice& device,
                                 Allocator& allocator)
    : executor_(&executor), device_(&device), pending_(allocator), instance_data_(allocator),
      groups_(allocator), sources_(allocator) {
    instance_buffer_.element_type = 0;
    instance_buffer_.dynamic = 1;
    instance_buffer_.source = nullptr;
    // The handle exists from the start; the buffer itself is made by the first upload.
    allocate_or_release(*device_, instance_buffer_, true);
}

InstanceBatcher::~InstanceBatcher() {
    allocate_or_release(*device_, instance_buffer_, false);
}

void InstanceBatcher::add(u64 key, const CommandBuffer* stream, u32 first, u32 end) {
    pending_.push_back({key, stream, end, first});
}

void InstanceBatcher::flush() {
    if (pending_.empty())
        return;
    group();
    instance_data_.clear();
    u32 at = 0;
    for (u32 g = 0; g < used_groups_; ++g) {
        Group& group = groups_[g];
        // Whole elements, so that the group's records start where its first element says.
        at = (at + element_bytes - 1) / element_bytes * element_bytes;
        group.first_element = at / element_bytes;
        group.pass = executor_->pass_for(*group.draws[0].record, group.key, &group.program);
        if (group.pass && group.pass->variant())
            at += write_records(group, at);
    }
    if (!instance_data_.empty())
        upload();
    for (u32 g = 0; g < used_groups_; ++g)
        draw(groups_[g]);
    used_groups_ = 0;
    pending_.clear();
}

void InstanceBatcher::group() {
    used_groups_ = 0;
    for (Pending& entry : pending_) {
        // The stream is the executor's to play: the first draw of a group is rewritten in place.
        u8* base = const_cast<u8*>(entry.stream->data());
        u32 end = entry.end < entry.stream->size() ? entry.end : entry.stream->size();
        while (entry.cursor + sizeof(CommandRecordHeader) <= end) {
            u32 at = entry.cursor;
            CommandRecordHeader header;
            std::memcpy(&header, base + at, sizeof header);
            if (header.size < sizeof header || header.payload_offset > header.size ||
                header.size > end - at)
                break;
            entry.cursor += (header.size + 3) & ~3u;
            u32 payload_size = header.size - header.payload_offset;
            auto* record = reinterpret_cast<DrawCommand*>(base + at + header.payload_offset);
            if (header.kind != render_command_draw || payload_size < sizeof(DrawCommand) ||
                record->constants_offset == 0) {
                executor_->play(entry.key, *entry.stream, at, entry.cursor);
                continue;
            }
            Group* found = nullptr;
            for (u32 g = 0; g < used_groups_ && !found; ++g)
                if (groups_[g].batch_key == record->batch_key)
                    found = &groups_[g];
            if (!found) {
                if (used_groups_ == groups_.size() && !groups_.resize(used_groups_ + 1)) {
                    executor_->draw(*record, entry.key);
                    continue;
                }
                found = &groups_[used_groups_++];
                found->batch_key = record->batch_key;
                found->key = entry.key;
                found->draws.clear();
            }
            found->draws.push_back({record, payload_size});
        }
    }
}

u32 InstanceBatcher::write_records(const Group& group, u32 at) {
    const ShaderInstancing& instancing = group.pass->variant()->instancing;
    const ShaderProgram* program = group.program;
    u32 stride = instancing.record_size;
    u64 bytes = u64(stride) * group.draws.size();
    if (!program || stride == 0 || u64(at) + bytes > 0x7FFFFFFFu ||
        !instance_data_.resize(at + u32(bytes)))
        return 0;
    std::memset(instance_data_.data() + at, 0, size_t(bytes));

    // Each copy's source, from the group's first draw; a copy whose range would leave the data
    // block is left out.
    const u8* first = constants_of(group.draws[0].record, group.draws[0].size, *program);
    sources_.clear();
    for (const InstancingCopy& copy : instancing.copies) {
        u32 values = first ? values_offset(*program, copy.variable, first) : no_source;
        u64 source = u64(values) + copy.source_offset;
        sources_.push_back(values != no_source && inside(*program, source, copy.size) ? u32(source)
                                                                                      : no_source);
    }
    u8* out = instance_data_.data() + at;
    for (const Draw& draw : group.draws) {
        const u8* constants = constants_of(draw.record, draw.size, *program);
        for (u32 i = 0; constants && i < instancing.copies.size(); ++i) {
            const InstancingCopy& copy = instancing.copies[i];
            if (sources_[i] == no_source)
                continue;
            // The reader checked that every copy lies inside its record.
            std::memcpy(out + copy.destination_offset, constants + sources_[i], copy.size);
            if (copy.size == 64)
                transpose(out + copy.destination_offset);
        }
        out += stride;
    }
    return u32(bytes);
}

void InstanceBatcher::upload() {
    D3DResourceManager& manager = executor_->manager();
    TypedBufferEntry* entry = manager.typed_buffer(instance_buffer_.handle);
    if (!entry)
        return;
    u32 size = instance_data_.size();
    if (size > entry->capacity) {
        // Grown as the data grew, so that a few larger frames settle on one buffer.
        instance_buffer_.size = instance_data_.capacity() / element_bytes * element_bytes;
        if (instance_buffer_.size < size)
            instance_buffer_.size = size;
        instance_buffer_.source = nullptr;
        if (executor_->context().get_type() == ContextType::deferred) {
            ScopedLock lock(device_->immediate_update_lock());
            manager.update(*executor_, instance_buffer_, nullptr);
        } else {
            manager.update(*executor_, instance_buffer_, nullptr);
        }
    }
    Resource* buffer = entry->holder ? entry->holder->resource.get() : nullptr;
    MappedSubresource mapped;
    if (!buffer || entry->capacity < size ||
        failed(executor_->context().map(buffer, 0, Map::write_discard, 0, &mapped)))
        return;
    std::memcpy(mapped.pData, instance_data_.data(), size);
    executor_->context().unmap(buffer, 0);
}

void InstanceBatcher::draw(Group& group) {
    DrawCommand& first = *group.draws[0].record;
    const ShaderProgram* program = group.program;
    const D3DShaderPass* pass = group.pass;
    u8* constants = program ? constants_of(&first, group.draws[0].size, *program) : nullptr;
    if (pass && pass->variant() && constants) {
        const ShaderInstancing& instancing = pass->variant()->instancing;
        if (inside(*program, instancing.buffer_offset, sizeof(u32)))
            std::memcpy(constants + instancing.buffer_offset, &instance_buffer_.handle,
                        sizeof(u32));
        u32 values = values_offset(*program, instancing.first_element_variable, constants);
        u64 at = u64(values) + instancing.first_element_offset;
        f32 element = f32(group.first_element);
        if (values != no_source && inside(*program, at, sizeof element))
            std::memcpy(constants + at, &element, sizeof element);
    }
    first.instance_count = group.draws.size();
    executor_->draw(first, group.key);
}

} // namespace korvalin

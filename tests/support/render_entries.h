// Sorted render-context entries written by hand, for tests that play them on a device without
// the recording machinery of render contexts: records in one command buffer, one entry each (or
// several records in one entry), and draw records in the executor's layout. Also the records a
// render context recorded, read back, and a value of a record's payload.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "renderer/core/command_buffer.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"

#include <cstring>
#include <utility>
#include <vector>

namespace korvalin::test {

// Every record of the context's commands, in recording order.
inline std::vector<CommandRecord> records(RenderContext& context) {
    std::vector<CommandRecord> all;
    CommandRecord record;
    context.commands().rewind();
    while (context.commands().next_record(record))
        all.push_back(record);
    return all;
}

// The value at offset in a record's payload.
template <class T> T payload_at(const CommandRecord& record, u32 offset) {
    T value;
    std::memcpy(&value, record.payload + offset, sizeof value);
    return value;
}

struct RenderEntries {
    CommandBuffer commands{default_allocator(), 4096};
    std::vector<SortEntry> list;

    // One record in an entry of its own.
    void add(u64 key, u32 opcode, const void* payload, u32 size, u32 flags = 0) {
        u32 offset = commands.size();
        commands.write_record(opcode, payload, size, opcode == render_command_draw ? 16 : 8);
        list.push_back({key, &commands, offset, commands.size() - offset, flags});
    }
    // One more record in the last entry.
    void append(u32 opcode, const void* payload, u32 size) {
        commands.write_record(opcode, payload, size, 8);
        list.back().size = commands.size() - list.back().offset;
    }
};

// Hand-made handles name slots the device's handle pool knows nothing of, while the device takes
// handles of its own from that pool (its executors' instance buffers). Called before the device
// is initialised, this takes slots 0 to count - 1 out of the pool, so that none of the device's
// own handles lands on a slot a test writes by hand below count.
inline void reserve_hand_made_slots(RenderDevice& device, u32 count) {
    for (u32 i = 0; i < count; ++i)
        device.handle_pool().allocate(0);
}

// A draw of a program: primitive count, vertex count and instances as given, one group for
// compute, the resource ids {kind, handle}, and a copy of the constants after them.
inline std::vector<u8> draw_record(u32 program, const std::vector<std::pair<u32, u32>>& resources,
                                   const u8* constants, u32 constants_size, u32 primitives,
                                   u32 vertices, u32 instances = 1) {
    u32 ids = 88 + u32(resources.size()) * 8;
    u32 at = (ids + 15) / 16 * 16;
    std::vector<u8> payload(at + constants_size, 0);
    DrawCommand head{};
    head.primitive_count = primitives;
    head.vertex_count = vertices;
    head.instance_count = instances;
    head.group_count[0] = head.group_count[1] = head.group_count[2] = 1;
    head.resource_count = u32(resources.size());
    head.resources_offset = 88;
    head.constants_offset = constants_size ? at : 0;
    head.program_handle = program;
    std::memcpy(payload.data(), &head, sizeof head);
    for (size_t i = 0; i < resources.size(); ++i) {
        u32 pair[2] = {resources[i].first, resources[i].second};
        std::memcpy(payload.data() + 88 + i * 8, pair, 8);
    }
    if (constants_size)
        std::memcpy(payload.data() + at, constants, constants_size);
    return payload;
}

} // namespace korvalin::test

// InstanceBatcher: turns a run of instanced sort entries into one instanced draw per batch key.
//
// The executor hands it every entry of a run (add) and, when the run ends, has it flush: the draw
// records are grouped by their batch key (linear search: a run holds few keys), groups keeping the
// order of their first draws. Each group's pass (from its first draw's program and the group's
// sort key) names in its variant what differs per draw: a copy list of byte ranges in the draw's
// constants, and the size of one instance record. Those ranges of every draw, in order, are
// copied into one instance record each (a 64-byte range is a 4 x 4 matrix and lands transposed,
// as the shader reads its rows from the buffer); the records go into one typed buffer of
// four-float elements. The group's first draw then receives the buffer's handle and, as a float,
// the element its records start at, and is drawn with an instance count of the group's draws; the
// other draws give only their records. Each group starts on a whole element.
//
// A draw record without copied constants cannot give records and is played alone, as is any
// record of an instanced entry that is not a draw. Ranges, slots and the constant that would lie
// outside a draw's constants (a damaged variant) are left out rather than read or written.
//
// The typed buffer is written through the executor's own context with a discard, so a deferred
// recording that flushes several runs keeps each run's records for its own draws when the command
// list is played.
//
// Owned by its executor, made and destroyed on the render thread (its buffer's handle comes and
// goes through a resource context of the device, executed at once); add and flush run on the
// executor's thread. Nothing is reported; memory that cannot be had leaves the records out.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/core/command_buffer.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DRenderDevice;
class D3DShaderPass;
struct DrawCommand;
struct ShaderProgram;

class InstanceBatcher {
public:
    InstanceBatcher(D3DRenderContextExecutor& executor, D3DRenderDevice& device,
                    Allocator& allocator);
    ~InstanceBatcher();
    InstanceBatcher(const InstanceBatcher&) = delete;
    InstanceBatcher& operator=(const InstanceBatcher&) = delete;

    // An instanced entry: its key and the byte range [first, end) of its records in stream.
    void add(u64 key, const CommandBuffer* stream, u32 first, u32 end);
    // Draws what was added and forgets it.
    void flush();

    // Entries added since the last flush.
    u32 size() const { return pending_.size(); }
    // The records the last flush wrote, and the typed buffer they went to.
    const PodArray<u8>& instance_data() const { return instance_data_; }
    const RenderTypedBuffer& instance_buffer() const { return instance_buffer_; }

private:
    struct Pending {
        u64 key;
        const CommandBuffer* stream;
        u32 end;
        u32 cursor;
    };
    struct Draw {
        DrawCommand* record;
        u32 size; // bytes of the record's payload
    };
    struct Group {
        explicit Group(Allocator& allocator) : draws(allocator) {}

        u64 batch_key = 0;
        u64 key = 0;
        PodArray<Draw> draws;
        u32 first_element = 0;
        const D3DShaderPass* pass = nullptr; // null: its program or pass is missing
        const ShaderProgram* program = nullptr;
    };

    // Groups the pending draws; records that cannot join a group are played at once.
    void group();
    // The group's instance records at byte offset at of the instance data; the bytes they took.
    u32 write_records(const Group& group, u32 at);
    void upload();
    void draw(Group& group);

    D3DRenderContextExecutor* executor_;
    D3DRenderDevice* device_;
    PodArray<Pending> pending_;
    PodArray<u8> instance_data_;
    RenderTypedBuffer instance_buffer_;
    // Groups of the flush under way: the first used_groups_; the others keep their capacity.
    Array<Group> groups_;
    u32 used_groups_ = 0;
    // Of the group being written: each copy's source offset in the draws' constants.
    PodArray<u32> sources_;
};

} // namespace korvalin

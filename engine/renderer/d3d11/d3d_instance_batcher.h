// InstanceBatcher: collects the instanced entries of one run for its executor. Stand-in until
// the batcher that merges equal batch keys into single instanced draws is built: flush plays
// each collected entry as it stands, in the order collected.
//
// Owned by its executor and used by the executor's thread only. Nothing fails.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/command_buffer.h"

namespace korvalin {

class D3DRenderContextExecutor;

class InstanceBatcher {
public:
    InstanceBatcher(D3DRenderContextExecutor& executor, Allocator& allocator)
        : executor_(&executor), entries_(allocator) {}

    // An instanced entry: its key and the byte range [first, end) of its records in stream.
    void add(u64 key, const CommandBuffer* stream, u32 end, u32 first);
    // Draws what was collected and forgets it.
    void flush();

    u32 size() const { return entries_.size(); }

private:
    struct Entry {
        u64 key;
        const CommandBuffer* stream;
        u32 end;
        u32 first;
    };

    D3DRenderContextExecutor* executor_;
    PodArray<Entry> entries_;
};

} // namespace korvalin

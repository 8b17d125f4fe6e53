// FlowResource: a compiled flow graph as a unit, a level or a "flow" resource carries it: a
// header of offsets into the graph's own bytes, the nodes, and the defaults of its instance data.
// Owners check a graph once when they load it, then size and fill the instance blocks of the
// sub-flows it embeds.
//
// A view over bytes its owner keeps; main thread, except check, which loaders run on the loader
// thread. Failure: check is false for a graph whose header or sub-flow list lies outside its
// bytes; the others trust a checked graph.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class ResourceManager;

// Stands in until flow is built: the header check and the sub-flow count; the sub-flows are not
// resolved yet, so they need no instance bytes.
struct FlowResource {
    static constexpr u32 header_size = 52;

    u8* data;
    u32 size;

    bool check() const;
    u32 subflow_count() const;
    // Bytes that the instance blocks of every sub-flow need, recursively.
    u32 instance_data_size(ResourceManager& resources);
    // Fills the sub-flow blocks from cursor on, inside the instance data that starts at instance.
    void init_subflows(u8* cursor, u8* instance);
};

} // namespace korvalin

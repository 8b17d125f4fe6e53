// FlowNodeTable: the run operation of every flow node type, indexed by type (0 to 49). The
// script library fills the kinds it can run itself; the libraries above it fill the kinds that
// reach their objects (units, levels, physics, sound and the rest), since it cannot link them.
//
// Filled on the main thread before any graph runs, read on the main thread. A type without a run
// operation is not run: running it does nothing.
#pragma once

#include "script/flow/flow_resource.h"

namespace korvalin {

struct FlowInstance;

// node_data starts just past the node's 8-byte header; target carries the pin in its high bits.
using FlowRunFunction = void (*)(FlowInstance& context, const u8* node_data, u32 target);

struct FlowNodeEntry {
    u64 type;
    FlowRunFunction run = nullptr;
};

// Stands in until the node kinds are built: every type without a run operation.
extern FlowNodeEntry flow_node_table[flow_node_types];

} // namespace korvalin

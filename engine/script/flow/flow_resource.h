// FlowResource: a compiled flow graph as a unit, a level or a "flow" resource carries it: a
// header of offsets into the graph's own bytes, the nodes, the event and variable tables, and
// (for a "flow" resource) the defaults of its instance data. All words are little-endian u32:
//
//   0 slot table    4 node offset table     8 event count        12 event table {id, target}
//   16 variable count   20 variable table {id, instance offset, ScriptValueType}
//   24 output list a sub-flow output node runs (0: none)         28 node count
//   32 slot table length  36 sub-flow node count  40 sub-flow node list (node indices)
//   44 offset of the default instance data  48 size of the graph's own instance data
//
// A node is {u32 type below 50; u32 offset of its input-dependency list {count; node indices},
// 0 for none; data}. A target is pin << 16 | node index. A sub-flow node (type 40) keeps at
// data + 0 the IdHash64 of the "flow" resource it embeds, at data + 8 that resource's address
// once resolved, at data + 16 the offset of its instance block.
//
// Instance data: the 24-byte FlowInstanceHeader, the graph's own variables and node state at the
// offsets the graph names, then the instance blocks of its sub-flows, each with its own header,
// one after another.
//
// A view over bytes its owner keeps (a loaded "flow" resource keeps them just after the record).
// The owner checks a graph once when it loads it (check, on the loader thread), then on the main
// thread resolves the sub-flows and fills their blocks; the graph's bytes change only there (the
// resolved addresses and block offsets, the same for every owner) and when it places the slot
// table after the graph's bytes at load (place_slot_table). Failure: check names what is
// wrong; instance_data_size gives refused, with a log line naming the sub-flow, for a missing
// "flow" resource and for sub-flows that embed themselves or nest too deep. The others trust a
// checked, resolved graph.
#pragma once

#include "foundation/memory/allocator.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class InputArchive;
class RenderResourceContext;
class ResourceManager;
struct EntryProperties;

enum FlowHeaderWord : u32 {
    flow_header_slot_table = 0,
    flow_header_node_table = 4,
    flow_header_event_count = 8,
    flow_header_event_table = 12,
    flow_header_variable_count = 16,
    flow_header_variable_table = 20,
    flow_header_subflow_output_list = 24,
    flow_header_node_count = 28,
    flow_header_slot_count = 32,
    flow_header_subflow_count = 36,
    flow_header_subflow_list = 40,
    flow_header_defaults = 44,
    flow_header_own_instance_size = 48,
};

constexpr u32 flow_node_types = 50;
constexpr u32 flow_subflow_node_type = 40;
constexpr u32 flow_relay_node_type = 49;

// The first 24 bytes of every instance block; zero for a top-level graph.
struct FlowInstanceHeader {
    const u8* parent_flow_data;
    u8* parent_instance;
    u32 parent_node;
    u32 padding;
};
static_assert(sizeof(FlowInstanceHeader) == 24);

inline u32 flow_word(const u8* data, u32 offset) {
    u32 value;
    __builtin_memcpy(&value, data + offset, sizeof value);
    return value;
}

// Bytes a variable of a ScriptValueType takes in instance data (a string at least its NUL).
u32 flow_value_size(u32 type);

struct FlowResource {
    static constexpr u32 header_size = 52;
    static constexpr u32 max_subflow_depth = 16;
    static constexpr u32 refused = 0xFFFFFFFFu;

    u8* data;
    u32 size;

    // Null for a well-formed graph, else what is wrong with it ("has ..."): header fields, nodes,
    // dependency lists, tables and texts inside the data and past its header (whose slot-table
    // words the load rewrites), node types below 50, both tables sorted,
    // variables inside the own instance data past its header, sub-flow entries naming sub-flow
    // nodes. With defaults, the default instance data must lie inside the data too.
    const char* check(bool with_defaults) const;
    // check for bytes just read: a sub-flow node's graph address and block offset are the
    // owners' to write when they build instance data, so whatever the data holds there is cleared
    // (a node never resolved then runs as one without a graph) and the cleared graph is checked
    // again. A graph whose sub-flow fields overlap other parts of it is refused.
    const char* check_loaded(bool with_defaults);

    u32 own_instance_size() const { return flow_word(data, flow_header_own_instance_size); }
    u32 subflow_count() const { return flow_word(data, flow_header_subflow_count); }
    // Bytes that the instance blocks of every sub-flow need, recursively; resolves each
    // sub-flow node's "flow" resource on the way. refused when a sub-flow is missing, embeds
    // itself or nests deeper than max_subflow_depth.
    u32 instance_data_size(ResourceManager& resources);
    // Fills the sub-flow blocks from cursor on, inside the instance data that starts at
    // instance (whose own part is filled already); returns the end of the last block.
    u8* init_subflows(u8* cursor, u8* instance);
    // Points every sub-flow block's parent-instance pointer at its owner again, after the
    // instance data starting at instance was moved or copied.
    void bind_subflow_owner(u8* instance);

    // The slot table: the offsets at which the graph places anything in its own instance data (a
    // variable, a node's variable or state slot, a binding's outer variable), ascending, each
    // once. Strings stored in the instance data end at the next slot, so the owner of a checked
    // graph builds the table once when it loads the graph instead of every string access walking
    // the nodes: in its own block, after the graph's bytes, 4-byte aligned and less than 4 GiB
    // past the graph's start. Header words 0 and 32 then hold its offset from the graph's start
    // and its length; whatever the bytes held there before is ignored.
    // Room the table of a checked graph needs: at most this many bytes (a multiple of 4).
    u32 slot_table_bytes() const;
    // Builds the table at table, slot_table_bytes() of room, and names it in the header.
    void place_slot_table(u8* table);

private:
    u64 subflows_size(ResourceManager& resources, const FlowResource** path, u32 depth);
};

template <> struct ResourceTypeOf<FlowResource> { static constexpr const char* name = "flow"; };

// The lowest offset past offset in the slot table of a checked graph, else the end of its own
// instance data: what bounds a string stored at offset. A binary search of the table.
u32 flow_next_slot(const u8* data, u32 offset);

// The "flow" resource type: the graph's bytes, checked with their defaults; a graph that fails
// is refused (null) with a log line naming the resource.
void* load_flow_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext* context, const EntryProperties* properties);
void unload_flow_resource(void* user, void* data, Allocator& allocator,
                          RenderResourceContext* context);

} // namespace korvalin

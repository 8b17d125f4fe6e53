#include "script/flow/flow_instance.h"

#include "foundation/log.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "script/lua_stack.h"
#include "script/unit_reference.h"

#include <cstring>

namespace korvalin {

FlowNodeEntry flow_node_table[flow_node_types] = {
    {0},  {1},  {2},  {3},  {4},  {5},  {6},  {7},  {8},  {9},  {10}, {11}, {12},
    {13}, {14}, {15}, {16}, {17}, {18}, {19}, {20}, {21}, {22}, {23}, {24}, {25},
    {26}, {27}, {28}, {29}, {30}, {31}, {32}, {33}, {34}, {35}, {36}, {37}, {38},
    {39}, {40}, {41}, {42}, {43}, {44}, {45}, {46}, {47}, {48}, {49},
};

namespace {

// Graphs whose lists or dependencies run in a circle would otherwise recurse until the stack
// runs out, and shared dependencies can multiply the runs of one event beyond any frame: past
// this depth, or past this many runs from one outermost run, a run does nothing.
constexpr u32 max_run_depth = 512;
constexpr u32 max_runs_per_entry = 1u << 17;

FlowLevelStateReader level_state_reader = nullptr;
u32 run_depth = 0;
u32 runs_left = 0;

// The first entry of a table of entry-byte entries sorted by their first word whose id is not
// below id.
u32 lower_bound(const u8* data, u32 table, u32 count, u32 entry, u32 id) {
    u32 low = 0;
    u32 high = count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (flow_word(data, table + entry * middle) < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

u32 min3(u32 a, u32 b, u32 c) {
    u32 m = a < b ? a : b;
    return m < c ? m : c;
}

// Bytes from offset up to the next variable of the graph, or to the end of the block's own
// instance data: the room a string there has.
u32 room_after(const FlowInstance& context, u32 offset) {
    const u8* data = context.flow_data;
    u32 end = flow_word(data, flow_header_own_instance_size);
    u32 count = flow_word(data, flow_header_variable_count);
    u32 table = flow_word(data, flow_header_variable_table);
    for (u32 i = 0; i < count; ++i) {
        u32 next = flow_word(data, table + 12 * i + 4);
        if (next > offset && next < end)
            end = next;
    }
    return offset < end ? end - offset : 0;
}

void copy_value(u8* to, u32 to_room, const u8* from, u32 from_room, u32 size, bool string) {
    u32 room = min3(size, to_room, from_room);
    if (room == 0)
        return;
    if (!string) {
        std::memmove(to, from, room);
        return;
    }
    u32 length = u32(strnlen(reinterpret_cast<const char*>(from), room - 1));
    std::memmove(to, from, length);
    to[length] = 0;
}

void copy_bindings(const FlowInstance& outer, const FlowInstance& inner,
                   const FlowBinding* bindings, u32 count, bool in) {
    for (u32 i = 0; i < count; ++i) {
        const FlowBinding& binding = bindings[i];
        if (binding.offset == 0xFFFFFFFFu)
            continue;
        FlowVariable variable = inner.find_variable(binding.variable);
        if (!variable.value)
            continue;
        u8* outside = outer.instance_data + binding.offset;
        u32 outside_room = room_after(outer, binding.offset);
        u8* inside = static_cast<u8*>(variable.value);
        u32 inside_room = room_after(inner, u32(inside - inner.instance_data));
        bool string = variable.type == script_value_string;
        if (in)
            copy_value(inside, inside_room, outside, outside_room, binding.size, string);
        else
            copy_value(outside, outside_room, inside, inside_room, binding.size, string);
    }
}

} // namespace

void set_flow_level_state_reader(FlowLevelStateReader reader) {
    level_state_reader = reader;
}

const u8* FlowInstance::node_at(u32 index) const {
    if (index >= flow_word(flow_data, flow_header_node_count))
        return nullptr;
    return flow_data +
           flow_word(flow_data, flow_word(flow_data, flow_header_node_table) + 4 * index);
}

void FlowInstance::run_node(u32 target) {
    if (const u8* node = node_at(target & 0xFFFF))
        execute_node(node, target);
}

void FlowInstance::trigger_input(u32 target) {
    if (const u8* node = node_at(target & 0xFFFF))
        on_node_input(node, target);
}

void FlowInstance::trigger_input_with_unit(u32 node, u32 argument_id, void* value) {
    if (const u8* at = node_at(node))
        set_node_argument(at, argument_id, value);
}

void FlowInstance::trigger_event(u32 event_id) {
    u32 count = flow_word(flow_data, flow_header_event_count);
    u32 table = flow_word(flow_data, flow_header_event_table);
    for (u32 i = lower_bound(flow_data, table, count, 8, event_id);
         i < count && flow_word(flow_data, table + 8 * i) == event_id; ++i)
        trigger_input(flow_word(flow_data, table + 8 * i + 4));
}

void FlowInstance::trigger_event_with_unit(u32 event_id, u32 argument_id, void* value) {
    u32 count = flow_word(flow_data, flow_header_event_count);
    u32 table = flow_word(flow_data, flow_header_event_table);
    for (u32 i = lower_bound(flow_data, table, count, 8, event_id);
         i < count && flow_word(flow_data, table + 8 * i) == event_id; ++i)
        trigger_input_with_unit(flow_word(flow_data, table + 8 * i + 4) & 0xFFFF, argument_id,
                                value);
}

FlowVariable FlowInstance::find_variable(u32 variable_id) const {
    u32 count = flow_word(flow_data, flow_header_variable_count);
    u32 table = flow_word(flow_data, flow_header_variable_table);
    u32 i = lower_bound(flow_data, table, count, 12, variable_id);
    if (i == count || flow_word(flow_data, table + 12 * i) != variable_id)
        return {nullptr, 0};
    return {instance_data + flow_word(flow_data, table + 12 * i + 4),
            flow_word(flow_data, table + 12 * i + 8)};
}

bool FlowInstance::parent_context(FlowInstance& parent) const {
    FlowInstanceHeader header;
    std::memcpy(&header, instance_data, sizeof header);
    if (!header.parent_flow_data)
        return false;
    parent = {header.parent_flow_data, header.parent_instance, owner_state, unit, owner_kind};
    if (owner_kind == flow_owner_unit) {
        Level* level = owner_state ? owner_state->level : nullptr;
        parent.owner_state = level && level_state_reader ? level_state_reader(level) : nullptr;
        parent.unit = nullptr;
        parent.owner_kind = flow_owner_level;
    }
    return true;
}

void FlowInstance::execute_node(const u8* node, u32 target) {
    if (run_depth == 0)
        runs_left = max_runs_per_entry;
    if (run_depth >= max_run_depth || runs_left == 0)
        return;
    --runs_left;
    ++run_depth;
    if (u32 dependencies = flow_word(node, 4)) {
        u32 count = flow_word(flow_data, dependencies);
        for (u32 i = 0; i < count; ++i)
            run_node(flow_word(flow_data, dependencies + 4 + 4 * i));
    }
    if (FlowRunFunction run = flow_node_table[flow_word(node, 0)].run)
        run(*this, node + 8, target);
    --run_depth;
}

void FlowInstance::run_list(const u8* list) {
    u32 count = flow_word(list, 0);
    for (u32 i = 0; i < count; ++i)
        run_node(flow_word(list, 4 + 4 * i));
}

// Stands in until the node kinds are built: only the relay node (type 49) handles inputs.
void FlowInstance::on_node_input(const u8* node, u32) {
    if (flow_word(node, 0) == flow_relay_node_type)
        run_list(node + 8);
}

// Stands in until the node kinds are built: no node keeps an event argument yet.
void FlowInstance::set_node_argument(const u8*, u32, void*) {}

void copy_bindings_in(const FlowInstance& outer, const FlowInstance& inner,
                      const FlowBinding* bindings, u32 count) {
    copy_bindings(outer, inner, bindings, count, true);
}

void copy_bindings_out(const FlowInstance& outer, const FlowInstance& inner,
                       const FlowBinding* bindings, u32 count) {
    copy_bindings(outer, inner, bindings, count, false);
}

void trigger_flow_input_if_unit_alive(FlowCallback* callback) {
    if (UnitReference::unit(callback->owner_unit))
        callback->context.trigger_input(callback->target);
}

} // namespace korvalin

// The node kinds the script library runs itself: logic, variables, random choices and the nodes
// that nest graphs (sub-flow node, sub-flow output). Each run operation reads its node's data
// as the graph's checker has vouched for it (FlowResource::check).
#include "foundation/math/random.h"
#include "foundation/text/id_hash.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_lua_nodes.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_stack.h"

#include <cstring>

namespace korvalin {

namespace {

// Marks an unconnected variable where an instance-data offset is expected; run_random_output also
// reads it from its state as "no pick yet".
constexpr u32 not_connected = 0xFFFFFFFFu;

// A target packs the pin in its high 16 bits and the node index in the low 16: 0x00020007 is pin 2
// of node 7.
u32 pin_of(u32 target) {
    return target >> 16;
}

// Two steps: the node's data word holds an offset, and the value lies at that offset in the
// instance data. Unlike read_float, this has no check for not_connected, so the offset must be
// real.
u32 state_word(FlowInstance& context, const u8* data, u32 at) {
    return flow_word(context.instance_data, flow_word(data, at));
}

void set_state_word(FlowInstance& context, const u8* data, u32 at, u32 value) {
    std::memcpy(context.instance_data + flow_word(data, at), &value, 4);
}

float read_float(const FlowInstance& context, const u8* data, u32 at, float otherwise) {
    u32 offset = flow_word(data, at);
    if (offset == not_connected)
        return otherwise;
    float value;
    std::memcpy(&value, context.instance_data + offset, 4);
    return value;
}

void write_float(FlowInstance& context, const u8* data, u32 at, float value) {
    u32 offset = flow_word(data, at);
    if (offset != not_connected)
        std::memcpy(context.instance_data + offset, &value, 4);
}

// Keeps which way the event node was last entered: 0 for pin 0, 1 for any other pin. It runs no
// list itself.
void run_event(FlowInstance& context, const u8* data, u32 target) {
    set_state_word(context, data, 0, pin_of(target) == 0 ? 0 : 1);
}

void run_nothing(FlowInstance&, const u8*, u32) {}

// The list runs while the counter is zero; afterwards the counter is 1 and later inputs return
// early. Nothing here sets it back.
void run_once(FlowInstance& context, const u8* data, u32) {
    u32 counter = state_word(context, data, 0);
    if (counter != 0)
        return;
    context.run_list(data + 4);
    set_state_word(context, data, 0, counter + 1);
}

// Pin 0 passes through when the state is non-zero, pin 1 opens the gate and pin 2 closes it.
// Opening does not replay inputs that came while it was closed.
void run_gate(FlowInstance& context, const u8* data, u32 target) {
    switch (pin_of(target)) {
    case 0:
        if (state_word(context, data, 0) != 0)
            context.run_list(data + 4);
        break;
    case 1:
        set_state_word(context, data, 0, 1);
        break;
    case 2:
        set_state_word(context, data, 0, 0);
        break;
    }
}

// From state 0 it runs list 0 and stores 1, then runs list 1 and stores 0. Any non-zero state
// counts as side 1, so what is written back is 0 or 1.
void run_flip_flop(FlowInstance& context, const u8* data, u32) {
    u32 side = state_word(context, data, 0) != 0 ? 1 : 0;
    context.run_list(flow_list_at(data + 4, side));
    set_state_word(context, data, 0, 1 - side);
}

// Picks among the lists that have entries, so k and the stored state count non-empty lists, not
// the eight list positions. With a single candidate the state is neither read nor written.
void run_random_output(FlowInstance& context, const u8* data, u32) {
    const u8* lists = data + 4;
    u32 n = 0;
    for (u32 i = 0; i < 8; ++i)
        n += flow_word(flow_list_at(lists, i), 0) != 0 ? 1 : 0;
    if (n == 0)
        return;
    u32 k = 0;
    if (n >= 2) {
        u32 last = state_word(context, data, 0);
        if (last == not_connected) {
            k = u32(flow_random_double() * n);
        } else {
            // Draws from one candidate fewer and steps over the last pick, so the same list does
            // not run twice in a row. With n = 3 and last = 1 the draw is 0 or 1: 0 stays 0, and 1
            // becomes 2.
            k = u32(flow_random_double() * (n - 1));
            if (k >= last)
                ++k;
        }
        set_state_word(context, data, 0, k);
    }
    for (u32 i = 0; i < 8; ++i) {
        const u8* list = flow_list_at(lists, i);
        if (flow_word(list, 0) == 0)
            continue;
        // Turns the pick back into a list position by counting down over the non-empty lists;
        // empty ones were skipped above without using up a count.
        if (k-- == 0) {
            context.run_list(list);
            return;
        }
    }
}

// With total 5 and input 2, pin 0 stores 7 and pin 1 stores 3; pin 2 loads the float constant in
// the node's first data word. The list runs after the store, so it sees the new total. An
// unconnected total reads as 0 and is not written, yet the list still runs.
void run_accumulator(FlowInstance& context, const u8* data, u32 target) {
    float input = read_float(context, data, 4, 0.0f);
    float total = read_float(context, data, 8, 0.0f);
    switch (pin_of(target)) {
    case 0:
        total += input;
        break;
    case 1:
        total -= input;
        break;
    case 2:
        std::memcpy(&total, data, 4);
        break;
    }
    write_float(context, data, 8, total);
    context.run_list(data + 12);
}

void run_compare_floats(FlowInstance& context, const u8* data, u32) {
    float a = read_float(context, data, 0, 0.0f);
    float b = read_float(context, data, 4, 0.0f);
    const u8* lists = data + 8;
    // The order the five lists have in the node's data; the values are used as list indices, so
    // they must not be rearranged.
    enum { less, less_or_equal, equal, greater_or_equal, greater };
    // A float comparison, so -0.0 equals +0.0 here, whereas compare_flow_values tells them apart.
    if (a == b) {
        context.run_list(flow_list_at(lists, less_or_equal));
        context.run_list(flow_list_at(lists, equal));
        context.run_list(flow_list_at(lists, greater_or_equal));
    } else if (a > b) {
        context.run_list(flow_list_at(lists, greater_or_equal));
        context.run_list(flow_list_at(lists, greater));
    } else { // less, or either is NaN
        context.run_list(flow_list_at(lists, less));
        context.run_list(flow_list_at(lists, less_or_equal));
    }
}

void run_copy(FlowInstance& context, const u8* data, u32) {
    u32 source = flow_word(data, 0);
    u32 target = flow_word(data, 4);
    if (source == not_connected || target == not_connected)
        return;
    // Source and target may be the same slot, which memmove permits and memcpy does not.
    std::memmove(context.instance_data + target, context.instance_data + source, 4);
}

// Data holds {type; offset} for each side, then two lists: list 0 for equal, list 1 for anything
// else, including differing types. If either side is unconnected, neither list runs.
void run_compare_values(FlowInstance& context, const u8* data, u32) {
    u32 a = flow_word(data, 4);
    u32 b = flow_word(data, 12);
    if (a == not_connected || b == not_connected)
        return;
    i32 order = compare_flow_values(context, flow_word(data, 0), a, flow_word(data, 8), b);
    context.run_list(flow_list_at(data + 16, order == 0 ? 0 : 1));
}

// With low 2, high 6 and a draw of 0.25 the result is 0.25 * 4 + 2 = 3. Unconnected bounds default
// to 0 and 1.
void run_random_float(FlowInstance& context, const u8* data, u32) {
    float low = read_float(context, data, 0, 0.0f);
    float high = read_float(context, data, 4, 1.0f);
    write_float(context, data, 8, flow_random_float() * (high - low) + low);
}

// Walks the eight lists by their lengths: one with 3 entries takes 4 + 4 * 3 = 16 bytes. An empty
// list still takes its 4-byte count, so the walk stays aligned with the data.
void run_sequence(FlowInstance& context, const u8* data, u32) {
    const u8* list = data;
    for (u32 i = 0; i < 8; ++i) {
        context.run_list(list);
        list += 4 + 4 * flow_word(list, 0);
    }
}

// The result takes 8 bytes of the instance data, not the usual 4. The string is measured no
// further than its slot's room, so a missing NUL cannot lead the hash into a neighbouring slot.
void run_name_to_id(FlowInstance& context, const u8* data, u32) {
    u32 string = flow_word(data, 0);
    u32 id = flow_word(data, 4);
    if (id == not_connected)
        return;
    const char* text = "";
    u32 length = 0;
    if (string != not_connected) {
        text = reinterpret_cast<const char*>(context.instance_data + string);
        length = u32(strnlen(text, flow_string_room(context, string)));
    }
    u64 value = IdHash64::from_data(i32(length), text).id;
    std::memcpy(context.instance_data + id, &value, 8);
}

// Leaves an embedded graph: its own output list (offset 0 means none) runs first in this context,
// then the parent gets the input. Output pin 2 on parent node 5 is sent as target 0x00020005.
void run_subflow_output(FlowInstance& context, const u8* data, u32) {
    FlowInstance parent;
    if (!context.parent_context(parent))
        return;
    if (u32 list = flow_word(context.flow_data, flow_header_subflow_output_list))
        context.run_list(context.flow_data + list);
    FlowInstanceHeader header;
    std::memcpy(&header, context.instance_data, sizeof header);
    parent.trigger_input(flow_word(data, 0) << 16 | (header.parent_node & 0xFFFF));
}

} // namespace

// A double holds a 32-bit draw exactly, so the largest one still gives less than 1.
// run_random_output depends on that: a result of 1 would yield an index one past its last
// candidate.
double flow_random_double() {
    return double(global_random()) * (1.0 / 4294967296.0);
}

// Float rounding takes the largest 32-bit draws up to 2^32, so this can return exactly 1.0; do not
// use it to compute an index.
float flow_random_float() {
    return float(global_random()) * (1.0f / 4294967296.0f);
}

// Each row's number equals its position; keep the two in step when adding a kind. Rows with a
// number alone name no run operation here.
FlowNodeEntry flow_node_table[flow_node_types] = {
    {0, run_event},
    {1, run_nothing},
    {2},
    {3},
    {4},
    {5},
    {6},
    {7},
    {8},
    {9},
    {10},
    {11},
    {12},
    {13},
    {14},
    {15},
    {16, run_lua_call_node},
    {17, run_script_node},
    {18, run_lua_code_node},
    {19, run_once},
    {20, run_gate},
    {21},
    {22},
    {23},
    {24, run_subflow_output},
    {25, run_flip_flop},
    {26, run_random_output},
    {27},
    {28},
    {29},
    {30},
    {31, run_accumulator},
    {32, run_compare_floats},
    {33},
    {34},
    {35, run_copy},
    {36},
    {37, run_compare_values},
    {38},
    {39},
    {40, run_subflow_node},
    {41},
    {42},
    {43, run_random_float},
    {44},
    {45, run_sequence},
    {46},
    {47},
    {48, run_name_to_id},
    {49},
};

} // namespace korvalin

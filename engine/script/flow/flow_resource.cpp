#include "script/flow/flow_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_lua_nodes.h"
#include "script/lua_stack.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalin {

namespace {

// Sub-flow node data: resource name, resolved address, block offset.
constexpr u32 subflow_name = 0;
constexpr u32 subflow_address = 8;
constexpr u32 subflow_block = 16;
constexpr u32 subflow_node_bytes = 8 + 24;

// Whether count entries of entry bytes from offset lie inside size bytes.
bool fits(u64 offset, u64 count, u64 entry, u64 size) {
    return offset <= size && count * entry <= size - offset;
}

// As fits, for the graph's own bytes: nothing the graph reads may lie inside its header, whose
// slot-table words the load rewrites after the check (place_slot_table), so that what was checked
// is what is read. An empty table reads nothing and may be anywhere.
bool graph_fits(u64 offset, u64 count, u64 entry, u64 size) {
    return (count == 0 || offset >= FlowResource::header_size) && fits(offset, count, entry, size);
}

// A list {count; count x u32} inside the data whose entries name nodes (in their low 16 bits).
bool node_list_fits(const u8* data, u32 size, u32 offset, u32 nodes, u32 mask) {
    if (!graph_fits(offset, 1, 4, size))
        return false;
    u32 count = flow_word(data, offset);
    if (!graph_fits(offset + 4, count, 4, size))
        return false;
    for (u32 i = 0; i < count; ++i) {
        if ((flow_word(data, offset + 4 + 4 * i) & mask) >= nodes)
            return false;
    }
    return true;
}

// Whether the table's ids (its first word per entry) never go down.
bool sorted(const u8* data, u32 offset, u32 count, u32 entry) {
    for (u32 i = 1; i < count; ++i) {
        if (flow_word(data, offset + entry * i) < flow_word(data, offset + entry * (i - 1)))
            return false;
    }
    return true;
}

// Reads a node's data word by word, noting the first field that does not hold: a word past the
// data, a variable or state slot outside the own instance data, a list outside the data or naming
// no node, a table outside the data. On the way it notes each slot offset the node places in the
// instance data.
struct NodeLayout {
    const u8* data;
    u32 size;
    u32 own;
    u32 nodes;
    u32 at;
    bool ok = true;
    // Every slot offset the node uses is counted in noted and, with slots, written there.
    u32* slots = nullptr;
    u32 noted = 0;

    void note(u32 offset) {
        if (slots)
            slots[noted] = offset;
        ++noted;
    }

    u32 word() {
        if (!ok || !graph_fits(at, 1, 4, size)) {
            ok = false;
            return 0;
        }
        u32 value = flow_word(data, at);
        at += 4;
        return value;
    }
    bool slot_fits(u32 offset, u32 bytes) {
        note(offset);
        return offset >= sizeof(FlowInstanceHeader) && fits(offset, 1, bytes, own);
    }
    void state(u32 bytes) {
        u32 offset = word();
        ok = ok && slot_fits(offset, bytes);
    }
    // A variable of bytes (at least one byte for a string), or not connected.
    void variable(u32 bytes) {
        u32 offset = word();
        ok = ok && (offset == 0xFFFFFFFFu || slot_fits(offset, bytes ? bytes : 1));
    }
    void words(u32 count) {
        for (u32 i = 0; i < count; ++i)
            word();
    }
    // A count, then the offset of that many words in the own instance data.
    void state_table() {
        u32 count = word();
        u32 offset = word();
        ok = ok && (count == 0 || (count <= own / 4 && slot_fits(offset, 4 * count)));
    }
    void lists(u32 count) {
        for (u32 i = 0; ok && i < count; ++i) {
            ok = node_list_fits(data, size, at, nodes, 0xFFFF);
            if (ok)
                at += 4 + 4 * flow_word(data, at);
        }
    }
    // count entries of entry bytes at a word-aligned offset inside the data.
    void table(u32 count, u32 offset, u32 entry) {
        ok = ok && offset % 4 == 0 && graph_fits(offset, count, entry, size);
    }
    // The offset of a NUL-terminated text inside the data; 0 too when none is allowed.
    void text(bool optional = false) {
        u32 offset = word();
        if (!ok || (optional && offset == 0))
            return;
        ok = offset >= FlowResource::header_size && offset < size &&
             std::memchr(data + offset, 0, size - offset) != nullptr;
    }
    // A value type and a variable of that type, or not connected.
    void typed_variable() {
        u32 type = word();
        u32 offset = word();
        ok = ok && typed_slot_fits(type, offset);
    }
    // Just past the NUL of the text that starts at start; fails when it runs off the data.
    u32 text_end(u32 start) {
        const void* nul = start < size ? std::memchr(data + start, 0, size - start) : nullptr;
        ok = ok && nul;
        return nul ? u32(static_cast<const u8*>(nul) - data) + 1 : 0;
    }
    // A variable of a type at offset (one byte at least), or not connected.
    bool typed_slot_fits(u32 type, u32 offset) {
        u32 bytes = flow_value_size(type);
        return type <= script_value_raw_pointer &&
               (offset == 0xFFFFFFFFu || slot_fits(offset, bytes ? bytes : 1));
    }
    // A script node: its argument block and function slots ({reference; version} per input),
    // its inputs (a kind byte, then one text, or two for a table function), its arguments ({type;
    // variable; name padded to 4 bytes}), outputs ({type; variable; key id}) and events with
    // their lists.
    void script_node() {
        state(1);
        u32 slots = word();
        u32 inputs = word();
        u32 input = word();
        if (inputs != 0)
            note(slots);
        ok = ok &&
             (inputs == 0 || (slots >= sizeof(FlowInstanceHeader) && fits(slots, inputs, 8, own)));
        for (u32 i = 0; ok && i < inputs; ++i) {
            u8 kind = input < size ? data[input] : 3;
            ok = kind <= 2;
            input = text_end(input + 1);
            if (kind == 1)
                input = text_end(input);
        }
        u32 arguments = word();
        u32 entry = word();
        for (u32 i = 0; ok && i < arguments; ++i) {
            ok = entry % 4 == 0 && graph_fits(entry, 2, 4, size) &&
                 typed_slot_fits(flow_word(data, entry), flow_word(data, entry + 4));
            if (ok)
                entry = (text_end(entry + 8) + 3) & ~3u;
        }
        u32 outputs = word();
        u32 output = word();
        table(outputs, output, 12);
        for (u32 i = 0; ok && i < outputs; ++i)
            ok = typed_slot_fits(flow_word(data, output + 12 * i),
                                 flow_word(data, output + 12 * i + 4));
        u32 events = word();
        ok = ok && events <= flow_script_node_max_events;
        table(events, word(), 4);
        lists(events);
    }
    // The binding block of the unit and sub-flow nodes and its lists.
    void bindings() {
        u32 sends = word();
        table(sends, word(), 4);
        u32 listens = word();
        table(listens, word(), 4);
        for (u32 k = 0; k < 2; ++k) {
            u32 count = word();
            u32 offset = word();
            table(count, offset, 12);
            for (u32 i = 0; ok && i < count; ++i) {
                u32 outer = flow_word(data, offset + 12 * i + 4);
                if (outer != 0xFFFFFFFFu)
                    note(outer);
            }
        }
        lists(listens);
    }
};

// The node kinds whose data the runtime reads, checked against their layouts; with noted, also
// counts the slot offsets the node uses on from *noted, writing them to slots when given.
bool node_layout_fits(const u8* data, u32 size, u32 own, u32 nodes, u32 node,
                      u32* slots = nullptr, u32* noted = nullptr) {
    NodeLayout layout{data, size, own, nodes, node + 8};
    layout.slots = slots;
    if (noted)
        layout.noted = *noted;
    switch (flow_word(data, node)) {
    case 0:
        layout.state(4);
        break;
    case 5:
        layout.text();
        layout.variable(4);
        layout.lists(1);
        break;
    case 6:
        layout.word();
        layout.lists(1);
        break;
    case 7:
        layout.state(4);
        layout.lists(1);
        break;
    // The physics event nodes: the argument slot set_node_argument fills.
    case 12:
        layout.state(16);
        break;
    case 36:
        layout.state(16);
        layout.lists(1);
        break;
    case 13:
        layout.state(60);
        break;
    case 14:
        layout.state(56);
        layout.lists(1);
        break;
    case 15:
        layout.state(16);
        layout.lists(1);
        break;
    case 16:
        layout.text(true);
        layout.text();
        for (u32 k = 0; k < 5; ++k)
            layout.typed_variable();
        layout.lists(1);
        break;
    case 17:
        layout.script_node();
        break;
    case 18:
        layout.text();
        layout.state(4);
        for (u32 k = 0; k < 5; ++k)
            layout.typed_variable();
        layout.lists(1);
        break;
    case 38:
        layout.word();
        break;
    // The kinds that act on the world. Ids are 8-byte variables, vectors 12 bytes, rotations 16,
    // a unit, a number, a flag or a playing id 4; names and poses in the data are 8 and 64 bytes.
    case 2:
        layout.words(2 + 16);
        layout.state(4);
        layout.lists(2);
        break;
    case 29:
        layout.words(2);
        layout.variable(12);
        layout.variable(16);
        layout.state(4);
        layout.lists(2);
        break;
    case 4:
        layout.words(16);
        layout.variable(4);
        layout.lists(1);
        break;
    case 21:
        layout.variable(4);
        layout.lists(1);
        break;
    case 23:
        layout.variable(4);
        layout.word();
        break;
    case 27:
        layout.variable(4);
        layout.variable(8);
        layout.variable(12);
        layout.variable(16);
        break;
    case 28:
        layout.variable(4);
        layout.variable(8);
        layout.variable(4);
        layout.lists(1);
        break;
    case 42:
        layout.variable(4);
        layout.word();
        layout.variable(4);
        layout.word();
        layout.lists(2);
        break;
    case 9:
        layout.word();
        layout.variable(4);
        layout.lists(1);
        break;
    case 8:
    case 30:
        for (u32 k = 0; k < 3; ++k)
            layout.variable(4);
        layout.word();
        layout.variable(4);
        layout.variable(8);
        if (flow_word(data, node) == 30)
            layout.state(4);
        layout.lists(2);
        break;
    case 11:
        layout.words(2);
        layout.variable(8);
        layout.words(2);
        layout.variable(12);
        layout.variable(16);
        layout.variable(4);
        layout.state(4);
        break;
    case 22:
        layout.words(5);
        layout.variable(4);
        layout.words(2);
        layout.variable(12);
        layout.state(4);
        break;
    case 34:
        layout.variable(8);
        layout.variable(4);
        layout.variable(8);
        layout.variable(12);
        layout.state(4);
        layout.lists(3);
        break;
    case 39:
    case 41:
        layout.variable(4);
        layout.word();
        layout.variable(flow_word(data, node) == 39 ? 4 : 8);
        break;
    case 33:
    case 46:
        layout.word();
        break;
    case 44:
        layout.variable(4);
        layout.variable(8);
        layout.variable(12);
        layout.variable(4);
        layout.variable(12);
        layout.lists(1);
        break;
    case 47: {
        layout.word();
        layout.variable(4);
        layout.variable(4);
        layout.variable(1);
        layout.variable(4);
        layout.variable(4);
        layout.state(4);
        u32 events = layout.at;
        layout.state_table();
        layout.lists(2 + (layout.ok ? flow_word(data, events) : 0));
        break;
    }
    case 10:
        layout.variable(4);
        layout.bindings();
        break;
    case 19:
    case 20:
        layout.state(4);
        layout.lists(1);
        break;
    case 24:
        layout.word();
        break;
    case 25:
        layout.state(4);
        layout.lists(2);
        break;
    case 26:
        layout.state(4);
        layout.lists(8);
        break;
    case 31:
        layout.word();
        layout.variable(4);
        layout.variable(4);
        layout.lists(1);
        break;
    case 32:
        layout.variable(4);
        layout.variable(4);
        layout.lists(5);
        break;
    case 35:
        layout.variable(4);
        layout.variable(4);
        break;
    case 37:
        layout.typed_variable();
        layout.typed_variable();
        layout.lists(2);
        break;
    case 43:
        layout.variable(4);
        layout.variable(4);
        layout.variable(4);
        break;
    case 45:
        layout.lists(8);
        break;
    case 48:
        layout.variable(1);
        layout.variable(8);
        break;
    case 40:
        layout.at += 20;
        layout.state(4);
        layout.bindings();
        break;
    case 49:
        layout.lists(1);
        break;
    }
    if (noted)
        *noted = layout.noted;
    return layout.ok;
}

// Where the lists that an input picks by its pin start, for the kinds that pick one; 0 for the
// others.
u32 input_lists_at(u32 type) {
    switch (type) {
    case 0:
    case 12:
    case 13:
    case 36:
        return 4;
    case 30:
        return 28;
    case 34:
        return 20;
    case 47:
        return 36;
    default:
        return 0;
    }
}

// Whether an input on pin finds its list: pin + 1 lists from the node's list start.
bool input_pin_fits(const u8* data, u32 size, u32 nodes, u32 node, u32 pin) {
    u32 at = input_lists_at(flow_word(data, node));
    if (at == 0)
        return true;
    NodeLayout layout{data, size, 0, nodes, node + 8 + at};
    layout.lists(pin + 1);
    return layout.ok;
}

// Inputs reach these kinds from outside the event table too (callbacks, physics events, a
// driver's own pins), so each must hold the lists its own inputs run: one for an event or a
// physics node, two for animation control (forward, backward), three for a sound event
// (finished is pin 2), two plus one per story event for a level story.
bool input_lists_fit(const u8* data, u32 size, u32 nodes, u32 node) {
    u32 type = flow_word(data, node);
    if (input_lists_at(type) == 0)
        return true;
    u32 needed = 1;
    if (type == 30)
        needed = 2;
    else if (type == 34)
        needed = 3;
    else if (type == 47) {
        if (!graph_fits(node + 8 + 28, 1, 4, size) || flow_word(data, node + 8 + 28) > size)
            return false;
        needed = 2 + flow_word(data, node + 8 + 28);
    }
    return input_pin_fits(data, size, nodes, node, needed - 1);
}

u8* node_data(const u8* data, u32 node) {
    u32 offset = flow_word(data, flow_word(data, flow_header_node_table) + 4 * node);
    return const_cast<u8*>(data) + offset + 8;
}

FlowResource* subflow_at(const u8* node) {
    FlowResource* graph;
    std::memcpy(&graph, node + subflow_address, sizeof graph);
    return graph;
}

u32 subflow_node(const u8* data, u32 k) {
    return flow_word(data, flow_word(data, flow_header_subflow_list) + 4 * k);
}

} // namespace

u32 flow_value_size(u32 type) {
    switch (type) {
    case script_value_unit:
    case script_value_number:
    case script_value_boolean:
    case script_value_integer:
    case script_value_string:
        return 4;
    case script_value_object:
    case script_value_object_alt:
    case script_value_id:
    case script_value_raw_pointer:
        return 8;
    case script_value_vector3:
        return 12;
    case script_value_quaternion:
        return 16;
    default:
        return 0;
    }
}

const char* FlowResource::check(bool with_defaults) const {
    if (!data || size < header_size)
        return "is shorter than its header";
    u32 nodes = flow_word(data, flow_header_node_count);
    u32 table = flow_word(data, flow_header_node_table);
    if (nodes > 0x10000 || !graph_fits(table, nodes, 4, size))
        return "has a node table outside its data";
    for (u32 i = 0; i < nodes; ++i) {
        u32 node = flow_word(data, table + 4 * i);
        if (!graph_fits(node, 1, 8, size))
            return "has a node outside its data";
        if (flow_word(data, node) >= flow_node_types)
            return "has a node of an unknown type";
        u32 dependencies = flow_word(data, node + 4);
        if (dependencies != 0 && !node_list_fits(data, size, dependencies, nodes, 0xFFFFFFFFu))
            return "has a dependency list outside its data or naming no node";
    }

    u32 events = flow_word(data, flow_header_event_count);
    u32 event_table = flow_word(data, flow_header_event_table);
    if (!graph_fits(event_table, events, 8, size))
        return "has an event table outside its data";
    if (!sorted(data, event_table, events, 8))
        return "has an event table out of order";
    for (u32 i = 0; i < events; ++i) {
        u32 target = flow_word(data, event_table + 8 * i + 4);
        if ((target & 0xFFFF) >= nodes)
            return "has an event naming no node";
        if (!input_pin_fits(data, size, nodes, flow_word(data, table + 4 * (target & 0xFFFF)),
                            target >> 16))
            return "has an event naming a pin its node has no list for";
    }

    u32 own = own_instance_size();
    if (own < sizeof(FlowInstanceHeader))
        return "has instance data smaller than its header";
    u32 variables = flow_word(data, flow_header_variable_count);
    u32 variable_table = flow_word(data, flow_header_variable_table);
    if (!graph_fits(variable_table, variables, 12, size))
        return "has a variable table outside its data";
    if (!sorted(data, variable_table, variables, 12))
        return "has a variable table out of order";
    for (u32 i = 0; i < variables; ++i) {
        u32 offset = flow_word(data, variable_table + 12 * i + 4);
        u32 type = flow_word(data, variable_table + 12 * i + 8);
        if (type > script_value_raw_pointer)
            return "has a variable of an unknown type";
        if (offset < sizeof(FlowInstanceHeader) || !fits(offset, 1, flow_value_size(type), own))
            return "has a variable outside its instance data";
    }

    // Node data last: its variables and state slots are checked against the instance size.
    for (u32 i = 0; i < nodes; ++i) {
        u32 node = flow_word(data, table + 4 * i);
        if (!node_layout_fits(data, size, own, nodes, node))
            return "has a node whose data, variables or lists lie outside the graph";
        if (!input_lists_fit(data, size, nodes, node))
            return "has a node without the lists its inputs run";
    }

    u32 output = flow_word(data, flow_header_subflow_output_list);
    if (output != 0 && !node_list_fits(data, size, output, nodes, 0xFFFF))
        return "has a sub-flow output list outside its data or naming no node";

    u32 subflows = flow_word(data, flow_header_subflow_count);
    u32 list = flow_word(data, flow_header_subflow_list);
    if (!graph_fits(list, subflows, 4, size))
        return "has a sub-flow list outside its data";
    for (u32 k = 0; k < subflows; ++k) {
        u32 node = subflow_node(data, k);
        if (node >= nodes)
            return "has a sub-flow entry naming no node";
        u32 offset = flow_word(data, table + 4 * node);
        if (flow_word(data, offset) != flow_subflow_node_type ||
            !graph_fits(offset, 1, subflow_node_bytes, size))
            return "has a sub-flow entry naming no sub-flow node";
    }

    if (with_defaults && !graph_fits(flow_word(data, flow_header_defaults), 1, own, size))
        return "has default instance data outside its data";
    return nullptr;
}

namespace {

// Counts the slot offsets of a checked graph, variables first, writing them to slots when given;
// an offset several fields use is counted each time.
u32 note_slots(const u8* data, u32* slots) {
    u32 noted = 0;
    u32 variables = flow_word(data, flow_header_variable_count);
    u32 table = flow_word(data, flow_header_variable_table);
    for (u32 i = 0; i < variables; ++i, ++noted) {
        if (slots)
            slots[noted] = flow_word(data, table + 12 * i + 4);
    }
    // The graph was checked with its size: every field the walk reads lay inside it then.
    u32 own = flow_word(data, flow_header_own_instance_size);
    u32 nodes = flow_word(data, flow_header_node_count);
    u32 node_table = flow_word(data, flow_header_node_table);
    for (u32 i = 0; i < nodes; ++i)
        node_layout_fits(data, 0xFFFFFFFFu, own, nodes, flow_word(data, node_table + 4 * i), slots,
                         &noted);
    return noted;
}

} // namespace

u32 FlowResource::slot_table_bytes() const {
    return 4 * note_slots(data, nullptr);
}

void FlowResource::place_slot_table(u8* table) {
    auto* slots = reinterpret_cast<u32*>(table);
    u32 noted = note_slots(data, slots);
    std::sort(slots, slots + noted);
    u32 length = u32(std::unique(slots, slots + noted) - slots);
    u32 offset = u32(table - data);
    std::memcpy(data + flow_header_slot_table, &offset, 4);
    std::memcpy(data + flow_header_slot_count, &length, 4);
}

u32 flow_next_slot(const u8* data, u32 offset) {
    const u32* first = reinterpret_cast<const u32*>(data + flow_word(data, flow_header_slot_table));
    const u32* last = first + flow_word(data, flow_header_slot_count);
    const u32* next = std::upper_bound(first, last, offset);
    return next == last ? flow_word(data, flow_header_own_instance_size) : *next;
}

u32 FlowResource::instance_data_size(ResourceManager& resources) {
    const FlowResource* path[max_subflow_depth + 1];
    path[0] = this;
    u64 total = subflows_size(resources, path, 0);
    return total >= refused ? refused : u32(total);
}

// Sums the blocks below this graph, which sits at path[depth]. Past 2^31 bytes a graph is
// refused as well: no owner could hold its instance data.
u64 FlowResource::subflows_size(ResourceManager& resources, const FlowResource** path, u32 depth) {
    u64 total = 0;
    for (u32 k = 0; k < subflow_count(); ++k) {
        u8* node = node_data(data, subflow_node(data, k));
        u64 name;
        std::memcpy(&name, node + subflow_name, sizeof name);
        auto* graph = resources.find<FlowResource>(name);
        if (!resource_present(graph)) {
            log_info("flow", "The sub-flow %s is refused: the \"flow\" resource is missing",
                     IdHash64::to_string(IdHash64(name)));
            return refused;
        }
        for (u32 up = 0; up <= depth; ++up) {
            if (path[up] == graph) {
                log_info("flow", "The sub-flow %s is refused: it embeds itself",
                         IdHash64::to_string(IdHash64(name)));
                return refused;
            }
        }
        if (depth + 1 >= max_subflow_depth) {
            log_info("flow", "The sub-flow %s is refused: sub-flows nest deeper than %u",
                     IdHash64::to_string(IdHash64(name)), max_subflow_depth);
            return refused;
        }
        std::memcpy(node + subflow_address, &graph, sizeof graph);
        path[depth + 1] = graph;
        u64 below = graph->subflows_size(resources, path, depth + 1);
        if (below >= refused)
            return refused;
        total += graph->own_instance_size() + below;
        if (total > 0x7FFFFFFFu) {
            log_info("flow", "The sub-flow %s is refused: its instance data is too large",
                     IdHash64::to_string(IdHash64(name)));
            return refused;
        }
    }
    return total;
}

u8* FlowResource::init_subflows(u8* cursor, u8* instance) {
    for (u32 k = 0; k < subflow_count(); ++k) {
        u32 node_index = subflow_node(data, k);
        u8* node = node_data(data, node_index);
        FlowResource* graph = subflow_at(node);
        u8* block = cursor;
        u32 own = graph->own_instance_size();
        std::memcpy(block, graph->data + flow_word(graph->data, flow_header_defaults), own);
        u32 offset = u32(block - instance);
        std::memcpy(node + subflow_block, &offset, sizeof offset);
        cursor = graph->init_subflows(block + own, block);
        FlowInstanceHeader header{data, instance, node_index, 0};
        std::memcpy(block, &header, sizeof header);
    }
    return cursor;
}

void FlowResource::bind_subflow_owner(u8* instance) {
    for (u32 k = 0; k < subflow_count(); ++k) {
        u8* node = node_data(data, subflow_node(data, k));
        u8* block = instance + flow_word(node, subflow_block);
        std::memcpy(block + offsetof(FlowInstanceHeader, parent_instance), &instance,
                    sizeof instance);
        subflow_at(node)->bind_subflow_owner(block);
    }
}

const char* FlowResource::check_loaded(bool with_defaults) {
    if (const char* problem = check(with_defaults))
        return problem;
    u32 nodes = flow_word(data, flow_header_node_count);
    for (u32 i = 0; i < nodes; ++i) {
        u8* node = node_data(data, i);
        if (flow_word(node - 8, 0) == flow_subflow_node_type)
            std::memset(node + subflow_address, 0, subflow_block + 4 - subflow_address);
    }
    if (const char* problem = check(with_defaults))
        return problem;
    // The owners write real addresses and offsets there later: anything else that reads those
    // bytes would change under it, so the graph must pass with them all ones as well.
    for (u32 i = 0; i < nodes; ++i) {
        u8* node = node_data(data, i);
        if (flow_word(node - 8, 0) == flow_subflow_node_type)
            std::memset(node + subflow_address, 0xFF, subflow_block + 4 - subflow_address);
    }
    const char* changing = check(with_defaults);
    for (u32 i = 0; i < nodes; ++i) {
        u8* node = node_data(data, i);
        if (flow_word(node - 8, 0) == flow_subflow_node_type)
            std::memset(node + subflow_address, 0, subflow_block + 4 - subflow_address);
    }
    if (changing)
        return "has sub-flow nodes overlapping other parts of it";
    for (u32 i = 0; i < nodes; ++i) {
        const u8* node = node_data(data, i);
        if (flow_word(node - 8, 0) == flow_subflow_node_type &&
            (subflow_at(node) || flow_word(node, subflow_block) != 0))
            return "has sub-flow nodes overlapping other parts of it";
    }
    return nullptr;
}

void* load_flow_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                         RenderResourceContext*, const EntryProperties*) {
    u64 bytes = archive.bytes_left();
    const char* text = IdHash64::to_string(IdHash64(name ? *name : 0));
    if (bytes > 0x7FFFFFFFu) {
        log_info("flow", "The \"flow\" resource %s is refused: it is too large", text);
        return nullptr;
    }
    void* memory = allocator.allocate(sizeof(FlowResource) + bytes, 16).pointer;
    if (!memory)
        return nullptr;
    auto* graph =
        new (memory) FlowResource{static_cast<u8*>(memory) + sizeof(FlowResource), u32(bytes)};
    const char* problem =
        archive.read(graph->data, bytes) ? graph->check_loaded(true) : "ends before its bytes do";
    if (problem) {
        log_info("flow", "The \"flow\" resource %s is refused: it %s", text, problem);
        allocator.deallocate(memory);
        return nullptr;
    }
    // The slot table's size is known once the graph has passed its check: the graph moves into a
    // block with room for it.
    u64 table_at = sizeof(FlowResource) + ((bytes + 3) & ~u64(3));
    void* placed = allocator.allocate(table_at + graph->slot_table_bytes(), 16).pointer;
    if (placed) {
        std::memcpy(placed, memory, sizeof(FlowResource) + bytes);
        graph = static_cast<FlowResource*>(placed);
        graph->data = static_cast<u8*>(placed) + sizeof(FlowResource);
        graph->place_slot_table(static_cast<u8*>(placed) + table_at);
    }
    allocator.deallocate(memory);
    return placed;
}

void unload_flow_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    allocator.deallocate(data);
}

} // namespace korvalin

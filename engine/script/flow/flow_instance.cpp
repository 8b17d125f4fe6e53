/*
 * Runs flow graphs: read-only words in flow_data, addressed by byte offset, with the changing
 * values in instance_data. An event id is looked up to find its targets; a target holds a node
 * index in its low 16 bits and a pin in its high 16. on_node_input picks the list a pin leads to,
 * and execute_node runs each node in it after its dependencies. Graphs embedded in others exchange
 * values through bindings, copied in before the inner graph reads them and out before the outer
 * one does.
 */
#include "script/flow/flow_instance.h"

#include "foundation/log.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_reference_table.h"
#include "script/lua_stack.h"
#include "script/unit_reference.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Graphs whose lists or dependencies run in a circle would otherwise recurse until the stack
// runs out, and shared dependencies can multiply the runs of one event beyond any frame: past
// this depth, or past this many runs from one outermost run, a run does nothing.
constexpr u32 max_run_depth = 512;
// 131072 runs, counted over the whole tree of runs below one outermost execute_node.
constexpr u32 max_runs_per_entry = 1u << 17;

// Shared by all instances, so a sub-flow entered during a run draws on the same limits. They are
// plain variables: runs must not overlap on two threads.
u32 run_depth = 0;
u32 runs_left = 0;

// The first entry of a table of entry-byte entries sorted by their first word whose id is not
// below id.
u32 lower_bound(const u8* data, u32 table, u32 count, u32 entry, u32 id) {
    // Returns the first of equal ids, which the event loops rely on to visit them all: for 3, 5,
    // 5, 9 and id 5 it gives 1. An id above all others gives count, so callers check that before
    // reading the entry.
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

} // namespace

u32 flow_string_room(const FlowInstance& context, u32 offset) {
    // The slot runs up to the next one: offset 40 with the next slot at 56 leaves 16 bytes. No
    // later slot leaves no room.
    u32 end = flow_next_slot(context.flow_data, offset);
    return offset < end ? end - offset : 0;
}

namespace {

void copy_value(u8* to, u32 to_room, const u8* from, u32 from_room, u32 size, bool string) {
    // The binding's size is limited by the room on both sides, so neither slot is overrun.
    u32 room = min3(size, to_room, from_room);
    if (room == 0)
        return;
    if (!string) {
        std::memmove(to, from, room);
        return;
    }
    // One byte is kept for the terminator, and the source is not read past the room: with a room
    // of 8, a longer string keeps its first 7 characters.
    u32 length = u32(strnlen(reinterpret_cast<const char*>(from), room - 1));
    std::memmove(to, from, length);
    to[length] = 0;
}

void copy_bindings(const FlowInstance& outer, const FlowInstance& inner,
                   const FlowBinding* bindings, u32 count, bool in) {
    for (u32 i = 0; i < count; ++i) {
        const FlowBinding& binding = bindings[i];
        // This word marks a binding that is connected to nothing in the outer graph.
        if (binding.offset == 0xFFFFFFFFu)
            continue;
        FlowVariable variable = inner.find_variable(binding.variable);
        if (!variable.value)
            continue;
        u8* outside = outer.instance_data + binding.offset;
        u32 outside_room = flow_string_room(outer, binding.offset);
        u8* inside = static_cast<u8*>(variable.value);
        // find_variable gives an address, so the offset that flow_string_room needs is taken back
        // from it.
        u32 inside_room = flow_string_room(inner, u32(inside - inner.instance_data));
        bool string = variable.type == script_value_string;
        if (in)
            copy_value(inside, inside_room, outside, outside_room, binding.size, string);
        else
            copy_value(outside, outside_room, inside, inside_room, binding.size, string);
    }
}

} // namespace

const FlowWorldAccess* flow_world(const FlowInstance& context) {
    return context.owner_state ? context.owner_state->world : nullptr;
}

LuaEnvironment* flow_environment(const FlowInstance& context) {
    const FlowWorldAccess* world = flow_world(context);
    return world ? world->environment() : nullptr;
}

u32 FlowBindingBlock::matching_listener(const u8* flow_data, u32 pin) const {
    // The count doubles as "no match", which callers must test before using the index. If several
    // listeners have the pin, the last one wins.
    u32 match = listen_count();
    for (u32 i = 0; i < listen_count(); ++i) {
        if ((listen_pin(flow_data, i) & 0xFFFF) == pin)
            match = i;
    }
    return match;
}

// Goes through a table of node offsets: index 3 reads the word 12 bytes into the table and adds it
// to flow_data. An index past the count gives null, which the callers treat as nothing to do.
const u8* FlowInstance::node_at(u32 index) const {
    if (index >= flow_word(flow_data, flow_header_node_count))
        return nullptr;
    return flow_data +
           flow_word(flow_data, flow_word(flow_data, flow_header_node_table) + 4 * index);
}

// Executes the node itself, whereas trigger_input passes a signal on through the lists that hang
// on the node.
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

// Entries are 8 bytes, an id and a target, sorted by id. Several may share an id, and each is
// triggered in table order; an unknown id does nothing.
void FlowInstance::trigger_event(u32 event_id) {
    u32 count = flow_word(flow_data, flow_header_event_count);
    u32 table = flow_word(flow_data, flow_header_event_table);
    for (u32 i = lower_bound(flow_data, table, count, 8, event_id);
         i < count && flow_word(flow_data, table + 8 * i) == event_id; ++i)
        trigger_input(flow_word(flow_data, table + 8 * i + 4));
}

// Stores the argument in the event's nodes without running them, so it must come before the
// trigger_event whose nodes are to read it. The pin of the target is not used.
void FlowInstance::trigger_event_with_unit(u32 event_id, u32 argument_id, void* value) {
    u32 count = flow_word(flow_data, flow_header_event_count);
    u32 table = flow_word(flow_data, flow_header_event_table);
    for (u32 i = lower_bound(flow_data, table, count, 8, event_id);
         i < count && flow_word(flow_data, table + 8 * i) == event_id; ++i)
        trigger_input_with_unit(flow_word(flow_data, table + 8 * i + 4) & 0xFFFF, argument_id,
                                value);
}

// Entries are 12 bytes: the id, the offset in the instance data and the type. An unknown id gives
// a null value, which callers must check.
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
    // Copied out, as the instance data is plain bytes and is read without assuming alignment.
    std::memcpy(&header, instance_data, sizeof header);
    if (!header.parent_flow_data)
        return false;
    parent = {header.parent_flow_data, header.parent_instance, owner_state, unit, owner_kind};
    // A unit's graph hangs in a level's graph, so the parent runs with the level's state and no
    // unit. Any other graph shares owner and unit with its parent. Without a world or a level the
    // parent has no owner state.
    if (owner_kind == flow_owner_unit) {
        const FlowWorldAccess* world = flow_world(*this);
        u64 level = owner_state ? owner_state->level : 0;
        parent.owner_state = world && level ? world->level_state(level) : nullptr;
        parent.unit = 0;
        parent.owner_kind = flow_owner_level;
    }
    return true;
}

void FlowInstance::execute_node(const u8* node, u32 target) {
    // The outermost run refills the budget. A list run from outside any node therefore gives each
    // of its targets a full budget.
    if (run_depth == 0)
        runs_left = max_runs_per_entry;
    if (run_depth >= max_run_depth || runs_left == 0)
        return;
    --runs_left;
    ++run_depth;
    // Offset 0 means no dependencies; otherwise a count and that many targets follow. They run on
    // each execution, before the node, so that it reads fresh values.
    if (u32 dependencies = flow_word(node, 4)) {
        u32 count = flow_word(flow_data, dependencies);
        for (u32 i = 0; i < count; ++i)
            run_node(flow_word(flow_data, dependencies + 4 + 4 * i));
    }
    // A type without a run function still has had its dependencies run.
    if (FlowRunFunction run = flow_node_table[flow_word(node, 0)].run)
        run(*this, node + 8, target);
    // Must be reached by each run that raised the depth: a depth left above zero would stop the
    // budget from being refilled.
    --run_depth;
}

// A list is a count word followed by that many targets, run in order.
void FlowInstance::run_list(const u8* list) {
    u32 count = flow_word(list, 0);
    for (u32 i = 0; i < count; ++i)
        run_node(flow_word(list, 4 + 4 * i));
}

namespace {

// Where the binding block starts in a node's data. A sub-flow node first has its graph pointer at
// 8, the offset of the inner instance data at 16 and that of its enabled word at 20; a unit node
// has just the offset of its unit slot.
constexpr u32 subflow_binding_block = 24;
constexpr u32 unit_binding_block = 4;

const FlowResource* subflow_graph(const u8* node_data) {
    const FlowResource* graph;
    std::memcpy(&graph, node_data + 8, sizeof graph);
    return graph;
}

// The context of the graph a sub-flow node embeds: its data and block, with this context's owner
// state and unit, run as a level. The owner resolved the graph when it built its instance data.
FlowInstance subflow_context(const FlowInstance& context, const u8* node_data) {
    return {subflow_graph(node_data)->data, context.instance_data + flow_word(node_data, 16),
            context.owner_state, context.unit, flow_owner_level};
}

// A signal leaving the embedded graph: its pin is matched to a listener, whose index selects the
// list to run in the outer graph.
void subflow_input(FlowInstance& context, const u8* data, u32 target) {
    FlowBindingBlock block{data + subflow_binding_block};
    if (!subflow_graph(data))
        return;
    u32 i = block.matching_listener(context.flow_data, target >> 16);
    if (i == block.listen_count())
        return;
    // Done before the list runs, so the nodes in it read the values the inner graph has just
    // produced.
    copy_bindings_out(context, subflow_context(context, data), block.outputs(context.flow_data),
                      block.output_count());
    context.run_list(flow_list_at(block.lists(), i));
}

// An input reaching a graph that hangs in another first takes the values its embedding node
// binds into it.
void refresh_from_parent(const FlowInstance& context) {
    FlowInstance parent;
    if (!context.parent_context(parent))
        return;
    FlowInstanceHeader header;
    std::memcpy(&header, context.instance_data, sizeof header);
    const u8* node = parent.node_at(header.parent_node);
    if (!node)
        return;
    u32 type = flow_word(node, 0);
    // Other node types have no binding block, and their data must not be read as one.
    if (type != flow_node_unit && type != flow_subflow_node_type)
        return;
    FlowBindingBlock block{node + 8 +
                           (type == flow_node_unit ? unit_binding_block : subflow_binding_block)};
    copy_bindings_in(parent, context, block.inputs(parent.flow_data), block.input_count());
}

} // namespace

void FlowInstance::on_node_input(const u8* node, u32 target) {
    u32 type = flow_word(node, 0);
    // The node starts with its type and its dependency offset; the type's own data follows.
    const u8* data = node + 8;
    u32 pin = target >> 16;
    // Event, unit and sub-flow nodes are left out of the refresh from the parent.
    if (type != flow_node_event && type != flow_node_unit && type != flow_subflow_node_type)
        refresh_from_parent(*this);
    switch (type) {
    case flow_node_event:
        // A nonzero word in the instance data mutes the event node.
        if (flow_word(instance_data, flow_word(data, 0)) == 0)
            run_list(flow_list_at(data + 4, pin));
        break;
    case 6:
    case 7:
    case 14:
    case 15:
        // These types have one list, so the pin plays no part.
        run_list(data + 4);
        break;
    case 12:
    case 13:
    case 36:
        run_list(flow_list_at(data + 4, pin));
        break;
    case 30:
        // The lists start after the type's own data, hence the differing offsets in these cases.
        run_list(flow_list_at(data + 28, pin));
        break;
    case 34:
        run_list(flow_list_at(data + 20, pin));
        break;
    case flow_subflow_node_type:
        subflow_input(*this, data, target);
        break;
    case 47:
        run_list(flow_list_at(data + 36, pin));
        break;
    case flow_relay_node_type:
        run_list(data);
        break;
    default:
        // A type with neither a case nor an input function ignores the signal.
        if (FlowRunFunction input = flow_node_table[type].input)
            input(*this, data, target);
    }
}

namespace {

// A physics event's payload as the argument nodes read it: the two references, then the ten
// contact words. A record shorter than that leaves the rest zero, which resolves to nothing.
struct PhysicsPayload {
    u8 first[16];
    u8 other[16];
    u32 contact[10];
};
// Two references of 16 bytes and ten words of 4: read_payload copies records straight into this
// layout.
static_assert(sizeof(PhysicsPayload) == 72);

PhysicsPayload read_payload(const void* value) {
    PhysicsPayload payload;
    std::memset(&payload, 0, sizeof payload);
    // The record's size stands 8 bytes before it. A record of 32 bytes fills both references and
    // leaves the contact words zero; one above 72 is cut.
    u32 size = flow_word(static_cast<const u8*>(value) - 8, 0);
    std::memcpy(&payload, value, std::min<u32>(size, sizeof payload));
    return payload;
}

FlowPhysicsObject resolve_actor(const FlowWorldAccess* world, const u8* reference) {
    return world ? world->resolve_actor(reference)
                 : FlowPhysicsObject{nullptr, UnitReference::invalid()};
}

FlowPhysicsObject resolve_mover(const FlowWorldAccess* world, const u8* reference) {
    return world ? world->resolve_mover(reference)
                 : FlowPhysicsObject{nullptr, UnitReference::invalid()};
}

// The slot of a physics argument: a unit word, a pointer at 8, then the rest by type.
void store_unit_and_pointer(u8* slot, u32 unit, void* pointer) {
    std::memcpy(slot, &unit, 4);
    std::memcpy(slot + 8, &pointer, sizeof pointer);
}

} // namespace

// Units are kept by reference, so an argument outliving its unit reads as no unit.
void FlowInstance::set_node_argument(const u8* node, u32 argument_id, void* value) {
    u32 type = flow_word(node, 0);
    u8* slot = instance_data + flow_word(node, 8);
    if (type == flow_node_unit_event || type == flow_node_unit) {
        // A unit node's variable may be left unconnected: then it keeps no unit.
        if (flow_word(node, 8) == 0xFFFFFFFFu)
            return;
        // A null value clears the slot to the invalid reference instead of leaving the previous
        // unit there.
        u32 reference = UnitReference::invalid();
        if (value)
            std::memcpy(&reference, value, 4);
        std::memcpy(slot, &reference, 4);
        return;
    }
    // A unit handed to a physics node is not the event record the node reads.
    if (!value || argument_id == flow_unit_argument)
        return;
    if (type == flow_node_collision_switch && argument_id == flow_raw_actor_argument) {
        // The value is itself the actor pointer here, not a record. It goes into the pointer part,
        // and the unit word stays as it was.
        std::memcpy(slot + 8, &value, sizeof value);
        return;
    }
    // Must come before read_payload, which reads a size in front of the value: the other types do
    // not take such a record.
    if (type != flow_node_actor_event && type != flow_node_contact_event &&
        type != flow_node_actor_contact_event && type != flow_node_mover_event &&
        type != flow_node_collision_switch)
        return;
    PhysicsPayload payload = read_payload(value);
    const FlowWorldAccess* world = flow_world(*this);
    switch (type) {
    case flow_node_actor_event: {
        FlowPhysicsObject actor = resolve_actor(world, payload.other);
        store_unit_and_pointer(slot, actor.unit, actor.object);
        break;
    }
    case flow_node_collision_switch: {
        FlowPhysicsObject actor = resolve_actor(world, payload.other);
        // An actor that does not resolve clears the pointer but keeps the unit stored earlier.
        u32 unit = actor.object ? actor.unit : flow_word(slot, 0);
        store_unit_and_pointer(slot, unit, actor.object);
        break;
    }
    case flow_node_contact_event: {
        FlowPhysicsObject first = resolve_actor(world, payload.first);
        FlowPhysicsObject other = resolve_actor(world, payload.other);
        // This slot has its own layout: the two objects at 0 and 8, the other unit at 16 and the
        // contact words from 20 to 60.
        std::memcpy(slot, &first.object, sizeof first.object);
        std::memcpy(slot + 8, &other.object, sizeof other.object);
        std::memcpy(slot + 16, &other.unit, 4);
        std::memcpy(slot + 20, payload.contact, sizeof payload.contact);
        break;
    }
    case flow_node_actor_contact_event: {
        FlowPhysicsObject actor = resolve_actor(world, payload.other);
        store_unit_and_pointer(slot, actor.unit, actor.object);
        std::memcpy(slot + 16, payload.contact, sizeof payload.contact);
        break;
    }
    case flow_node_mover_event: {
        FlowPhysicsObject mover = resolve_mover(world, payload.other);
        // A mover without a unit is stored as 0, unlike an actor, whose unit word is stored as
        // resolved.
        store_unit_and_pointer(slot, mover.unit == UnitReference::invalid() ? 0 : mover.unit,
                               mover.object);
        break;
    }
    }
}

void run_subflow_node(FlowInstance& context, const u8* data, u32 target) {
    FlowBindingBlock block{data + subflow_binding_block};
    if (!subflow_graph(data))
        return;
    // With three sends, pins 0 to 2 send events into the inner graph, 3 enables the node and 4
    // disables it. Pin 0xFFFF just fetches the outputs. While disabled, the node reacts to the
    // enabling pin alone.
    u32 pin = target >> 16;
    u32 enabled_at = flow_word(data, 20);
    u32 enabled = flow_word(context.instance_data, enabled_at);
    u32 sends = block.send_count();
    if (pin == sends)
        enabled = 1;
    if (!enabled)
        return;
    if (pin == sends + 1)
        enabled = 0;
    // Stored before the inner event runs, so a run that comes back to this node sees the new
    // state.
    std::memcpy(context.instance_data + enabled_at, &enabled, 4);
    FlowInstance inner = subflow_context(context, data);
    if (pin == 0xFFFF) {
        copy_bindings_out(context, inner, block.outputs(context.flow_data), block.output_count());
        return;
    }
    // The inputs go in before the event, whose nodes read them. The enabling and disabling pins
    // copy them too but send nothing.
    copy_bindings_in(context, inner, block.inputs(context.flow_data), block.input_count());
    if (pin < sends)
        inner.trigger_event(block.send_id(context.flow_data, pin));
}

// The sign of the result matters, not its size: different types give the difference of their type
// words, strings give -1, 0 or 1, and other values give what memcmp returns.
i32 compare_flow_values(const FlowInstance& context, u32 type_a, u32 offset_a, u32 type_b,
                        u32 offset_b) {
    if (type_a != type_b)
        return i32(type_a) - i32(type_b);
    const u8* a = context.instance_data + offset_a;
    const u8* b = context.instance_data + offset_b;
    if (type_a == script_value_string) {
        // The smaller room bounds the comparison, so neither string is read past its slot.
        u32 room =
            std::min(flow_string_room(context, offset_a), flow_string_room(context, offset_b));
        int order =
            strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), room);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    // Nil and raw pointers have no size to compare, so they are always equal.
    u32 size = type_a == script_value_raw_pointer ? 0 : flow_value_size(type_a);
    return size == 0 ? 0 : std::memcmp(a, b, size);
}

void copy_bindings_in(const FlowInstance& outer, const FlowInstance& inner,
                      const FlowBinding* bindings, u32 count) {
    copy_bindings(outer, inner, bindings, count, true);
}

void copy_bindings_out(const FlowInstance& outer, const FlowInstance& inner,
                       const FlowBinding* bindings, u32 count) {
    copy_bindings(outer, inner, bindings, count, false);
}

void trigger_flow_input_if_unit_alive(FlowCallback* callback) {
    // The unit can be gone by the time the callback is called; its context is then left alone.
    if (UnitReference::live(callback->owner_unit))
        callback->context.trigger_input(callback->target);
}

} // namespace korvalin

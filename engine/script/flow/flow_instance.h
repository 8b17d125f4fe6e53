// FlowInstance: the context a flow graph runs in: its data, the owner's instance data, the
// owner's kept Lua values, its unit's owner word (0 for a level) and the owner kind. Units and
// levels are the world library's, above this one: what the runtime asks about them goes to the
// access their World installed in the owner state (flow_world_access.h). Owners build one on
// the stack for each event; the world's flow-event queue and FlowCallback records keep copies.
// Nothing keeps a pointer to a context.
//
// Also FlowCallback, which engine systems call when something a node started has finished, and
// the variable bindings between a node and the graph it embeds.
//
// Main thread only; no locks. The graph must have passed FlowResource::check and had its
// sub-flows resolved. Failure: an unknown event does nothing, an unknown variable gives null,
// a target naming no node runs nothing, a callback whose unit is gone does nothing.
#pragma once

#include "script/flow/flow_resource.h"
#include "script/flow/flow_world_access.h"

namespace korvalin {

// The argument id of an event's unit: the IdHash32 of the resource type "unit".
constexpr u32 flow_unit_argument = 0xE0A48D0B;

enum FlowOwnerKind : i32 {
    flow_owner_level = 0,
    flow_owner_unit = 1,
};

struct FlowVariable {
    void* value; // inside the instance data; null when the graph has no such variable
    u32 type;    // ScriptValueType; 0 when absent
};

// A binding between a node's graph (outer) and the graph it embeds (inner).
struct FlowBinding {
    u32 variable; // IdHash32 of the inner graph's variable
    u32 offset;   // in the outer instance data; 0xFFFFFFFF skips the entry
    u32 size;
};

struct FlowInstance {
    const u8* flow_data;
    u8* instance_data;
    LuaReferenceTable* owner_state;
    u64 unit; // the owner word the unit's World gave it; 0 for a level's graph
    i32 owner_kind;

    // Runs the node of the target's low 16 bits with the whole target.
    void run_node(u32 target);
    // Delivers an input from outside the graph to the node of the target's low 16 bits.
    void trigger_input(u32 target);
    // Stores an event argument into the node's state; the owner then delivers the input.
    void trigger_input_with_unit(u32 node, u32 argument_id, void* value);
    // Delivers the event to every entry of the event table with its id, in table order.
    void trigger_event(u32 event_id);
    // Stores the argument into every node listening to the event.
    void trigger_event_with_unit(u32 event_id, u32 argument_id, void* value);
    FlowVariable find_variable(u32 variable_id) const;
    // The context of the graph that embeds this one; false for a top-level graph. A unit's graph
    // hangs in its level's graph, so its parent runs as the level.
    bool parent_context(FlowInstance& parent) const;

    // Node dispatch: dependencies first, then the type's run operation.
    void execute_node(const u8* node, u32 target);
    void run_list(const u8* list);
    void on_node_input(const u8* node, u32 target);
    // Stores what an event carries into the state slot named by the node's first data word:
    //   7, 10  the value points at the unit's UnitReference (u32)
    //   12     {u32 unit of the actor, 0xFFFF for none; 4 pad; actor pointer at 8}
    //   13     {first actor; second actor at 8; u32 unit of the second at 16; ten contact words
    //          at 20}
    //   14     {u32 unit of the actor; 4 pad; actor at 8; ten contact words at 16}
    //   15     {u32 unit of the mover, 0 for none; 4 pad; mover at 8}
    //   36     as 12, but an actor that no longer resolves leaves the unit word; with the
    //          argument id flow_raw_actor_argument the value itself is the pointer stored at 8
    // For 12 to 15 and 36 the value points at the payload of a physics event record {u32 payload
    // size; u32 type; payload}: two 16-byte actor or mover references (the second is the other
    // party, the one the node names), then for contacts and hits ten words of contact data. No
    // more than the record's payload size is read; fields past it read as null or zero. The
    // references are resolved by the owner world's access; without one, to no record.
    // Other types store nothing; a null value stores nothing but an invalid unit for 7 and 10,
    // and a unit (argument id flow_unit_argument) reaching 12 to 15 or 36 stores nothing.
    void set_node_argument(const u8* node, u32 argument_id, void* value);

    // The node with that index; null when the graph has no such node.
    const u8* node_at(u32 index) const;
};

// The access of the context's owner world; null without owner state or world.
const FlowWorldAccess* flow_world(const FlowInstance& context);
// The environment the Lua nodes of the context run in: its owner world's; null without one.
LuaEnvironment* flow_environment(const FlowInstance& context);

// The argument id with which a level hands its collision-switch node (36) the actor itself.
constexpr u32 flow_raw_actor_argument = 0x68363FEC;

// Output list k of a run of lists that starts at list.
inline const u8* flow_list_at(const u8* list, u32 k) {
    for (u32 i = 0; i < k; ++i)
        list += 4 + 4 * flow_word(list, 0);
    return list;
}

// The binding block of a unit node (at its data + 4) and of a sub-flow node (at its data + 24):
// the events it sends, the pins it listens to, input and output bindings, then one list per pin.
struct FlowBindingBlock {
    const u8* words;

    u32 send_count() const { return flow_word(words, 0); }
    u32 send_id(const u8* flow_data, u32 i) const {
        return flow_word(flow_data, flow_word(words, 4) + 4 * i);
    }
    u32 listen_count() const { return flow_word(words, 8); }
    u32 listen_pin(const u8* flow_data, u32 i) const {
        return flow_word(flow_data, flow_word(words, 12) + 4 * i);
    }
    u32 input_count() const { return flow_word(words, 16); }
    const FlowBinding* inputs(const u8* flow_data) const {
        return reinterpret_cast<const FlowBinding*>(flow_data + flow_word(words, 20));
    }
    u32 output_count() const { return flow_word(words, 24); }
    const FlowBinding* outputs(const u8* flow_data) const {
        return reinterpret_cast<const FlowBinding*>(flow_data + flow_word(words, 28));
    }
    const u8* lists() const { return words + 32; }
    // The last listened pin whose pin number (low 16 bits) is pin; listen_count() when none is.
    u32 matching_listener(const u8* flow_data, u32 pin) const;
};

// Copies the bound variables from the outer instance data into the inner graph's variables (in)
// or back (out). A value copies its binding's size; a string (type 7) up to and including its
// NUL, at most the binding's size and never into the next slot its graph uses or past its block's
// own instance data, and always ends with a NUL.
void copy_bindings_in(const FlowInstance& outer, const FlowInstance& inner,
                      const FlowBinding* bindings, u32 count);
void copy_bindings_out(const FlowInstance& outer, const FlowInstance& inner,
                       const FlowBinding* bindings, u32 count);

// Bytes from offset up to the next slot the graph uses (a variable or a node's state) or the end of
// its own instance data: the room a string stored there has (0 outside the instance data).
u32 flow_string_room(const FlowInstance& context, u32 offset);

// Orders two typed values of the instance data: ta - tb when the types differ, else bytewise by
// the type's size (-0.0 and +0.0 differ), strings by unsigned characters (-1, 0, 1), nil and raw
// pointers always equal.
i32 compare_flow_values(const FlowInstance& context, u32 type_a, u32 offset_a, u32 type_b,
                        u32 offset_b);

// The sub-flow node (type 40): events into its graph, enabling and disabling, bindings in and out.
void run_subflow_node(FlowInstance& context, const u8* node_data, u32 target);

struct FlowCallback;
using FlowCallbackFunction = void (*)(FlowCallback* callback);

// owner_unit is the unit's UnitReference for a unit graph; for a level graph its prototype
// unit's, or 0xFFFF when there is none (such a callback never fires).
struct FlowCallback {
    FlowCallbackFunction function;
    FlowInstance context;
    u32 owner_unit;
    u32 target;
};

// Delivers the stored target when the owner unit still resolves; otherwise nothing.
void trigger_flow_input_if_unit_alive(FlowCallback* callback);

inline FlowCallback make_flow_callback(const FlowInstance& context, u32 owner_unit, u32 target) {
    return {trigger_flow_input_if_unit_alive, context, owner_unit, target};
}

} // namespace korvalin

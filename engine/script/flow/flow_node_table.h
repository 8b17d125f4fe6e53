// FlowNodeTable: the run operation of every flow node type, indexed by type (0 to 49). The
// script library fills the kinds it can run itself (logic, timing, random, sub-flow and Lua
// nodes); the libraries above it fill the kinds that reach their objects (units, levels, physics,
// sound and the rest), since it cannot link them. Those libraries also fill the input operation of
// the kinds whose input handling reaches their objects (the unit node, the deferred unspawn).
//
// Filled on the main thread before any graph runs, read on the main thread. A type without a run
// operation is not run: running it does nothing; a type without an input operation that the
// dispatch does not handle itself ignores inputs.
#pragma once

#include "script/flow/flow_resource.h"

namespace korvalin {

struct FlowInstance;

// node_data starts just past the node's 8-byte header; target carries the pin in its high bits.
using FlowRunFunction = void (*)(FlowInstance& context, const u8* node_data, u32 target);

struct FlowNodeEntry {
    u64 type;
    FlowRunFunction run = nullptr;
    FlowRunFunction input = nullptr;
};

extern FlowNodeEntry flow_node_table[flow_node_types];

// Node kinds whose layouts the runtime or the world library reads.
enum FlowNodeType : u32 {
    flow_node_event = 0,
    flow_node_nothing = 1,
    flow_node_spawn_unit = 2,
    flow_node_data = 3,
    flow_node_teleport = 4,
    flow_node_unit_callback = 5,
    flow_node_unit_event = 7,
    flow_node_simple_animation = 8,
    flow_node_state_machine_event = 9,
    flow_node_unit = 10,
    flow_node_particle_effect = 11,
    flow_node_actor_event = 12,
    flow_node_contact_event = 13,
    flow_node_actor_contact_event = 14,
    flow_node_mover_event = 15,
    flow_node_lua_call = 16,
    flow_node_script = 17,
    flow_node_lua_code = 18,
    flow_node_once = 19,
    flow_node_gate = 20,
    flow_node_deferred_unspawn = 21,
    flow_node_play_sound = 22,
    flow_node_send_unit_event = 23,
    flow_node_subflow_output = 24,
    flow_node_flip_flop = 25,
    flow_node_random_output = 26,
    flow_node_node_transform = 27,
    flow_node_visibility = 28,
    flow_node_spawn_unit_at = 29,
    flow_node_animation_control = 30,
    flow_node_accumulator = 31,
    flow_node_compare_floats = 32,
    flow_node_level_effect = 33,
    flow_node_sound_event = 34,
    flow_node_copy = 35,
    flow_node_collision_switch = 36,
    flow_node_compare_values = 37,
    flow_node_all_levels_event = 38,
    flow_node_sound_parameter = 39,
    flow_node_sound_parameter_bits = 41,
    flow_node_link = 42,
    flow_node_random_float = 43,
    flow_node_push = 44,
    flow_node_sequence = 45,
    flow_node_level_sound_scape = 46,
    flow_node_level_story = 47,
    flow_node_name_to_id = 48,
};

// The switches a mod's security options set. While script nodes are off, the nodes that call Lua
// by name or run Lua text (5, 16, 18) do nothing. A non-empty list of allowed tables (IdHash64 of
// the table names) limits the Lua the script nodes (16, 17, 18) may reach to functions of those
// tables: a global function or Lua text counts as the table "" and needs its id in the list.
// The list holds at most flow_allowed_table_capacity ids: set_flow_allowed_tables copies the first
// ones and logs how many it dropped, so a longer list never allows more tables than it names.
// Main thread only.
inline constexpr u32 flow_allowed_table_capacity = 16;

struct FlowScriptSwitches {
    bool script_nodes_enabled = true;
    u64 allowed_tables[flow_allowed_table_capacity] = {};
    u32 allowed_table_count = 0;
};

void set_flow_script_nodes_enabled(bool enabled);
// An empty list (count 0 or no ids) allows every table again.
void set_flow_allowed_tables(const u64* table_ids, u32 count);
const FlowScriptSwitches& flow_script_switches();
// Whether the script nodes may reach functions of the table (null or "" for globals and text).
bool flow_table_allowed(const char* table);

// The engine's random numbers as flow draws them: the next value of the engine-wide generator
// scaled to [0, 1).
double flow_random_double();
float flow_random_float();

} // namespace korvalin

// Flow graphs from text: one statement a line (statements.h). Nodes are numbered from 0 in the
// order they are written; a target is NODE or PIN:NODE (pin 0xFFFF as "out").
//
//   node TYPE [deps=I,J,...] [words=W,...] [BINDINGS] [list=TARGET,...]...
//                          a node: its data is the words, then the binding block when any of
//                          its options is given, then each list {count; targets}; "list=" alone
//                          is an empty list. TYPE is a number or a kind's name (event, nothing,
//                          once, gate, flip_flop, random_output, accumulator, compare_floats,
//                          copy, compare_values, random_float, sequence, name_to_id, relay,
//                          subflow_output, unit, unit_event, spawn_unit, spawn_unit_at,
//                          teleport, deferred_unspawn, send_unit_event, node_transform,
//                          visibility, link, state_machine_event, simple_animation,
//                          animation_control, particle_effect, level_effect, play_sound,
//                          sound_event, sound_parameter, sound_parameter_bits,
//                          level_sound_scape, push, collision_switch, level_story, ...).
//                          A word is a number (a whole
//                          one as u32, else an f32), $VARIABLE (its instance offset), "-" (not
//                          connected), state or state:VALUE (a new 4-byte state slot and its
//                          starting word), block:N (a new zeroed slot of N bytes, 8-aligned)
//                          or text:TEXT (the offset of TEXT and its NUL among the
//                          graph's bytes, "_" for a blank, %XX for any byte: %2C a comma,
//                          %5F an underscore, %25 a percent sign, %0A a new line).
//                          Words that act on the world: id:NAME (two words, the IdHash64 of
//                          NAME: a unit, sound or effect resource), id32:NAME (the IdHash32:
//                          an event, node or parameter), pose:X/Y/Z (sixteen words, a pose
//                          without rotation at X, Y, Z), tracks:T/T/... (two words: the count
//                          and the offset of a new slot holding those story event track ids)
//   BINDINGS               send=EVENT,... listen=PIN,... in=INNER:OUTER,... out=INNER:OUTER,...
//                          the binding block of a unit or sub-flow node: the events it sends,
//                          the pins it listens to, the inner graph's variables bound to this
//                          graph's (each sized as this graph's variable)
//   node script [block=N] [inputs=INPUT,...] [args=NAME:TYPE:VARIABLE,...]
//               [outputs=KEY:TYPE:VARIABLE,...] [events=NAME,...] [list=TARGET,...]...
//                          a script node (type 17) unless words= is given: an argument block of
//                          N bytes (16), one function slot per input, then its tables. An input
//                          is global:NAME, table:TABLE.NAME or code:TEXT (TEXT as for text:);
//                          VARIABLE "-" is nil; one list per event, in order
//   subflow NAME [words=W,...] [list=TARGET,...]...
//                          a sub-flow node (type 40) embedding the "flow" resource NAME: name
//                          id, resolved address, block offset, an enabled flag (a 4-byte state
//                          slot, 1 by default), then the words and BINDINGS (eight zero words
//                          when neither is given) and the lists
//   event NAME TARGET...   entries of the external-event table (sorted by id when written)
//   variable NAME TYPE [DEFAULT] [room=N]
//                          TYPE a ScriptValueType number or name (unit, object, vector3,
//                          number, boolean, string, id, quaternion, integer, raw_pointer);
//                          DEFAULT as the type reads it (x,y,z for vectors, a name for an id);
//                          a string takes room bytes (default: its default's length + 1)
//   output_list TARGET...  the list a sub-flow output node runs before signalling its parent
//
// Variables and state slots follow the 24-byte instance header in the order written. The
// graph's bytes hold their defaults (header word 44), as a "flow" resource needs; a unit or a
// level keeps the same defaults as its instance template. Word 28 is the node count.
//
// Tool code: std::invalid_argument naming the line for what cannot be read.
#pragma once

#include <string>

namespace korvalin::data_writer {

struct FlowGraphBytes {
    std::string data;     // the graph
    std::string defaults; // its own instance data as a new owner starts it
};

FlowGraphBytes flow_graph(const std::string& text);
// Byte offset in the instance data of a variable by name, for tests that poke instances.
uint32_t flow_variable_offset(const std::string& text, const std::string& name);

} // namespace korvalin::data_writer

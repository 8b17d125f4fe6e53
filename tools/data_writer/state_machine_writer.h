// The "state_machine" resource from text: statements one a line (statements.h). Names are
// written as their ids; states, tables, targets, constraints and actor sets are named in the text
// and written as indices.
//
//   byte_order little|big                 the order of every number (the constraint table's
//                                         words stay little-endian)
//   bone NAME                             the unit's bones in order, as its "bones" resource lists
//                                         them: weight tables name bones
//   event NAME                            an event the machine handles (written sorted by id)
//   variable NAME DEFAULT
//   weights NAME [BONE=W ...] [rest=W]    a weight table, one weight per bone; bones not named
//                                         take rest (0 when absent)
//   target NAME X Y Z                     a constraint target at its initial position
//   constraint NAME position weights=TABLE target=TARGET
//   constraint NAME aim weights=TABLE target=TARGET reference=BONE
//   actors NAME [dynamic=A,B] [kinematic=C,D]
//   layer [initial=STATE]                 the next layer; no initial state when absent
//   state NAME [kind=clip|none|blend_set|driven|physics] [clips=A,B] [chances=P,Q]
//         [random=enter|loop|no_repeat] [loop] [blend=normal|offset] [end_event=E] [end_lead=T]
//         [root=ignore|delta_transform|delta_position|delta_rotation] [mask=TABLE]
//         [constraints=C,D] [time=VARIABLE] [suppress=K,L] [actors=SET] [id=N]
//                                         the layer's next state (kind clip when clips are named,
//                                         else none); chances are the clips' probabilities
//                                         (equal when absent)
//   speed EXPRESSION                      the state's speed program (the constant 1 when absent)
//   weight EXPRESSION                     the weight program of the state's next clip
//   transition EVENT TARGET [time=T] [mode=immediate|at_end|sync_nearest|next_marker|
//         keep_phase|keep_phase_end] [marker=NAME]
//   timed TIME EVENT [kind=emit|trigger|exit|enter]
//
// Expressions are infix (expression_assembler.h) over the variables declared before them.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written.
#pragma once

#include <string>

namespace korvalin::data_writer {

std::string write_state_machine(const std::string& text);

} // namespace korvalin::data_writer

// "particles" effects from text, statements one a line (statements.h). Every statement after
// component adds to the last component, and element and render to the last visualizer.
//
//   effect [duration=SECONDS] [seed] [shadow_caster] [visible]
//                                the header; duration 1 and the flags 0 when absent
//   variable NAME X Y Z          a named variable and its default value, in index order
//   component capacity=N [margin=M] [shadow_caster] [extra=N] [working=BYTES]
//             [transform=M00,...,M33] [position=CHANNEL] [collision_plane=CHANNEL]
//             [collision_distance=CHANNEL]
//                                a component; the fixed channels by name (none when absent),
//                                the transform row by row (the identity when absent), extra the
//                                word at 160 that the runtime does not read
//   channel NAME 4|16            the next channel and its element size; offsets follow in order
//   spawn STEPS [HEX...]         raw SPAWN instructions: their step count and bytes
//   spawn OPERATION OPERANDS...  one SPAWN instruction by name (spawn_opcodes.h), operands in
//                                block order: channels by name, variables by name or none,
//                                numbers; point_list_position then takes points X,Y,Z,NX,NY,NZ,
//                                skinned_point_position points X,Y,Z,NX,NY,NZ,MATRIX,NODE and then
//                                matrices of 16 numbers, and vector_field its channels, a word
//                                ":" and the lines of its program (vector_field_writer.h)
//                                separated by words ";"
//                                Spawn statements add to the program in order.
//   update STEPS [HEX...]        raw UPDATE instructions: their step count and bytes
//   update OPERATION OPERANDS... one UPDATE instruction by name (update_opcodes.h), operands in
//                                block order: channels by name (none where a channel is
//                                optional), variables by name (or none where optional),
//                                components by index, flags 0 or 1 (animate_frame's two as
//                                WRAP,FROM_LIFE), wind's amplitudes and frequencies as four
//                                numbers A,B,C,D, names (vector fields, collision filters) as
//                                words (none for 0), curves as keys TIME:VALUE,... (one to ten,
//                                ascending), emit_bursts' bursts as TIME:COUNT,... (up to ten), and
//                                vector_field as the spawn one. Update statements add to the
//                                program in order, and the named ones' states are laid out in
//                                the working area in that order (a height grid after its
//                                pointer, 8-byte aligned); working= overrides the size it gets.
//   billboard [material=NAME] [depth_sort] [scratch=N]
//   light [type=N] [flags=N] [falloff=START,END,EXPONENT] [spot=START,END] [output=N]
//         [scratch=N]
//   mesh unit=UNIT mesh=NAME material=MATERIAL [output=N] [scratch=N]
//                                a visualizer; a light's or mesh's output is the sum of its
//                                elements unless given (it may be larger); its scratch bytes per
//                                particle what its velocity_axes states take unless given
//   element SEMANTIC FORMAT [index=N] [stream=N] [flags=N]
//                                an output element: POSITION, NORMAL, TANGENT, BINORMAL, TEXCOORD,
//                                COLOR, BLENDINDICES or BLENDWEIGHTS, and a format code 0 to 17
//   render STEPS [HEX...]        raw RENDER instructions: their step count and bytes
//   render OPERATION OPERANDS... one RENDER instruction by name (render_opcodes.h), operands in
//                                block order: channels by name (the colour multiplier none
//                                where its flag is 0), vertex offsets as an element declared
//                                before (its semantic and, after it, a semantic index other than
//                                0: COLOR, TEXCOORD1) or a byte number (none where optional),
//                                word indices, frames, components and state offsets as whole
//                                numbers, flags 0 or 1, write_constant's value as a whole number
//                                (0x for hexadecimal) or a number with a point as its f32 bits,
//                                curves as update's and colour curves as TIME:R:G:B,...
//                                Render statements add to the visualizer's program in order.
//
// Written little-endian, as the engine reads it in place: the header, the variable names and
// defaults, then each component (its 196-byte record, the spawn and update programs, the
// visualizers, each a kind word and its record followed by its render program). Names are IdHash32
// ids, unit and material resources IdHash64 ids, as in data_writer.h. The effect's materials are
// the "material" resource of the same name (material_writer.h).
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement or semantic, a statement before what it adds to, a channel size other than 4 or 16,
// more than 16 channels or 10 elements, an unknown fixed channel, a program that is not whole
// words, a curve whose times descend, a stateful update instruction after a height grid).
#pragma once

#include "tools/data_writer/data_writer.h"

namespace korvalin::data_writer {

std::string write_particle_effect(const std::string& text);

} // namespace korvalin::data_writer

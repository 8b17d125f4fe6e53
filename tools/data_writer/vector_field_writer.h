// "vector_field" blobs from a short text program, statements one a line (statements.h):
//
//   registers N              the register count; otherwise one above the highest register used,
//                            and never below the caller's channels
//   variable NAME X [Y Z W]  a named variable's default; one number fills all four lanes
//   OP DST [A [B]]           an instruction. add, sub, mul, div, dot, cross and select_positive
//                            take two operands; normalize, move and sin one; random none. DST is a
//                            register, rN; an operand is a register, a constant (one number for
//                            all four lanes, or four separated by commas) or a variable's name,
//                            which is a constant the engine or a script sets
//   end                      the end opcode; the program ends with one whether or not it is given
//
// Every use of a variable is a slot of its own in the variable table, so a variable used twice is
// set twice. Written little-endian as variable_blob.h lays it out. The same text, with the
// particle component's channels as the first registers, is what particle programs embed.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// operation or variable, a wrong operand count, a register above 63, a register count below what
// the program uses).
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

std::string write_vector_field(const std::string& text, uint32_t channel_count = 2);

} // namespace korvalin::data_writer

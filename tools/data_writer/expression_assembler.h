// Expression programs from infix text, for the "state_machine" form: numbers, variables by name,
// + - * / with the usual precedence, unary minus, parentheses and the functions
//   sin(a) cos(a) abs(a)
//   window(a, b)                      1 - clamp(|a - b|)
//   window_product(a, b, c, d)        window(a, b) x window(c, d)
//   triangle(x, a, b, c)              0 at a, 1 at b, 0 at c
//   triangle_product(x1, a1, b1, c1, x2, a2, b2, c2)
// become the postfix words the engine runs (animation/expression_program.h), ending with the end
// word. A minus before a number is folded into the constant.
//
// Tool code: std::invalid_argument naming what cannot be assembled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::data_writer {

std::vector<uint32_t> assemble_expression(const std::string& text,
                                          const std::vector<std::string>& variables);

} // namespace korvalin::data_writer

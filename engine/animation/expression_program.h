// Expression programs: postfix programs over 32-bit floats with which a state computes the
// weights of its clips and its playback speed from its machine's variables. A program is a run
// of 32-bit words from a start index to an end word; the top 12 bits of a word decide what it is
// (the three reserved patterns are +infinity and NaN bit patterns, so every finite value is a
// constant):
//   0x7F8.....  operator, number in the low 20 bits
//   0x7F9.....  push the variable whose index is in the low 20 bits
//   0x7FA.....  end of program (low bits ignored)
//   otherwise   push the word as an f32
//
// Nothing here allocates: the stack and the variables are the caller's. Any thread, one stack
// per thread. Failure: a push onto a full stack ends the run with false; an operator short of
// operands leaves the stack as it is. check_expression is the load-time walk that refuses
// programs which run off their words, name a variable the machine lacks or pop an empty stack.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct ExpressionStack {
    f32* entries;
    u32 count;
    u32 capacity;
};

constexpr u32 expression_kind_mask = 0xFFF00000u;
constexpr u32 expression_operand_mask = 0x000FFFFFu;
constexpr u32 expression_operator = 0x7F800000u;
constexpr u32 expression_variable = 0x7F900000u;
constexpr u32 expression_end = 0x7FA00000u;

enum ExpressionOperator : u32 {
    expression_add = 0,
    expression_subtract = 1,
    expression_multiply = 2,
    expression_divide = 3,
    expression_negate = 4,
    expression_nothing = 5,
    expression_sine = 6,
    expression_cosine = 7,
    expression_absolute = 8,
    expression_window = 9,
    expression_window_product = 10,
    expression_triangle = 11,
    expression_triangle_product = 12,
};

// How many entries the operator takes off the stack (it pushes one back when it takes any).
u32 expression_operand_count(u32 op);

// Runs from code until an end word. The program's value is entry 0 of the stack, whatever the
// result.
bool run_expression(const u32* code, const f32* variables, ExpressionStack& stack);
void execute_expression_op(u32 op, ExpressionStack& stack);

// Null when the program starting at word start of words ends inside them, names only variables
// below variable_count and never takes more entries than the stack holds; else what is wrong.
const char* check_expression(const u32* words, u32 word_count, u32 start, u32 variable_count);

} // namespace korvalin

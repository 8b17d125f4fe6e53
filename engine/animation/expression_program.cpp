/*
 * Evaluates postfix programs on a stack the caller supplies, and walks them at load to show that
 * they can be run. The run trusts its words: it has no word limit and does not test variable
 * indexes, so check_expression must have accepted the program with the same variable count. Both
 * walks take operand counts from expression_operand_count, which keeps their idea of stack depth
 * the same.
 */
#include "animation/expression_program.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Not-a-number falls to 0 with the negatives: the comparisons fail for it.
f32 clamp01(f32 v) {
    return v > 1.0f ? 1.0f : v >= 0.0f ? v : 0.0f;
}

f32 absolute_difference(f32 a, f32 b) {
    f32 d = a - b;
    return d > 0.0f ? d : -d;
}

// Is 1 where the values are equal and falls to 0 at a distance of 1: 2 and 2.25 give 0.75.
f32 window(f32 a, f32 b) {
    return 1.0f - clamp01(absolute_difference(a, b));
}

f32 triangle(f32 x, f32 a, f32 b, f32 c) {
    f32 rising = (x - a) / (b - a);
    f32 falling = (c - x) / (c - b);
    return clamp01(rising < falling ? rising : falling);
}

f32 word_as_float(u32 word) {
    f32 value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

} // namespace

u32 expression_operand_count(u32 op) {
    switch (op) {
    case expression_add:
    case expression_subtract:
    case expression_multiply:
    case expression_divide:
    case expression_window:
        return 2;
    case expression_negate:
    case expression_sine:
    case expression_cosine:
    case expression_absolute:
        return 1;
    case expression_window_product:
    case expression_triangle:
        return 4;
    case expression_triangle_product:
        return 8;
    default:
        return 0;
    }
}

void execute_expression_op(u32 op, ExpressionStack& stack) {
    u32 operands = expression_operand_count(op);
    // Operators that take nothing, unknown numbers included, end here and leave the stack alone.
    if (operands == 0 || stack.count < operands)
        return;
    // s[0] is the operand pushed first, so pushing 5, then 3, then subtracting gives 2.
    f32* s = stack.entries + (stack.count - operands);
    f32 result;
    switch (op) {
    case expression_add:
        result = s[0] + s[1];
        break;
    case expression_subtract:
        result = s[0] - s[1];
        break;
    case expression_multiply:
        result = s[0] * s[1];
        break;
    case expression_divide:
        result = s[0] / s[1];
        break;
    case expression_negate:
        result = -s[0];
        break;
    case expression_sine:
        result = std::sin(s[0]);
        break;
    case expression_cosine:
        result = std::cos(s[0]);
        break;
    case expression_absolute:
        result = std::fabs(s[0]);
        break;
    case expression_window:
        result = window(s[0], s[1]);
        break;
    case expression_window_product:
        result = window(s[0], s[1]) * window(s[2], s[3]);
        break;
    case expression_triangle:
        result = triangle(s[0], s[1], s[2], s[3]);
        break;
    // No other number gets this far: those without a case have an operand count of 0 and have
    // returned.
    default: // expression_triangle_product
        result = triangle(s[0], s[1], s[2], s[3]) * triangle(s[4], s[5], s[6], s[7]);
        break;
    }
    s[0] = result;
    stack.count -= operands - 1;
}

bool run_expression(const u32* code, const f32* variables, ExpressionStack& stack) {
    for (;; ++code) {
        u32 word = *code;
        // The mask includes the sign bit, so negative infinity, 0xFF800000, matches no reserved
        // pattern and is pushed as a constant.
        switch (word & expression_kind_mask) {
        case expression_end:
            return true;
        case expression_operator:
            execute_expression_op(word & expression_operand_mask, stack);
            break;
        case expression_variable:
            if (stack.count == stack.capacity)
                return false;
            stack.entries[stack.count++] = variables[word & expression_operand_mask];
            break;
        default:
            if (stack.count == stack.capacity)
                return false;
            stack.entries[stack.count++] = word_as_float(word);
            break;
        }
    }
}

// Follows the depth without computing values: three pushes, a multiply and an add give 1, 2, 3, 2,
// 1. The stack's capacity is not considered here, which is why the run tests it at each push.
const char* check_expression(const u32* words, u32 word_count, u32 start, u32 variable_count) {
    u64 depth = 0;
    for (u32 i = start; i < word_count; ++i) {
        u32 word = words[i];
        switch (word & expression_kind_mask) {
        case expression_end:
            return nullptr;
        case expression_operator: {
            u32 operands = expression_operand_count(word & expression_operand_mask);
            if (depth < operands)
                return "a program takes more values than it pushed";
            // With 0 operands, operands - 1 would wrap to a huge unsigned number and ruin the
            // depth.
            if (operands != 0)
                depth -= operands - 1;
            break;
        }
        case expression_variable:
            if ((word & expression_operand_mask) >= variable_count)
                return "a program names a variable the machine does not have";
            ++depth;
            break;
        default:
            ++depth;
            break;
        }
    }
    return start < word_count ? "a program runs past its state's words"
                              : "a program starts outside its state's words";
}

} // namespace korvalin

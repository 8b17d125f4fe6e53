/*
 * Checks small stack programs made of 32-bit words, in which a word is a constant, a variable, an
 * operator or the end mark. Hand-built programs go through run_expression to pin down each
 * operator and the limits of the stack. Others go through check_expression, the walk that refuses
 * at load what a run would merely tolerate, such as an operator short of operands. The last test
 * closes the circle: infix text is assembled into words, checked and then run.
 */
#include "animation/expression_program.h"
#include "tools/data_writer/expression_assembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace korvalin {
namespace {

// A constant is stored as the float's own bit pattern, copied with memcpy because reading a float
// through an integer pointer is undefined.
u32 c(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
// The operator's number sits in the low bits under the operator pattern.
constexpr u32 op(u32 n) {
    return expression_operator | n;
}
// The low bits are an index into the variables array given to the run.
constexpr u32 var(u32 n) {
    return expression_variable | n;
}
constexpr u32 end = expression_end;

struct ProgramRun {
    bool result;
    u32 count;
    // Holds more than the default capacity of 32, so the capacity passed to run sets the limit and
    // not the array's size.
    f32 entries[40];
};

// Runs a program on a fresh stack and copies out what is left, so a test can look at the result,
// the count and the entries together.
ProgramRun run(const std::vector<u32>& code, const std::vector<f32>& variables, u32 capacity = 32) {
    ProgramRun r{};
    r.entries[0] = -123.0f; // what "unchanged" means for entry 0
    ExpressionStack stack{r.entries, 0, capacity};
    r.result = run_expression(code.data(), variables.data(), stack);
    r.count = stack.count;
    return r;
}

// Operands are taken in the order they were pushed: 2 then 1 with subtract gives 1. In 2 + 3 * 4
// the multiply reduces the top two to 12 before the add gives 14. A window is 1 - |a - b| held at
// 0 or above, so 0.25 and 1 give 0.25. The window product multiplies two of them, 0.5 * 0.75 =
// 0.375. A triangle over 0, 1, 2 rises to 1 at the middle and falls again, so 0.5 and 1.5 both
// give 0.5.
TEST(ExpressionProgram, OperatorsComputeFromTheirOperandsInPushOrder) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<u32> code;
        std::vector<f32> variables;
        f32 value;
        // Entries expected to be left on the stack; it is above 1 where an operator lacked
        // operands and took none.
        u32 count;
    } cases[] = {
        {"2 - 1", {c(2), c(1), op(1), end}, {}, 1.0f, 1},
        {"1 / 2", {c(1), c(2), op(3), end}, {}, 0.5f, 1},
        {"2 + 3 * 4", {c(2), c(3), c(4), op(2), op(0), end}, {}, 14.0f, 1},
        {"negate", {c(2), op(4), end}, {}, -2.0f, 1},
        {"abs clears the sign", {c(-3), op(8), end}, {}, 3.0f, 1},
        {"sine", {c(0), op(6), end}, {}, 0.0f, 1},
        {"cosine", {c(0), op(7), end}, {}, 1.0f, 1},
        {"window of 0.25 and 1", {var(0), c(1), op(9), end}, {0.25f}, 0.25f, 1},
        {"window of equal values", {var(0), var(0), op(9), end}, {0.25f}, 1.0f, 1},
        {"window far apart", {c(5), c(1), op(9), end}, {}, 0.0f, 1},
        {"window product", {c(0.5f), c(0), c(0.25f), c(0), op(10), end}, {}, 0.375f, 1},
        {"triangle at 0.5", {c(0.5f), c(0), c(1), c(2), op(11), end}, {}, 0.5f, 1},
        {"triangle at 1.5", {c(1.5f), c(0), c(1), c(2), op(11), end}, {}, 0.5f, 1},
        {"triangle at 3", {c(3), c(0), c(1), c(2), op(11), end}, {}, 0.0f, 1},
        {"triangle product",
         {c(0.5f), c(0), c(1), c(2), c(1), c(0), c(1), c(2), op(12), end},
         {},
         0.5f,
         1},
        {"operator 5 changes nothing", {c(7), op(5), end}, {}, 7.0f, 1},
        {"operator 13 changes nothing", {c(7), op(13), end}, {}, 7.0f, 1},
        {"operator 0xFFFFF changes nothing", {c(7), op(0xFFFFF), end}, {}, 7.0f, 1},
        {"an end word alone", {end}, {}, -123.0f, 0},
        {"an end word with low bits", {c(4), expression_end | 0x12345, c(9), end}, {}, 4.0f, 1},
        // Clamp turns NaN into 0: the window of a NaN difference is 1, a NaN triangle 0.
        {"window of NaN", {var(0), c(1), op(9), end}, {nan}, 1.0f, 1},
        {"triangle of NaN", {var(0), c(0), c(1), c(2), op(11), end}, {nan}, 0.0f, 1},
        // Short of operands: the stack is left as it is.
        {"subtract with one operand", {c(3), op(1), end}, {}, 3.0f, 1},
        {"triangle product with four", {c(1), c(2), c(3), c(4), op(12), end}, {}, 1.0f, 4},
    };
    for (const Case& k : cases) {
        ProgramRun r = run(k.code, k.variables);
        // Unknown operators and missing operands do not make a run fail; false is kept for a stack
        // that is full.
        EXPECT_TRUE(r.result) << k.what;
        EXPECT_EQ(r.count, k.count) << k.what;
        EXPECT_FLOAT_EQ(r.entries[0], k.value) << k.what;
    }
}

TEST(ExpressionProgram, ReservedPatternsAreWordsAndEveryOtherPatternAConstant) {
    // The quiet NaN is a constant; +infinity would be the add operator.
    ProgramRun r = run({0x7FC00000u, end}, {});
    EXPECT_EQ(r.count, 1u);
    EXPECT_TRUE(std::isnan(r.entries[0]));
    // Negative infinity differs from the positive one in the sign bit alone, and that is enough to
    // make it a constant.
    r = run({c(-std::numeric_limits<f32>::infinity()), end}, {});
    EXPECT_EQ(r.count, 1u);
    EXPECT_TRUE(std::isinf(r.entries[0]));
}

TEST(ExpressionProgram, AFullStackEndsTheRunWithFalse) {
    std::vector<u32> code;
    // One push more than the capacity of 32. The last one is refused, and the 32 values before it
    // stay as they were.
    for (u32 i = 0; i < 33; ++i)
        code.push_back(c(f32(i + 1)));
    code.push_back(end);
    ProgramRun r = run(code, {});
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.count, 32u);
    EXPECT_EQ(r.entries[0], 1.0f);
    EXPECT_EQ(r.entries[31], 32.0f);
    // Reading a variable is a push too, so with no room at all the first word already ends the
    // run.
    EXPECT_FALSE(run({var(0), end}, {1.0f}, 0).result);
}

TEST(ExpressionProgram, TheLoadWalkRefusesProgramsThatWouldMisbehave) {
    struct Case {
        const char* what;
        std::vector<u32> words;
        // Index of the program's first word, since several programs can share one list of words.
        // In the second case, start 2 skips the first program and its end word.
        u32 start;
        // The number of variables the machine has, so valid indexes stop one below it: with a
        // count of 1, var(0) passes and var(1) is refused.
        u32 variables;
        const char* fault;
    } cases[] = {
        {"sound", {c(1), var(0), op(0), end}, 0, 1, nullptr},
        {"a second program after the first", {c(1), end, c(2), c(3), op(2), end}, 2, 0, nullptr},
        {"nothing operators need no operands", {op(5), op(40), end}, 0, 0, nullptr},
        {"underflow", {c(1), op(1), end}, 0, 0, "a program takes more values than it pushed"},
        {"underflow after a reduction",
         {c(1), c(2), op(0), op(0), end},
         0,
         0,
         "a program takes more values than it pushed"},
        {"negate on nothing", {op(4), end}, 0, 0, "a program takes more values than it pushed"},
        {"no end word", {c(1), c(2)}, 0, 0, "a program runs past its state's words"},
        {"start past the words", {end}, 1, 0, "a program starts outside its state's words"},
        {"variable past the count",
         {var(1), end},
         0,
         1,
         "a program names a variable the machine does not have"},
    };
    for (const Case& k : cases) {
        // The walk tracks how many values the stack would hold without computing them. In the
        // reduction case two pushes and an add leave one value, and the second add needs two.
        const char* fault =
            check_expression(k.words.data(), u32(k.words.size()), k.start, k.variables);
        if (k.fault)
            EXPECT_STREQ(fault, k.fault) << k.what;
        else
            EXPECT_EQ(fault, nullptr) << k.what << ": " << fault;
    }
}

TEST(ExpressionAssembler, InfixTextBecomesTheWordsThatComputeIt) {
    std::vector<std::string> variables{"speed", "lean"};
    // In the order of the names above: speed is 0.5 and lean is -0.25. So -2 * -speed gives 1, and
    // abs(lean) + cos(0) gives 0.25 + 1.
    f32 values[] = {0.5f, -0.25f};
    struct Case {
        const char* text;
        f32 value;
    } cases[] = {
        {"window(speed, 1) * 2", 1.0f},
        {"1 + 2 * 3 - 4 / 2", 5.0f},
        {"(1 + 2) * 3", 9.0f},
        {"-lean", 0.25f},
        {"-2 * -speed", 1.0f},
        {"abs(lean) + cos(0)", 1.25f},
        {"triangle(speed, 0, 1, 2)", 0.5f},
        {"triangle_product(speed, 0, 1, 2, 1, 0, 1, 2)", 0.5f},
        {"window_product(speed, 0, lean, 0)", 0.375f},
    };
    for (const Case& k : cases) {
        std::vector<u32> words = data_writer::assemble_expression(k.text, variables);
        // The assembler's output has to pass the load walk before it is run, and a whole
        // expression must leave exactly one value.
        EXPECT_EQ(check_expression(words.data(), u32(words.size()), 0, 2), nullptr) << k.text;
        f32 entries[32];
        ExpressionStack stack{entries, 0, 32};
        EXPECT_TRUE(run_expression(words.data(), values, stack)) << k.text;
        EXPECT_EQ(stack.count, 1u) << k.text;
        EXPECT_FLOAT_EQ(entries[0], k.value) << k.text;
    }
    // A minus before a literal is folded into the constant, giving one word and not a push
    // followed by negate.
    EXPECT_EQ(data_writer::assemble_expression("-2", variables), (std::vector<u32>{c(-2.0f), end}));
    // In order: no text, a missing operand, too few arguments, an unknown name, two values with no
    // operator between them, an unknown function and an unclosed parenthesis.
    for (const char* bad : {"", "speed +", "window(speed)", "nope", "1 2", "sqrt(2)", "(1"})
        EXPECT_THROW(data_writer::assemble_expression(bad, variables), std::invalid_argument)
            << bad;
}

} // namespace
} // namespace korvalin

#include "foundation/memory/memory_globals.h"
#include "particles/variable_blob.h"
#include "particles/vector_field_program.h"
#include "tests/particles/vec4.h"
#include "tools/data_writer/vector_field_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using data_writer::write_vector_field;

using test::Vec4;

// The program words of a blob written from text.
std::vector<u32> program_of(const std::string& blob) {
    VariableBlob header;
    std::memcpy(&header, blob.data(), sizeof header);
    std::vector<u32> words(header.program_size / 4);
    std::memcpy(words.data(), blob.data() + 16, header.program_size);
    return words;
}

// Registers r0 .. r(count - 1) of batch points each, r0 = x and r1 = y at every point.
struct Registers {
    Registers(u32 count, u32 batch, Vec4 x, Vec4 y) : data(count * batch), bases(count) {
        for (u32 r = 0; r < count; ++r)
            bases[r] = data[r * batch].v;
        for (u32 i = 0; i < batch; ++i) {
            data[i] = x;
            data[batch + i] = y;
        }
        strides.assign(count, 16);
    }
    VectorFieldRegisters table() { return {u32(bases.size()), bases.data(), strides.data()}; }
    std::vector<f32> at(u32 r, u32 i) const { return {bases[r] + 4 * i, bases[r] + 4 * i + 4}; }

    std::vector<Vec4> data;
    std::vector<f32*> bases;
    std::vector<u32> strides;
};

using Lanes4 = std::vector<f32>;

// Every operation and every operand form, with r0 = X and r1 = Y; the result lands in r2 of each
// of five points (one past an unrolled group of four would be the same: the loops take any count).
TEST(VectorFieldProgram, OperationsGiveTheirValuesInEveryForm) {
    struct Case {
        const char* text;
        Vec4 x, y;
        Lanes4 expected;
    } cases[] = {
        {"add r2 r0 r1", {1, 2, 3, 4}, {10, 20, 30, 40}, {11, 22, 33, 44}},
        {"sub r2 r0 1,1,1,1", {1, 2, 3, 4}, {}, {0, 1, 2, 3}},
        {"mul r2 2 r1", {}, {1, 2, 3, 4}, {2, 4, 6, 8}},
        {"div r2 r0 r1", {1, 1, 0, -1}, {2, 0, 0, 4}, {0.5f, INFINITY, NAN, -0.25f}},
        {"dot r2 r0 r0", {1, 2, 3, 4}, {}, {30, 30, 30, 30}},
        {"cross r2 r0 r1", {1, 0, 0, 5}, {0, 1, 0, 7}, {0, 0, 1, 0}},
        {"cross r2 r0 r1", {0, 0, 1, 9}, {1, 0, 0, 2}, {0, 1, 0, 0}},
        {"select_positive r2 r0 r1", {1, 0, -1, 2}, {5, 6, 7, 8}, {5, 0, 0, 8}},
        {"normalize r2 r0", {3, 0, 4, 0}, {}, {0.6f, 0, 0.8f, 0}},
        {"normalize r2 0,0,2,0", {}, {}, {0, 0, 1, 0}},
        {"move r2 r1", {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"move r2 1,2,3,4", {}, {}, {1, 2, 3, 4}},
        {"sin r2 r0", {0, 1.5707964f, -1.5707964f, 0}, {}, {0, 1, -1, 0}},
        {"sin r2 0.5", {}, {}, {std::sin(0.5f), std::sin(0.5f), std::sin(0.5f), std::sin(0.5f)}},
        // The constant-constant form is worked out once and fills every element.
        {"add r2 1,2,3,4 10", {}, {}, {11, 12, 13, 14}},
        // The destination may be an operand.
        {"mul r0 r0 r0", {1, 2, 3, 4}, {}, {1, 4, 9, 16}},
    };
    for (const Case& c : cases) {
        std::vector<u32> program = program_of(write_vector_field(c.text));
        Registers registers(3, 5, c.x, c.y);
        run_vector_field_program(program.data(), 5, registers.table());
        u32 result = std::string(c.text) == "mul r0 r0 r0" ? 0 : 2;
        for (u32 i = 0; i < 5; ++i) {
            Lanes4 got = registers.at(result, i);
            for (int lane = 0; lane < 4; ++lane) {
                if (std::isnan(c.expected[lane]))
                    EXPECT_TRUE(std::isnan(got[lane])) << c.text;
                else
                    EXPECT_FLOAT_EQ(got[lane], c.expected[lane]) << c.text << " lane " << lane;
            }
        }
    }

    // normalize of zero divides by zero: every lane is NaN.
    std::vector<u32> program = program_of(write_vector_field("normalize r2 r0"));
    Registers registers(3, 1, {}, {});
    run_vector_field_program(program.data(), 1, registers.table());
    for (f32 lane : registers.at(2, 0))
        EXPECT_FALSE(std::isfinite(lane));
}

// An end-only program changes nothing; a word above 35 is skipped as one word and the next
// instruction runs.
TEST(VectorFieldProgram, EndStopsAndUnknownWordsAreSkipped) {
    Registers registers(2, 3, {1, 2, 3, 4}, {5, 6, 7, 8});
    Registers before = registers;
    const u32 end_only[] = {field_op_end, field_op_add, 1, 0, 0};
    run_vector_field_program(end_only, 3, registers.table());
    EXPECT_EQ(std::memcmp(registers.data.data(), before.data.data(), 6 * 16), 0);

    const u32 skipping[] = {40, field_op_add, 1, 0, 0, 0xFFFFFFFFu, field_op_end};
    run_vector_field_program(skipping, 3, registers.table());
    EXPECT_EQ(registers.at(1, 2), (Lanes4{2, 4, 6, 8}));
}

// random takes four draws per point: x the fourth, w the first; a batch takes its draws in one
// step of the shared state.
TEST(VectorFieldProgram, RandomFillsXFromTheFourthDraw) {
    set_vector_field_random_state(12345);
    std::vector<u32> program = program_of(write_vector_field("random r1"));
    Registers registers(2, 2, {}, {});
    run_vector_field_program(program.data(), 2, registers.table());

    u32 state = 12345;
    std::vector<f32> draws;
    for (int i = 0; i < 8; ++i) {
        state = state * 1664525u + 1013904223u;
        draws.push_back(f32(state) / 4294967296.0f);
    }
    EXPECT_EQ(registers.at(1, 0), (Lanes4{draws[3], draws[2], draws[1], draws[0]}));
    EXPECT_EQ(registers.at(1, 1), (Lanes4{draws[7], draws[6], draws[5], draws[4]}));
    EXPECT_EQ(vector_field_random_state(), state);
    EXPECT_EQ(vector_field_random(), f32(state * 1664525u + 1013904223u) / 4294967296.0f);

    // A jump of any length lands where as many single steps do.
    for (u32 k : {0u, 1u, 7u, 1000u}) {
        set_vector_field_random_state(99);
        u32 stepped = 99;
        for (u32 i = 0; i < k; ++i)
            stepped = lcg_step(stepped);
        EXPECT_EQ(take_vector_field_draws(k), 99u);
        EXPECT_EQ(vector_field_random_state(), stepped) << k;
    }
}

// The batch size shows in the scratch: temporary k starts at k x batch x 16 bytes, and the last,
// shorter batch leaves the previous batch's points behind it.
TEST(VectorFieldProgram, BatchesShrinkToFitTheScratch) {
    struct Case {
        u32 temporaries;
        u32 scratch_bytes;
        u32 batch;
    } cases[] = {{4, 16384, 128}, {16, 16384, 64}, {62, 16384, 16}, {0, 0, 128}};
    const u32 n = 300;
    for (const Case& c : cases) {
        std::vector<Vec4> points(n), results(n);
        for (u32 i = 0; i < n; ++i)
            points[i] = {{f32(i), 0, 0, 0}};
        // Every temporary is a copy of the point; r1 gets the last one.
        std::string text;
        for (u32 k = 0; k < c.temporaries; ++k)
            text += "move r" + std::to_string(2 + k) + " r0\n";
        text += c.temporaries ? "move r1 r" + std::to_string(1 + c.temporaries) : "move r1 r0";
        std::vector<u32> program = program_of(write_vector_field(text));
        // Exactly the scratch's size, so that a batch too large for it is an overflow.
        std::unique_ptr<Vec4[]> scratch(new Vec4[c.scratch_bytes / 16 + (c.scratch_bytes == 0)]);
        f32* bases[] = {points[0].v, results[0].v};
        const u32 strides[] = {16, 16};
        evaluate_vector_field_program(program.data(), 2 + c.temporaries, n, {2, bases, strides},
                                      {c.scratch_bytes, scratch.get()});
        for (u32 i = 0; i < n; ++i)
            ASSERT_EQ(results[i].v[0], f32(i)) << c.temporaries;
        if (c.temporaries < 2)
            continue;
        u32 last_start = (n - 1) / c.batch * c.batch;
        EXPECT_EQ(scratch[c.batch].v[0], f32(last_start)) << c.temporaries;
        EXPECT_EQ(scratch[n - last_start].v[0], f32(last_start - c.batch + n - last_start))
            << c.temporaries;
    }
}

TEST(VectorFieldProgram, NoPointsRunNothing) {
    const u32 program[] = {field_op_random, 1, field_op_end};
    set_vector_field_random_state(5);
    evaluate_vector_field_program(program, 2, 0, {2, nullptr, nullptr}, {0, nullptr});
    EXPECT_EQ(vector_field_random_state(), 5u);
}

// Appended programs drop their end opcode; a program that had one at its end keeps it there.
TEST(VectorFieldProgram, AppendedProgramsRunThrough) {
    struct Case {
        bool ended; // starts as an end-only program
        std::vector<std::vector<u32>> parts;
        std::vector<u32> expected;
    } cases[] = {
        {false, {{30, 1, 0, 35}, {0, 1, 1, 0, 35}}, {30, 1, 0, 0, 1, 1, 0}},
        {false, {{35}, {30, 1, 0}}, {30, 1, 0}},
        {true, {{30, 1, 0, 35}, {0, 1, 1, 0}}, {30, 1, 0, 0, 1, 1, 0, 35}},
        {true, {{}}, {35}},
    };
    for (const Case& c : cases) {
        PodArray<u8> program(default_allocator());
        if (c.ended) {
            ASSERT_TRUE(VectorFieldProgram::end(program));
        }
        for (const auto& part : c.parts)
            ASSERT_TRUE(VectorFieldProgram::append(program, part.data(), u32(part.size() * 4)));
        std::vector<u32> words(program.size() / 4);
        std::memcpy(words.data(), program.data(), program.size());
        EXPECT_EQ(words, c.expected);
    }
}

// Blobs are outside data: each fault is refused before a run could read or write outside its
// registers or words.
TEST(VectorFieldProgram, BlobsARunCannotTrustAreRefused) {
    const std::string good = write_vector_field("variable gust 1\nmul r1 r0 gust\nadd r2 r1 1");
    ASSERT_EQ(validate_variable_blob(good.data(), good.size(), 2), nullptr);

    auto with = [&](u32 offset, u32 value) {
        std::string blob = good;
        std::memcpy(blob.data() + offset, &value, 4);
        return blob;
    };
    const u32 program_size = 4 * (7 + 7 + 1);
    const u32 table = 16 + program_size;
    struct Case {
        std::string blob;
        u32 channels;
        const char* fault;
    } cases[] = {
        {good.substr(0, 12), 2, "shorter than its header"},
        {good, 4, "a register count outside its channels and 64"},
        {with(4, 65), 2, "a register count outside its channels and 64"},
        {with(8, program_size - 2), 2, "a program that is not whole words"},
        {good.substr(0, good.size() - 1), 2, "a program or variable table past the data"},
        {with(12, 2), 2, "a program or variable table past the data"},
        {with(16 + 4, 3), 2, "a register index at or above the register count"},
        {with(16 + 4 * 7 + 8, 3), 2, "a register index at or above the register count"},
        {with(16 + 4 * 14, 40), 2, "no end opcode"},
        {with(16 + 4 * 7, 3), 2, "an instruction past the program"},
        {with(table + 4, program_size - 12), 2, "a variable value outside the program"},
        // Set, it would overwrite the first instruction's registers and constant.
        {with(table + 4, 4), 2, "a variable value that is not a constant of the program"},
        {with(table + 4, 14), 2, "a variable value that is not a constant of the program"},
    };
    for (const Case& c : cases) {
        // Exactly the blob's bytes, so that a read past them is seen.
        std::unique_ptr<u32[]> exact(new u32[(c.blob.size() + 3) / 4]);
        std::memcpy(exact.get(), c.blob.data(), c.blob.size());
        const char* fault = validate_variable_blob(exact.get(), c.blob.size(), c.channels);
        EXPECT_STREQ(fault, c.fault);
    }
}

} // namespace
} // namespace korvalin

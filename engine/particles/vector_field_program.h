// Vector-field programs: small compiled expressions over four-lane float vectors, run over many
// points at once. Every instruction is applied to the whole batch before the next one is read, so
// dispatch is paid once per instruction and batch, not per point. Vector fields (vector_field.h)
// and the programs embedded in particle programs run here.
//
// A program is u32 words: an opcode, then its operands, register indices (u32) and constants (four
// f32, written imm). Registers are arrays of one 16-byte vector per point of the batch, 16-byte
// aligned; the first ones are the caller's channels (read and written in place), the rest are
// temporaries in the caller's scratch buffer.
//
// Ownership: the interpreter owns nothing; program, channels and scratch are the caller's.
// Threads: runs touch only their registers and the process-wide generator, whose step is atomic,
// so runs on several threads are safe; which run gets which draws is not defined.
// Failure: a run trusts its program. validate_vector_field_program (and the blob check in
// variable_blob.h, which uses it) is what stands between outside data and a run.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

// The operation of opcodes op to op + 3 (two-operand forms) or op, op + 1 (one-operand forms).
enum VectorFieldOpcode : u32 {
    field_op_add = 0,
    field_op_sub = 4,
    field_op_mul = 8,
    field_op_div = 12,
    field_op_dot = 16,
    field_op_cross = 20,
    field_op_select_positive = 24,
    field_op_normalize = 28,
    field_op_move = 30,
    field_op_sin = 32,
    field_op_random = 34,
    field_op_end = 35,
};

constexpr u32 max_vector_field_registers = 64;
constexpr u32 max_vector_field_batch = 128;
// What every caller in the engine hands the batch driver.
constexpr u32 vector_field_scratch_bytes = 16384;

// The register table of one batch. The interpreter steps every register by 16 bytes.
struct VectorFieldRegisters {
    u32 count;
    f32* const* bases;
    const u32* strides;
};

// The caller's channels: the first registers, in order.
struct VectorFieldChannels {
    u32 count;
    f32* const* bases;
    const u32* strides; // bytes between points
};

struct VectorFieldScratch {
    u32 size;
    void* buffer; // 16-byte aligned
};

// Runs program over n points in batches of at most 128, smaller when the temporaries (register
// count - channel count) of a batch would not fit the scratch. Every batch runs the program from
// its first word; temporaries do not carry over between batches.
void evaluate_vector_field_program(const u32* program, u32 register_count, u32 n,
                                   const VectorFieldChannels& channels,
                                   const VectorFieldScratch& scratch);

// Runs program once over batch points (at most 128) with the given registers.
void run_vector_field_program(const u32* program, u32 batch, const VectorFieldRegisters& registers);

// One draw of the interpreter's generator: state = state * 1664525 + 1013904223, as a fraction.
f32 vector_field_random();
// Takes count consecutive draws in one atomic step and returns the state before them; the caller
// steps its own copy count times.
u32 take_vector_field_draws(u32 count);
// For tests that want known draws.
void set_vector_field_random_state(u32 state);
u32 vector_field_random_state();

// The LCG step and a draw's fraction, as every generator of particles and fields uses them.
inline u32 lcg_step(u32 state) {
    return state * 1664525u + 1013904223u;
}
inline f32 lcg_fraction(u32 state) {
    return f32(state) * (1.0f / 4294967296.0f);
}

// Null when words (word_count of them) form a program a run can trust with register_count
// registers: every instruction's operands inside the words, register indices below the count, and
// an end opcode reached. Otherwise what is wrong.
const char* validate_vector_field_program(const u32* words, u64 word_count, u32 register_count);

// Whether a constant operand of an instruction before the program's end starts at word. Setting a
// variable anywhere else would rewrite opcodes or register indices behind the validation's back.
bool vector_field_constant_at(const u32* words, u64 word_count, u64 word);

// Builds one program out of several: appended programs lose their end opcode, and the program keeps
// one at its end, so concatenated programs run through.
struct VectorFieldProgram {
    // Appends the end opcode. False when the array has no memory.
    static bool end(PodArray<u8>& program);
    // Appends size bytes of program words. False when the array has no memory.
    static bool append(PodArray<u8>& program, const void* bytes, u32 size);
};

} // namespace korvalin

/*
 * Interprets vector-field programs, streams of 32-bit words, over arrays of four-float vectors.
 * The evaluator cuts the points into batches whose temporaries fit the scratch memory and runs the
 * whole program on each batch, one instruction at a time across all its elements. The interpreter
 * checks no operands, so a program has to pass the validator first; both must agree on instruction
 * lengths and operand positions. Random draws come from one atomic state shared by all threads.
 * The last two functions join several programs into one.
 */
#include "particles/vector_field_program.h"

#include "particles/lanes.h"

#include <atomic>

namespace korvalin {

namespace {

std::atomic<u32> random_state{0};

// Words of each two-operand form: register-register, register-constant, constant-register,
// constant-constant.
constexpr u32 form_words[4] = {4, 7, 7, 10};

// The opcode's instruction length in words; 1 for the end opcode and for skipped words.
u32 instruction_words(u32 opcode) {
    // Below normalize, opcodes come in groups of four and the low two bits choose the form. Opcode
    // and destination take two words, a register operand one and a constant four:
    // register-constant is 2 + 1 + 4 = 7.
    if (opcode < field_op_normalize)
        return form_words[opcode & 3];
    // The one-operand opcodes come in pairs: an odd one takes a constant (2 + 4 words), an even
    // one a register (2 + 1).
    if (opcode < field_op_random)
        return (opcode & 1) ? 6 : 3;
    return opcode == field_op_random ? 2 : 1;
}

// The LCG k steps at once: x -> a x + c with (a, c) the step composed k times.
u32 jump(u32 state, u32 k) {
    // These constants have to be the ones lcg_step uses; otherwise the state left behind would not
    // be where the stepped draws end, and later draws could repeat them.
    u32 a = 1, c = 0;                            // the composed jump so far
    u32 step_a = 1664525u, step_c = 1013904223u; // the step applied 2^bit times
    // Walks the bits of k, so the cost grows with its bit count. For k = 5 (binary 101) it
    // composes the one-step and the four-step jump in three rounds. Arithmetic wraps modulo 2^32,
    // and k = 0 returns the state unchanged.
    while (k) {
        if (k & 1) {
            a *= step_a;
            c = c * step_a + step_c;
        }
        // Doubles the step: A(Ax + C) + C = A²x + (CA + C). The addend is updated first because it
        // needs the old multiplier.
        step_c = step_c * step_a + step_c;
        step_a *= step_a;
        k >>= 1;
    }
    return state * a + c;
}

// An operand: a register's elements, or one constant for every element.
struct Operand {
    const f32* base; // null for a constant
    Lanes constant;
};

Operand register_operand(f32* const* bases, u32 index) {
    return {bases[index], splat_lanes(0.0f)};
}
Operand constant_operand(const u32* at) {
    // A constant can start at any word of the program, so it has no 16-byte alignment to rely on.
    return {nullptr, load_lanes_unaligned(at)};
}

template <class Op> void apply_binary(f32* dst, Operand x, Operand y, u32 batch, Op op) {
    // Choosing the operand kinds once, outside the loops, keeps the test out of them. Each element
    // is loaded before it is stored, so the destination may be the same register as an operand.
    if (!x.base && !y.base) {
        Lanes value = op(x.constant, y.constant);
#pragma GCC unroll 8
        for (u32 i = 0; i < batch; ++i)
            store_lanes(dst + 4 * i, value);
        return;
    }
    if (x.base && y.base) {
#pragma GCC unroll 8
        for (u32 i = 0; i < batch; ++i)
            store_lanes(dst + 4 * i, op(load_lanes(x.base + 4 * i), load_lanes(y.base + 4 * i)));
        return;
    }
    // One register and one constant: the constant stays in a register for the whole loop.
    if (x.base) {
#pragma GCC unroll 8
        for (u32 i = 0; i < batch; ++i)
            store_lanes(dst + 4 * i, op(load_lanes(x.base + 4 * i), y.constant));
        return;
    }
#pragma GCC unroll 8
    for (u32 i = 0; i < batch; ++i)
        store_lanes(dst + 4 * i, op(x.constant, load_lanes(y.base + 4 * i)));
}

template <class Op> void apply_unary(f32* dst, Operand x, u32 batch, Op op) {
    if (!x.base) {
        Lanes value = op(x.constant);
#pragma GCC unroll 8
        for (u32 i = 0; i < batch; ++i)
            store_lanes(dst + 4 * i, value);
        return;
    }
#pragma GCC unroll 8
    for (u32 i = 0; i < batch; ++i)
        store_lanes(dst + 4 * i, op(load_lanes(x.base + 4 * i)));
}

template <class Op>
const u32* run_binary(const u32* pc, u32 form, f32* const* bases, u32 batch, Op op) {
    // pc is already past the opcode: word 0 is the destination and the operands follow. In form 2
    // the constant fills words 1 to 4, which puts the register at word 5.
    f32* dst = bases[pc[0]];
    switch (form) {
    case 0:
        apply_binary(dst, register_operand(bases, pc[1]), register_operand(bases, pc[2]), batch,
                     op);
        break;
    case 1:
        apply_binary(dst, register_operand(bases, pc[1]), constant_operand(pc + 2), batch, op);
        break;
    case 2:
        apply_binary(dst, constant_operand(pc + 1), register_operand(bases, pc[5]), batch, op);
        break;
    default:
        apply_binary(dst, constant_operand(pc + 1), constant_operand(pc + 5), batch, op);
        break;
    }
    // One less than the instruction's length, since the caller has consumed the opcode.
    return pc + form_words[form] - 1;
}

template <class Op>
const u32* run_unary(const u32* pc, bool constant, f32* const* bases, u32 batch, Op op) {
    f32* dst = bases[pc[0]];
    if (constant) {
        apply_unary(dst, constant_operand(pc + 1), batch, op);
        return pc + 5;
    }
    apply_unary(dst, register_operand(bases, pc[1]), batch, op);
    return pc + 2;
}

void run_random(f32* dst, u32 batch) {
    // One atomic step for the whole batch; the draws are then the same sequence stepped here.
    u32 state = take_vector_field_draws(4 * batch);
    for (u32 i = 0; i < batch; ++i) {
        f32 draws[4];
        for (f32& draw : draws) {
            // Step first, then convert: the state taken is the one before the first draw.
            // vector_field_random does the same, so both follow one sequence.
            state = lcg_step(state);
            draw = lcg_fraction(state);
        }
        store_lanes(dst + 4 * i, make_lanes(draws[3], draws[2], draws[1], draws[0]));
    }
}

} // namespace

f32 vector_field_random() {
    return lcg_fraction(lcg_step(take_vector_field_draws(1)));
}

// Reserves count draws and returns the state before them; the caller steps through its share
// privately. When another thread gets in between, the failed exchange reloads state and the jump
// is computed again from the new value.
u32 take_vector_field_draws(u32 count) {
    u32 state = random_state.load(std::memory_order_relaxed);
    // Relaxed: the state orders nothing else; the exchange alone makes each draw unique.
    while (
        !random_state.compare_exchange_weak(state, jump(state, count), std::memory_order_relaxed))
        ;
    return state;
}

void set_vector_field_random_state(u32 state) {
    random_state.store(state, std::memory_order_relaxed);
}

u32 vector_field_random_state() {
    return random_state.load(std::memory_order_relaxed);
}

void run_vector_field_program(const u32* program, u32 batch,
                              const VectorFieldRegisters& registers) {
    f32* const* bases = registers.bases;
    const u32* pc = program;
    for (;;) {
        u32 opcode = *pc++;
        // Words above the end opcode are skipped one at a time, just as the validator counts them.
        if (opcode > field_op_end)
            continue;
        if (opcode == field_op_end)
            return;
        u32 form = opcode & 3;
        // Clearing the low two bits gives the group. Opcode 29 falls in group 28 as a normalize
        // with a constant operand, and 34 falls in group 32, where random is told apart from sin.
        switch (opcode & ~3u) {
        case field_op_add:
            pc = run_binary(pc, form, bases, batch, [](Lanes a, Lanes b) { return a + b; });
            break;
        case field_op_sub:
            pc = run_binary(pc, form, bases, batch, [](Lanes a, Lanes b) { return a - b; });
            break;
        case field_op_mul:
            pc = run_binary(pc, form, bases, batch, [](Lanes a, Lanes b) { return a * b; });
            break;
        case field_op_div:
            pc = run_binary(pc, form, bases, batch, [](Lanes a, Lanes b) { return a / b; });
            break;
        case field_op_dot:
            pc = run_binary(pc, form, bases, batch, dot_lanes);
            break;
        case field_op_cross:
            pc = run_binary(pc, form, bases, batch, cross_lanes);
            break;
        case field_op_select_positive:
            pc = run_binary(pc, form, bases, batch, select_positive_lanes);
            break;
        case field_op_normalize: // 28 to 31: normalize and move
            if (opcode < field_op_move)
                pc = run_unary(pc, opcode & 1, bases, batch,
                               [](Lanes a) { return a / sqrt_lanes(dot_lanes(a, a)); });
            else
                pc = run_unary(pc, opcode & 1, bases, batch, [](Lanes a) { return a; });
            break;
        default: // 32 to 34: sin and random
            if (opcode == field_op_random) {
                run_random(bases[pc[0]], batch);
                pc += 1;
            } else {
                pc = run_unary(pc, opcode & 1, bases, batch, sin_lanes);
            }
            break;
        }
    }
}

void evaluate_vector_field_program(const u32* program, u32 register_count, u32 n,
                                   const VectorFieldChannels& channels,
                                   const VectorFieldScratch& scratch) {
    if (n == 0)
        return;
    // Registers below the channel count live in the caller's arrays; only the rest need scratch
    // memory.
    u32 temporaries = register_count > channels.count ? register_count - channels.count : 0;
    u32 batch = n < max_vector_field_batch ? n : max_vector_field_batch;
    // Each point takes 16 bytes per temporary: with 3 temporaries, 1000 bytes of scratch hold 1000
    // / 48 = 20 points. Without temporaries the product is 0, so the division by zero is not
    // reached.
    if (u64(temporaries) * 16 * batch > scratch.size)
        batch = scratch.size / (temporaries * 16);
    if (batch == 0)
        return; // not one point's temporaries fit

    f32* bases[max_vector_field_registers];
    u32 strides[max_vector_field_registers];
    u32 channel_count =
        channels.count < max_vector_field_registers ? channels.count : max_vector_field_registers;
    for (u32 k = 0; k < channel_count; ++k)
        strides[k] = channels.strides[k];
    // Temporaries lie one after another, each batch * 16 bytes long: with batches of 20, the
    // second starts at byte 320.
    for (u32 k = 0; k < temporaries && channel_count + k < max_vector_field_registers; ++k) {
        bases[channel_count + k] =
            reinterpret_cast<f32*>(static_cast<u8*>(scratch.buffer) + u64(k) * batch * 16);
        strides[channel_count + k] = 16;
    }
    VectorFieldRegisters registers{register_count, bases, strides};
    for (u32 h = 0; h < n; h += batch) {
        // Only the channels move on. Temporaries are reused and still hold the previous batch's
        // values. The channel strides serve only this move; within a batch, instructions step 16
        // bytes per element.
        for (u32 k = 0; k < channel_count; ++k)
            bases[k] = reinterpret_cast<f32*>(reinterpret_cast<u8*>(channels.bases[k]) +
                                              u64(h) * channels.strides[k]);
        // The last batch may be short: 50 points in batches of 20 run as 20, 20 and 10.
        run_vector_field_program(program, n - h < batch ? n - h : batch, registers);
    }
}

const char* validate_vector_field_program(const u32* words, u64 word_count, u32 register_count) {
    u64 at = 0;
    while (at < word_count) {
        u32 opcode = words[at];
        // A run stops here too, so the words after the first end opcode are not examined.
        if (opcode == field_op_end)
            return nullptr;
        u32 length = instruction_words(opcode);
        // Comes before the operand reads below, which it keeps inside the program.
        if (at + length > word_count)
            return "an instruction past the program";
        if (opcode < field_op_end) {
            // Register operands: the destination, then a and b where the form has them.
            u32 registers[3] = {words[at + 1], 0, 0};
            u32 count = 1;
            if (opcode < field_op_normalize) {
                u32 form = opcode & 3;
                if (form == 0 || form == 1)
                    registers[count++] = words[at + 2];
                if (form == 0)
                    registers[count++] = words[at + 3];
                // Opcode, destination and a four-word constant come first, which puts register b
                // at word 6.
                if (form == 2)
                    registers[count++] = words[at + 6];
            } else if (opcode < field_op_random && !(opcode & 1)) {
                registers[count++] = words[at + 2];
            }
            for (u32 i = 0; i < count; ++i) {
                if (registers[i] >= register_count)
                    return "a register index at or above the register count";
            }
        }
        at += length;
    }
    return "no end opcode";
}

bool vector_field_constant_at(const u32* words, u64 word_count, u64 word) {
    u64 at = 0;
    // Walks whole instructions from the start, because a word's value alone cannot tell a constant
    // from an opcode or a register index.
    while (at < word_count && at <= word) {
        u32 opcode = words[at];
        if (opcode == field_op_end)
            return false;
        u64 first = 0, second = 0; // word offsets of the instruction's constants; 0 for none
        if (opcode < field_op_normalize) {
            u32 form = opcode & 3;
            // Form 1 has a register before its constant, forms 2 and 3 start with one. Constants
            // begin at word 2 or later, so 0 is free to mean none.
            first = form == 1 ? at + 3 : form >= 2 ? at + 2 : 0;
            second = form == 3 ? at + 6 : 0;
        } else if (opcode < field_op_random && (opcode & 1)) {
            first = at + 2;
        }
        // Only a constant's first word matches; an offset into its middle would let a 16-byte
        // write spill over the next instruction.
        if ((first && first == word) || (second && second == word))
            return true;
        at += instruction_words(opcode);
    }
    return false;
}

bool VectorFieldProgram::end(PodArray<u8>& program) {
    u32 size = program.size();
    if (!program.resize(size + 4))
        return false;
    u32 word = field_op_end;
    std::memcpy(program.data() + size, &word, 4);
    return true;
}

bool VectorFieldProgram::append(PodArray<u8>& program, const void* bytes, u32 size) {
    auto ends_with_end = [](const u8* data, u32 length) {
        u32 word;
        // Tested before the read, so an empty program's data is not touched.
        if (length < 4)
            return false;
        std::memcpy(&word, data + length - 4, 4);
        return word == field_op_end;
    };
    // An end left in the middle would stop the run before the appended instructions.
    bool removed = ends_with_end(program.data(), program.size());
    if (removed)
        program.resize(program.size() - 4);
    if (ends_with_end(static_cast<const u8*>(bytes), size))
        size -= 4;
    u32 at = program.size();
    if (!program.resize(at + size))
        return false;
    if (size != 0)
        std::memcpy(program.data() + at, bytes, size);
    // The end comes back only if the program had one. Joining from an empty array therefore leaves
    // it open, and the caller closes it once with end. After a false return the program may lack
    // its end and must not be run.
    return removed ? end(program) : true;
}

} // namespace korvalin

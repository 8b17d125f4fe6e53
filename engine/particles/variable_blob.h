// VariableBlob: a compiled vector-field program with its named variables, the whole content of a
// "vector_field" resource and the tail of the vector-field blocks inside particle programs.
//
//   offset 0   u32 reserved
//          4   u32 register count (the caller's channels included)
//          8   u32 P, the program's bytes
//         12   u32 V, the variable count
//         16   P bytes of program words (vector_field_program.h)
//     16 + P   V x {u32 name id (IdHash32), u32 value offset from byte 16}
//
// A variable's value offset points at a 16-byte constant operand of the program: setting the
// variable overwrites that constant, so parameters and time reach the program as constants.
//
// Ownership: blobs are the caller's bytes. Threads: setting a variable writes the blob, so a blob
// shared by several threads is set and run on a private copy. Failure: validate_variable_blob
// says whether outside bytes may be run at all; everything else trusts a blob it has passed.
#pragma once

#include "foundation/types.h"
#include "resource/resource_type_of.h"

namespace korvalin {

struct VariableBlob {
    u32 reserved;
    u32 register_count;
    u32 program_size;
    u32 variable_count;

    const u32* program() const { return reinterpret_cast<const u32*>(this + 1); }
    u64 size() const { return 16 + u64(program_size) + 8 * u64(variable_count); }

    // Writes the 16 bytes of value at every variable of that name id; a blob without it is
    // unchanged.
    static void set_vector4(VariableBlob* blob, u32 id, const f32* value);
};
static_assert(sizeof(VariableBlob) == 16);

// Null when a run of the blob's program with channel_count caller channels stays inside its
// registers and words: a register count from channel_count to 64, a program of whole words that
// passes validate_vector_field_program, the variable table inside size bytes, and every variable's
// 16-byte value on a constant operand of the program, so that setting it changes no instruction.
// Otherwise what is wrong. data needs 4-byte alignment.
const char* validate_variable_blob(const void* data, u64 size, u32 channel_count);

template <> struct ResourceTypeOf<VariableBlob> {
    static constexpr const char* name = "vector_field";
};

} // namespace korvalin

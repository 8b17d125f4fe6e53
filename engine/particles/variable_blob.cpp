/*
 * Sets named variables in a compiled vector-field program and checks that a blob may be run at
 * all. Both functions find the variable table right behind the program words and walk its
 * eight-byte entries. The setter checks no bounds itself: it relies on the validator having proved
 * that each value offset lands on a constant inside the program.
 */
#include "particles/variable_blob.h"

#include "particles/vector_field_program.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

void VariableBlob::set_vector4(VariableBlob* blob, u32 id, const f32* value) {
    u8* program = reinterpret_cast<u8*>(blob + 1);
    const u8* table = program + blob->program_size;
    for (u32 i = 0; i < blob->variable_count; ++i) {
        u32 entry[2];
        std::memcpy(entry, table + 8 * u64(i), sizeof entry);
        if (entry[0] == id)
            std::memcpy(program + entry[1], value, 16);
    }
}

const char* validate_variable_blob(const void* data, u64 size, u32 channel_count) {
    if (size < sizeof(VariableBlob))
        return "shorter than its header";
    if (reinterpret_cast<uintptr_t>(data) % 4 != 0)
        return "not 4-byte aligned";
    const auto& blob = *static_cast<const VariableBlob*>(data);
    if (blob.register_count < channel_count || blob.register_count > max_vector_field_registers)
        return "a register count outside its channels and 64";
    if (blob.program_size % 4 != 0)
        return "a program that is not whole words";
    // Must pass before the program and the table are read below. size() adds in 64 bits, so huge
    // counts cannot wrap to a small total.
    if (blob.size() > size)
        return "a program or variable table past the data";
    if (const char* fault = validate_vector_field_program(blob.program(), blob.program_size / 4,
                                                          blob.register_count))
        return fault;
    const u8* table = reinterpret_cast<const u8*>(blob.program()) + blob.program_size;
    for (u32 i = 0; i < blob.variable_count; ++i) {
        u32 entry[2];
        std::memcpy(entry, table + 8 * u64(i), sizeof entry);
        // Summed in 64 bits: an offset of 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and pass.
        if (u64(entry[1]) + 16 > blob.program_size)
            return "a variable value outside the program";
        if (entry[1] % 4 != 0 ||
            !vector_field_constant_at(blob.program(), blob.program_size / 4, entry[1] / 4))
            return "a variable value that is not a constant of the program";
    }
    return nullptr;
}

} // namespace korvalin

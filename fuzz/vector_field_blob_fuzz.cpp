// Feeds arbitrary bytes to the "vector_field" blob check. What it accepts is run, as a field's
// programs are, over a few points with its variables set, from a block of exactly the input's size:
// a run must stay inside its words, its registers and the scratch.
#include "fuzz/fuzz_check.h"
#include "particles/variable_blob.h"
#include "particles/vector_field_program.h"

#include <cstring>
#include <memory>

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::unique_ptr<u32[]> exact(new u32[size / 4 + 1]);
    if (size != 0)
        std::memcpy(exact.get(), data, size);
    if (validate_variable_blob(exact.get(), size, 2))
        return 0;
    auto* blob = reinterpret_cast<VariableBlob*>(exact.get());
    check(blob->size() <= size);
    // Every variable slot is written, as scripts and the engine do before a run.
    const u32* table = blob->program() + blob->program_size / 4;
    const f32 value[4] = {1, 2, 3, 4};
    for (u32 i = 0; i < blob->variable_count; ++i)
        VariableBlob::set_vector4(blob, table[2 * i], value);

    // 130 points: a batch of 128 and one of 2, or smaller ones when the temporaries are many.
    constexpr u32 n = 130;
    struct alignas(16) Vec4 {
        f32 v[4];
    };
    std::unique_ptr<Vec4[]> points(new Vec4[n]());
    std::unique_ptr<Vec4[]> results(new Vec4[n]());
    std::unique_ptr<Vec4[]> scratch(new Vec4[vector_field_scratch_bytes / 16]);
    f32* bases[] = {points[0].v, results[0].v};
    const u32 strides[] = {16, 16};
    evaluate_vector_field_program(blob->program(), blob->register_count, n, {2, bases, strides},
                                  {vector_field_scratch_bytes, scratch.get()});
    return 0;
}

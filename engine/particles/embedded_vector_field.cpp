/*
 * At load, a block's counts, channel offsets and blob are checked against its component; a run
 * then uses the same words unchecked. The run patches its variables into a copy of the blob and
 * points the program's registers at the particles' own channel memory, so no particle data is
 * gathered first.
 */
#include "particles/embedded_vector_field.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "particles/particle_effect_resource.h"
#include "particles/variable_blob.h"
#include "particles/vector_field_program.h"

namespace korvalin {

void run_embedded_vector_field(const u32* block, const ParticleStorageView& view, u32 first, u32 n,
                               const EmbeddedVariable* variables, u32 variable_count) {
    if (n == 0)
        return;
    u32 channel_count = block[0];
    u32 length = block[17];
    ScopedTempAllocator temp(thread_temp_pool());
    auto* blob = static_cast<VariableBlob*>(temp.allocate(length, 16).pointer);
    void* scratch = temp.allocate(vector_field_scratch_bytes, 16).pointer;
    if (!blob || !scratch)
        return;
    std::memcpy(blob, block + embedded_vector_field_fixed_words, length);
    for (u32 i = 0; i < variable_count; ++i)
        VariableBlob::set_vector4(blob, variables[i].name, variables[i].value);
    f32* bases[max_particle_channels];
    u32 strides[max_particle_channels];
    for (u32 k = 0; k < channel_count; ++k) {
        // A particle takes 16 bytes of a vector channel, so first = 3 starts 48 bytes in, and a
        // channel that starts aligned stays aligned for any first.
        bases[k] = reinterpret_cast<f32*>(view.channel(block[1 + k]) + 16 * u64(first));
        strides[k] = 16;
    }
    evaluate_vector_field_program(blob->program(), blob->register_count, n,
                                  {channel_count, bases, strides},
                                  {vector_field_scratch_bytes, scratch});
}

const char* check_embedded_vector_field(const ParticleComponent& component, const u32* block,
                                        u64 room, u64& bytes) {
    bytes = 4 * u64(embedded_vector_field_fixed_words);
    if (bytes > room)
        return "an embedded vector field past its component";
    u32 channels = block[0], length = block[17];
    if (channels > max_particle_channels)
        return "an embedded vector field of more than 16 channels";
    for (u32 k = 0; k < channels; ++k) {
        if (!particle_channel_at(component, block[1 + k], 16))
            return "an embedded vector field channel outside the layout or not a vector";
        // The start scales with capacity: offset 4 passes with capacity 8 (32 bytes) but fails
        // with capacity 6 (24).
        if (u64(component.capacity) * block[1 + k] % 16 != 0)
            return "an embedded vector field channel that does not start 16-byte aligned";
    }
    // The subtraction cannot wrap, as bytes > room has already returned: room 100 leaves 28 bytes
    // for the blob.
    if (length % 4 != 0 || length > room - bytes)
        return "an embedded vector field past its component";
    bytes += length;
    return validate_variable_blob(block + embedded_vector_field_fixed_words, length, channels);
}

} // namespace korvalin

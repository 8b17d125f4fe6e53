/*
 * Runs particle programs one instruction at a time: each runner packs its arguments into a
 * context, and a shared dispatcher reads the opcode at the cursor and calls that opcode's handler
 * with the context. Cursor and view travel as pointers, so what a handler changes in them reaches
 * the next instruction and the caller. Beside the runners stand swap deletion over the channel
 * arrays, ten-key curve evaluation, a seeded draw and appending to the command buffer.
 */
#include "particles/particle_program.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/render_opcodes.h"
#include "particles/spawn_opcodes.h"
#include "particles/update_opcodes.h"

#include <cmath>

namespace korvalin {

namespace {

// The key span x falls in, as both curve kinds pick it: i with x in (t[i], t[i + 1]], 9 past the
// last key, -1 before the first key (or for NaN); blend says whether to mix keys i and i + 1 by f.
struct Span {
    i32 i;
    f32 f;
    bool blend;
};

// Expects ascending times, as curve_times_ascend checks. An x equal to a key belongs to the span
// ending there: with keys 0, 0.5, 1, x = 0.5 gives i = 0, f = 1.
Span span(const f32* t, f32 x) {
    i32 i = 0;
    while (i < 9 && x > t[i + 1])
        ++i;
    if (i == 9)
        return {9, 0.0f, false};
    if (!(x >= t[0]))
        return {-1, 0.0f, false};
    // With ascending times only x == t[0] == t[1] gets here, since a later span is entered only by
    // x > t[i].
    if (t[i + 1] == t[i])
        return {i, 0.0f, false}; // no division by an empty span
    return {i, (x - t[i]) / (t[i + 1] - t[i]), true};
}

// The cursor is past the opcode before the handler runs, so the handler starts at its operands and
// has to step over them. The opcode is the table index, so row k must hold opcode k.
template <class Context>
void run(const ParticleOpcode<Context>* table, const u32** cursor, Context& context) {
    u32 opcode = *(*cursor)++;
    if (auto handler = table[opcode].handler)
        handler(&context);
}

} // namespace

void ParticleStorageView::init(ParticleStorageView& view, ParticleStorage& storage, u32 count) {
    view.base = reinterpret_cast<u8*>(&storage) + storage.data_offset;
    view.count = count;
    view.capacity = storage.component->capacity;
    view.layout = &storage.component->channel_count;
}

// Needs index < count. The moved particle now sits at index, so a loop that deletes must look at
// the same index again.
void ParticleStorageView::remove(u32 index) {
    --count;
    u8* array = base;
    for (u32 c = 0; c < layout[0]; ++c) {
        u32 size = layout[2 + c];
        std::memcpy(array + u64(index) * size, array + u64(count) * size, size);
        // Arrays are spaced by capacity, not count: with capacity 100 and a first channel of 16
        // bytes, the second array starts at byte 1600.
        array += u64(capacity) * size;
    }
}

f32 FloatCurve::evaluate(const FloatCurve& curve, f32 x) {
    Span s = span(curve.t, x);
    // Outside the keys the end values hold: -1 takes key 0, and 9 takes the last key.
    if (!s.blend)
        return curve.v[s.i < 0 ? 0 : s.i];
    return (1.0f - s.f) * curve.v[s.i] + s.f * curve.v[s.i + 1];
}

Vector3 VectorCurve::evaluate(const VectorCurve& curve, f32 x) {
    Span s = span(curve.t, x);
    const f32* a = curve.v[s.i < 0 ? 0 : s.i];
    if (!s.blend)
        return {a[0], a[1], a[2]};
    // Read only when blending, where i is at most 8; past the last key i + 1 would leave the
    // array.
    const f32* b = curve.v[s.i + 1];
    return {(1.0f - s.f) * a[0] + s.f * b[0], (1.0f - s.f) * a[1] + s.f * b[1],
            (1.0f - s.f) * a[2] + s.f * b[2]};
}

bool curve_times_ascend(const u32* times) {
    for (u32 k = 0; k < 10; ++k) {
        f32 t = operand_f32(times + k);
        // NaN needs its own test because t < previous is false for it. Equal neighbours pass.
        if (std::isnan(t) || (k > 0 && t < operand_f32(times + k - 1)))
            return false;
    }
    return true;
}

f32 particle_draw(u32& seed) {
    // Unsigned arithmetic wraps modulo 2^32; seed 0 becomes 1013904223 and gives about 0.236.
    seed = seed * 1664525u + 1013904223u;
    return f32(seed) * (1.0f / 4294967296.0f);
}

bool append_particle_command(ParticleCommandBuffer& commands, ParticleCommandKind kind,
                             const void* record, u32 size) {
    u32 at = commands.size();
    if (!commands.resize(at + 4 + size))
        return false;
    // Records are packed without padding: a SpawnCommand takes 4 + 32 bytes, so the next kind
    // starts 36 bytes on.
    std::memcpy(commands.data() + at, &kind, 4);
    if (size != 0)
        std::memcpy(commands.data() + at + 4, record, size);
    return true;
}

void run_particle_render_program(const u32** cursor, ParticleStorageView* view, u8* vertices,
                                 u32 vertex_stride, f32 t, const Matrix4x4* camera, u8* state,
                                 u32 state_stride) {
    // Filled by position, so the arguments must keep the order of the context's fields.
    RenderProgramContext context{cursor, view,   vertices, vertex_stride,
                                 t,      camera, state,    state_stride};
    run(particle_render_opcodes, cursor, context);
}

void run_particle_spawn_program(const u32** cursor, ParticleStorageView* view, u32 n,
                                const Matrix4x4* emitter, const f32* inherited_velocity, u32* seed,
                                const Matrix4x4* node_matrices, u32 node_count,
                                const f32* variables) {
    SpawnProgramContext context{cursor, view,          n,          emitter,  inherited_velocity,
                                seed,   node_matrices, node_count, variables};
    run(particle_spawn_opcodes, cursor, context);
}

void run_particle_update_program(u32 component, const u32** cursor, u8** state_cursor,
                                 ParticleStorageView* view, f32 dt, f32 t, f32 time,
                                 const Matrix4x4* transform, const f32* emitter_velocity,
                                 ParticleCommandBuffer* commands, PodArray<f32>* variables,
                                 u32* seed, ParticleCollisionCache* collision_cache,
                                 const void* effect) {
    UpdateProgramContext context{component,
                                 cursor,
                                 state_cursor,
                                 view,
                                 dt,
                                 t,
                                 time,
                                 transform,
                                 emitter_velocity,
                                 commands,
                                 variables,
                                 seed,
                                 collision_cache,
                                 effect};
    run(particle_update_opcodes, cursor, context);
}

} // namespace korvalin

// Particle programs: the SPAWN, UPDATE and RENDER programs of a particle effect, run one
// instruction at a time over a range of particles stored structure-of-arrays (one contiguous
// channel array per attribute). Every instruction is a whole-array pass; its handler comes from
// its runner's {opcode, handler} table (spawn_opcodes.h, update_opcodes.h, render_opcodes.h).
//
// A program is u32 opcodes, each followed by its operand block of 32-bit fields. An operand naming
// a channel holds the channel's offset in one particle's record as if particles were stored
// record by record; the channel's array starts at view base + capacity x offset. Vector channels
// hold four f32 per particle.
//
// Ownership: programs are effect resource data (read only); views, seeds, variables, working
// areas and command buffers are the caller's. Threads: the spawn and update runners run on the
// particle job's workers, one instance per task; what an instruction writes belongs to its
// instance or its step, apart from the process-wide generators.
// Failure: runners trust their program. The effect's load has checked every instruction against
// its runner's table (validate_particle_effect), so a runner never meets an opcode outside it.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"

#include <cstring>

namespace korvalin {

struct ParticleComponent;
struct ParticleStorage;
class ParticleCollisionCache;

// One component's particle range as the instructions see it.
struct ParticleStorageView {
    u8* base;          // the particle data
    u32 count;         // slots the instruction processes
    u32 capacity;      // the channel stride factor
    const u32* layout; // channel count, bytes per particle, then one element size per channel

    static void init(ParticleStorageView& view, ParticleStorage& storage, u32 count);
    // Deletes particle index by moving the last one into its slot: order is not kept.
    void remove(u32 index);

    u8* channel(u32 offset) const { return base + u64(capacity) * offset; }
};

// Key-frame curves of ten keys, times ascending, stored inline in operand blocks.
struct FloatCurve {
    f32 t[10];
    f32 v[10];
    static f32 evaluate(const FloatCurve& curve, f32 x);
};
static_assert(sizeof(FloatCurve) == 80);

struct VectorCurve {
    f32 t[10];
    f32 v[10][3];
    static Vector3 evaluate(const VectorCurve& curve, f32 x);
};
static_assert(sizeof(VectorCurve) == 160);

// Whether the ten key times at times (a curve inline in an operand block) ascend and none is NaN:
// what the effect's load asks of every curve.
bool curve_times_ascend(const u32* times);

// The instance's random source: seed = seed x 1664525 + 1013904223, the new seed as a fraction.
// The fraction is 1.0 from a seed of 0xFFFFFF80 up (the conversion to f32 rounds).
f32 particle_draw(u32& seed);

enum ParticleCommandKind : u32 {
    particle_command_none = 0,
    particle_command_spawn = 1,
    particle_command_height_grid = 2,
    particle_command_debug_lines = 3,
    particle_command_raycast = 4,
    particle_command_vector_field = 5,
};

struct SpawnCommand {
    u32 component;
    f32 position[3];
    f32 velocity[3];
    u32 count;
};
static_assert(sizeof(SpawnCommand) == 32);

struct HeightGrid;
struct HeightGridCommand {
    HeightGrid* grid; // in the working area
    f32 reference_height;
    u32 unused;
};
static_assert(sizeof(HeightGridCommand) == 16);

// Followed by count lines of {start x, y, z, end x, y, z}.
struct DebugLinesCommand {
    u32 count;
};

struct RaycastCommand {
    u32 component;
    u32 particle;
    f32 origin[3];
    f32 direction[3];
    u32 query_flags;
    u32 unused;
    u64 filter[2];
};
static_assert(sizeof(RaycastCommand) == 56);

// Followed by count sample positions of four f32.
struct VectorFieldCommand {
    u32 component;
    u32 target_channel;
    u32 field; // IdHash32 of the field's name
    f32 min[3];
    f32 max[3];
    u32 count;
};
static_assert(sizeof(VectorFieldCommand) == 40);

// Commands update instructions leave for the particle job, each a u32 kind and its record.
using ParticleCommandBuffer = PodArray<u8>;

// Appends kind and size bytes of record; false, with the buffer as it was, without memory.
bool append_particle_command(ParticleCommandBuffer& commands, ParticleCommandKind kind,
                             const void* record, u32 size);

struct RenderProgramContext {
    const u32** cursor;
    ParticleStorageView* view;
    u8* vertices;
    u32 vertex_stride;
    f32 t; // the effect's time over its duration, in [0, 1]
    const Matrix4x4* camera;
    u8* state;
    u32 state_stride;
};

struct SpawnProgramContext {
    const u32** cursor;
    ParticleStorageView* view; // live plus new particles; the new ones are the last n slots
    u32 n;
    const Matrix4x4* emitter;
    const f32* inherited_velocity; // three f32
    u32* seed;
    const Matrix4x4* node_matrices; // the linked object's nodes' world matrices, or null
    u32 node_count;                 // how many node_matrices holds
    const f32* variables;           // three f32 per effect variable
};

struct UpdateProgramContext {
    u32 component;
    const u32** cursor;
    u8** state_cursor; // into the working area
    ParticleStorageView* view;
    f32 dt;
    f32 t;
    f32 time; // the effect's time as programs see it (program_time, running_clock.h)
    const Matrix4x4* transform;
    const f32* emitter_velocity; // three f32
    ParticleCommandBuffer* commands;
    PodArray<f32>* variables; // three f32 per effect variable
    u32* seed;
    ParticleCollisionCache* collision_cache;
    // The effect resource the component belongs to: instructions that ask another component for
    // particles bound their asks by its capacity.
    const void* effect;
};

// A row of a runner's table; a runner indexes its table by opcode.
template <class Context> struct ParticleOpcode {
    u64 opcode;
    void (*handler)(Context* context);
};

// Each runs the instruction at *cursor and leaves the cursor after it.
void run_particle_render_program(const u32** cursor, ParticleStorageView* view, u8* vertices,
                                 u32 vertex_stride, f32 t, const Matrix4x4* camera, u8* state,
                                 u32 state_stride);
void run_particle_spawn_program(const u32** cursor, ParticleStorageView* view, u32 n,
                                const Matrix4x4* emitter, const f32* inherited_velocity, u32* seed,
                                const Matrix4x4* node_matrices, u32 node_count,
                                const f32* variables);
void run_particle_update_program(u32 component, const u32** cursor, u8** state_cursor,
                                 ParticleStorageView* view, f32 dt, f32 t, f32 time,
                                 const Matrix4x4* transform, const f32* emitter_velocity,
                                 ParticleCommandBuffer* commands, PodArray<f32>* variables,
                                 u32* seed, ParticleCollisionCache* collision_cache,
                                 const void* effect);

// Operand fields, read where they lie (a program is only 4-byte aligned).
inline f32 operand_f32(const u32* at) {
    f32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace korvalin

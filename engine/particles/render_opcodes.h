// The RENDER program's opcode table: 17 opcodes that turn each particle into one output record of
// its visualizer (particle_program.h), called a vertex here: for billboards the instance vertex
// the billboard shader reads. Every opcode writes one field of the vertices of slots [0, count),
// vertex i at vertices + i x vertex_stride, reading particle channels, fields an earlier
// instruction wrote, the camera and t; cull_invisible drops vertices and lowers the view's count
// (the channels keep theirs), so later instructions see only the kept vertices in their new order.
//
// Conventions: a vertex offset is a byte offset inside the vertex, and a word index adds 4 x index
// to it; vertex fields are read and written unaligned (element formats may be 2 or 6 bytes). C
// is the camera matrix (rows: x axis, viewing direction, up axis, position); dot products with
// its rows use x, y, z. life(x) = age / lifetime from two f32 channels. No opcode draws random
// numbers or allocates.
//
// The table is read-only and shared by every thread that runs render programs. Operand blocks are
// trusted at run time: validate_render_program is what the effect's load checks them with.
#pragma once

#include "particles/particle_program.h"

namespace korvalin {

struct ParticleComponent;
struct ParticleRenderProgram;

enum RenderOpcode : u32 {
    render_write_vector = 0,
    render_write_constant_at = 1,
    render_write_constant = 2,
    render_size_over_life = 3,
    render_frame_pair = 4,
    render_packed_color = 5,
    render_write_float_at = 6,
    render_velocity_angle = 7,
    render_write_floor = 8,
    render_distance_fade = 9,
    render_cull_invisible = 10,
    render_stretch_by_speed = 11,
    render_velocity_axes = 12,
    render_write_direction = 13,
    render_aspect = 14,
    render_float_color = 15,
    render_rotate_axes = 16,
};

constexpr u32 particle_render_opcode_count = 17;

extern const ParticleOpcode<RenderProgramContext>
    particle_render_opcodes[particle_render_opcode_count];

// A vertex offset operand that names no field (distance_fade, cull_invisible).
constexpr u32 no_vertex_field = 0xFFFFFFFFu;

// Null when every instruction of a visualizer's RENDER program (record: the visualizer record,
// just after its kind word) can run in place: opcodes inside the table, operand blocks inside the
// record, channel operands starting a channel of the element size they need (packed_color's and
// float_color's multiplier only with their flag set), vertex offsets plus their field's size (word
// indices included) inside the output size, state offsets plus 12 inside the scratch bytes per
// particle, curve keys ascending. Otherwise what is wrong. The record's own fields (sizes, program
// offset and steps inside it) must have been checked.
const char* validate_render_program(const ParticleComponent& component,
                                    const ParticleRenderProgram& program, const u8* record);

} // namespace korvalin

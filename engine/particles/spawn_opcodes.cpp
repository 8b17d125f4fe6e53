/*
 * Runs the instructions that give newly spawned particles their starting values, and checks such a
 * program before it is run. Each handler builds a Spawn, which takes the operand block at the
 * context's cursor, moves the cursor on to the next instruction and covers the newest particles of
 * the view. The handler then fills channels from operands, random draws, the emission matrix and
 * inherited velocity. Handlers do not test channels, table offsets or variable indices themselves;
 * validate_spawn_program walks the same block layout first and returns a text for the first fault,
 * so a change to a block's layout has to be made in both.
 */
#include "particles/spawn_opcodes.h"

#include "foundation/text/id_hash.h"
#include "particles/embedded_vector_field.h"
#include "particles/lanes.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_vectors.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr f32 two_pi = 6.2831855f;
constexpr f32 pi = 3.1415927f;
constexpr u32 no_variable = 0xFFFFFFFFu;

// A unit vector across d, picked away from the axis d is closest to.
Vector3 perpendicular(Vector3 d) {
    // For a unit d neither cross product can vanish: with |d.z| at 0.5 or more, crossing with x
    // leaves a length of at least 0.5, and otherwise crossing with z leaves at least 0.86. One
    // fixed axis would give zero for a d parallel to it.
    return std::fabs(d.z) >= 0.5f ? normalize(cross(d, {1, 0, 0})) : normalize(cross({0, 0, 1}, d));
}
Vector3 row(const Matrix4x4& m, int r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}
// Row-vector convention: rows 0 to 2 are the images of the axes and row 3 is the translation, left
// out here so that directions and velocities do not pick up the emitter's position. The rows are
// not normalized, so any scale in them carries over.
Vector3 rotate(const Matrix4x4& e, Vector3 v) {
    return row(e, 0) * v.x + row(e, 1) * v.y + row(e, 2) * v.z;
}
Vector3 transform(const Matrix4x4& e, Vector3 v) {
    return rotate(e, v) + row(e, 3);
}
// (v, 1) x m, as a row vector.
Vector3 transform_point(Vector3 v, const Matrix4x4& m) {
    return transform(m, v);
}

Vector3 vector3_at(const u32* at) {
    return {operand_f32(at), operand_f32(at + 1), operand_f32(at + 2)};
}

// One instruction's view of its context: operands, new slots, draws and stores.
struct Spawn {
    // Expects view->count to include the n new particles already: with a count of 13 and n of 3,
    // first is 10 and end is 13. op keeps the start of the block, while the shared cursor moves on
    // by words, which must be the exact block size or the next instruction is read from the wrong
    // place.
    explicit Spawn(SpawnProgramContext* context, u32 words)
        : c(*context), op(*context->cursor), first(context->view->count - context->n),
          end(context->view->count) {
        *c.cursor += words;
    }

    f32 number(u32 word) const { return operand_f32(op + word); }
    Vector3 vector(u32 word) const { return vector3_at(op + word); }
    f32* floats(u32 word) const { return reinterpret_cast<f32*>(c.view->channel(op[word])); }
    // Vector channels are read and written unaligned here: a lone element per particle costs the
    // same either way, and only the embedded field programs rely on the channels' alignment.
    f32* vectors(u32 word) const { return reinterpret_cast<f32*>(c.view->channel(op[word])); }
    Vector3 inherited() const {
        return {c.inherited_velocity[0], c.inherited_velocity[1], c.inherited_velocity[2]};
    }
    const Matrix4x4& e() const { return *c.emitter; }

    f32 draw() { return particle_draw(*c.seed); }
    f32 uniform(f32 a, f32 b) { return a + (b - a) * draw(); }
    // uniform(min, max) from the operands at word, or between the variable's x and y.
    f32 uniform_or_variable(u32 word, u32 variable_word) {
        u32 variable = op[variable_word];
        // Drawn before the branch, so both sources use up one draw and the later draws stay the
        // same whichever is used. A variable takes three floats, of which the third is ignored
        // here: index 2 starts at float 6, and values 2 and 5 with a draw of 0.5 give 3.5.
        f32 d = draw();
        if (variable == no_variable)
            return number(word) + (number(word + 1) - number(word)) * d;
        const f32* value = c.variables + 3 * u64(variable);
        return value[0] + (value[1] - value[0]) * d;
    }
    // uniform(min, max) of a box whose min sits at word and max three words on.
    Vector3 in_box(u32 word) {
        // Separate statements fix the order of the draws as x, y, z; another order would give
        // different boxes for the same seed.
        f32 x = uniform(number(word), number(word + 3));
        f32 y = uniform(number(word + 1), number(word + 4));
        f32 z = uniform(number(word + 2), number(word + 5));
        return {x, y, z};
    }
    // A disc point around a surface point: the draws of opcodes 13 and 14 up to the point index.
    struct Around {
        Vector3 s;
        f32 offset;
        u32 point;
    };
    // point_count must be at least 1, since the clamp at the end would turn 0 into 0xFFFFFFFF; the
    // checker refuses empty point lists for this reason.
    Around around(u32 point_count) {
        f32 r = uniform(number(1), number(2));
        f32 o = uniform(number(3), number(4));
        // The polar angle is uniform in angle rather than in area, so directions gather towards
        // the z axis.
        f32 p = draw() * two_pi - pi;
        f32 a = draw() * two_pi;
        // A draw of 1.0 would pick one past the last point.
        u32 j = u32(std::floor(f64(draw()) * f64(point_count)));
        return {Vector3{std::cos(a) * std::sin(p), std::sin(a) * std::sin(p), std::cos(p)} * r, o,
                j < point_count ? j : point_count - 1};
    }

    // Writes all four floats of an element, the last as zero, which is why callers step through
    // vector channels by 4 * i.
    static void store(f32* at, Vector3 v) { lanes_to(at, make_lanes(v.x, v.y, v.z, 0.0f)); }

    SpawnProgramContext& c;
    const u32* op;
    u32 first;
    u32 end;
};

// Takes the part of s along the normal away, which flattens the sphere sample onto the surface's
// tangent plane, then moves it along the normal by offset. The normal has to be of unit length.
// With normal (0, 0, 1), s (1, 2, 3) and offset 0.5, the result is position + (1, 2, 0.5).
Vector3 lifted(const Spawn::Around& around, Vector3 position, Vector3 normal) {
    return position + (around.s - normal * dot(around.s, normal)) + normal * around.offset;
}

void clear(SpawnProgramContext* context) {
    Spawn s(context, 2);
    u32 size = s.op[1];
    std::memset(s.c.view->channel(s.op[0]) + u64(s.first) * size, 0, u64(s.c.n) * size);
}

void random_float(SpawnProgramContext* context) {
    Spawn s(context, 3);
    f32* out = s.floats(0);
    for (u32 i = s.first; i < s.end; ++i)
        out[i] = s.uniform(s.number(1), s.number(2));
}

void cone_velocity(SpawnProgramContext* context) {
    Spawn s(context, 8);
    f32* out = s.vectors(0);
    // Used as it stands, without normalizing: the speed and the cone angle hold only for an axis
    // of unit length.
    Vector3 axis = s.vector(5);
    Vector3 u = perpendicular(axis);
    Vector3 w = cross(u, axis);
    for (u32 i = s.first; i < s.end; ++i) {
        f32 speed = s.uniform(s.number(1), s.number(2));
        f32 angle = s.uniform(s.number(3), s.number(4));
        f32 a = s.draw() * two_pi;
        Vector3 side = u * std::cos(a) + w * std::sin(a);
        Vector3 direction = axis * (speed * std::cos(angle)) + side * (speed * std::sin(angle));
        // The inherited velocity is added after the rotation, so the emitter's orientation does
        // not turn it.
        Spawn::store(out + 4 * i, rotate(s.e(), direction) + s.inherited());
    }
}

void sphere_position(SpawnProgramContext* context) {
    Spawn s(context, 3);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i) {
        f32 r = s.uniform(s.number(1), s.number(2));
        f32 p = s.draw() * two_pi - pi;
        f32 a = s.draw() * two_pi;
        Vector3 unit = {std::cos(a) * std::sin(p), std::sin(a) * std::sin(p), std::cos(p)};
        // Only the emitter's translation is applied; its rotation and scale do not affect the
        // sphere.
        Spawn::store(out + 4 * i, row(s.e(), 3) + unit * r);
    }
}

void box_position(SpawnProgramContext* context) {
    Spawn s(context, 7);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i)
        Spawn::store(out + 4 * i, transform(s.e(), s.in_box(1)));
}

void random_integer(SpawnProgramContext* context) {
    Spawn s(context, 4);
    f32* out = s.floats(0);
    // In f64 the whole i32 range is exact and max - min + 1 cannot overflow. Both ends can come
    // up: with min 1 and max 3, a draw of 0.5 gives 2.5 and so 2.
    f64 min = f64(i32(s.op[1]));
    f64 max = f64(i32(s.op[2]));
    f32 offset = s.number(3);
    for (u32 i = s.first; i < s.end; ++i) {
        f64 value = std::floor(min + f64(s.draw()) * (max - min + 1.0));
        out[i] = f32(value < max ? value : max) + offset; // a draw of 1.0 stays at max
    }
}

void inherit_velocity(SpawnProgramContext* context) {
    Spawn s(context, 1);
    f32* out = s.vectors(0);
    Lanes v = make_lanes(s.c.inherited_velocity[0], s.c.inherited_velocity[1],
                         s.c.inherited_velocity[2], 0.0f);
    for (u32 i = s.first; i < s.end; ++i)
        lanes_to(out + 4 * i, v);
}

void copy(SpawnProgramContext* context) {
    Spawn s(context, 3);
    u32 size = s.op[2];
    // Operand 0 is the source and operand 1 the destination. memmove keeps the copy defined even
    // when both name the same channel.
    std::memmove(s.c.view->channel(s.op[1]) + u64(s.first) * size,
                 s.c.view->channel(s.op[0]) + u64(s.first) * size, u64(s.c.n) * size);
}

void box_velocity(SpawnProgramContext* context) {
    Spawn s(context, 7);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i)
        Spawn::store(out + 4 * i, rotate(s.e(), s.in_box(1)) + s.inherited());
}

void random_axes(SpawnProgramContext* context) {
    Spawn s(context, 8);
    f32* a = s.vectors(0);
    f32* b = s.vectors(1);
    for (u32 i = s.first; i < s.end; ++i) {
        // The direction itself is not stored, only two axes across it that are also perpendicular
        // to each other.
        Vector3 d = normalize(s.in_box(2));
        Vector3 e1 = perpendicular(d);
        Spawn::store(a + 4 * i, rotate(s.e(), e1));
        Spawn::store(b + 4 * i, rotate(s.e(), cross(d, e1)));
    }
}

void random_direction(SpawnProgramContext* context) {
    Spawn s(context, 7);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i)
        Spawn::store(out + 4 * i, rotate(s.e(), normalize(s.in_box(1))));
}

void cylinder_position(SpawnProgramContext* context) {
    Spawn s(context, 10);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i) {
        // Words 7 to 9 hold the variable indices for radius, height and angle, each either
        // no_variable or an index the checker has compared with the variable count.
        f32 r = s.uniform_or_variable(1, 7);
        f32 height = s.uniform_or_variable(3, 8);
        f32 angle = s.uniform_or_variable(5, 9);
        Spawn::store(out + 4 * i,
                     transform(s.e(), {r * std::cos(angle), r * std::sin(angle), height}));
    }
}

void cylindrical_velocity(SpawnProgramContext* context) {
    Spawn s(context, 8);
    const f32* positions = s.vectors(0);
    f32* out = s.vectors(1);
    Vector3 z = row(s.e(), 2);
    for (u32 i = s.first; i < s.end; ++i) {
        // Reads the new particles' positions, so an earlier instruction must have written them.
        // Without the part along the emitter's z axis, what remains points outward: for z (0, 0,
        // 1) and rel (2, 0, 5), radial is (1, 0, 0) and the tangent (0, 1, 0).
        Vector3 rel = vector3_at(reinterpret_cast<const u32*>(positions + 4 * i)) - row(s.e(), 3);
        Vector3 radial = normalize(rel - z * dot(rel, z));
        f32 sr = s.uniform(s.number(2), s.number(3));
        f32 sa = s.uniform(s.number(4), s.number(5));
        f32 st = s.uniform(s.number(6), s.number(7));
        Spawn::store(out + 4 * i, radial * sr + z * sa + cross(z, radial) * st + s.inherited());
    }
}

void point_list_position(SpawnProgramContext* context) {
    // Read before Spawn is built, because the block's size depends on it and the constructor moves
    // the cursor. Each point adds six words, a position and a normal, so 4 points make a block of
    // 30 words.
    u32 k = (*context->cursor)[5];
    Spawn s(context, 6 + 6 * k);
    f32* out = s.vectors(0);
    for (u32 i = s.first; i < s.end; ++i) {
        Spawn::Around around = s.around(k);
        const u32* point = s.op + 6 + 6 * around.point;
        Vector3 q = lifted(around, vector3_at(point), vector3_at(point + 3));
        Spawn::store(out + 4 * i, transform(s.e(), q));
    }
}

void skinned_point_position(SpawnProgramContext* context) {
    const u32* block = *context->cursor;
    // Word 9 is the length of the whole block in bytes, tables included; words 6 and 8 are byte
    // offsets from the block's start.
    Spawn s(context, block[9] / 4);
    f32* out = s.vectors(0);
    u32 k = s.op[5];
    const u8* points = reinterpret_cast<const u8*>(block) + block[6];
    const u8* matrices = reinterpret_cast<const u8*>(block) + block[8];
    for (u32 i = s.first; i < s.end; ++i) {
        Spawn::Around around = s.around(k);
        const u32* point = reinterpret_cast<const u32*>(points + 32 * u64(around.point));
        // The disc offset is applied before the matrices, so it turns with the node the point
        // belongs to.
        Vector3 q = lifted(around, vector3_at(point), vector3_at(point + 3));
        u32 node = point[7];
        // A node the linked object does not have falls back to the emission matrix.
        if (s.c.node_matrices && node < s.c.node_count) {
            Matrix4x4 bind;
            // Copied out because the checker only guarantees the table 4-byte alignment.
            std::memcpy(&bind, matrices + 64 * u64(point[6]), sizeof bind);
            q = transform_point(transform_point(q, bind), s.c.node_matrices[node]);
        } else {
            q = transform(s.e(), q);
        }
        Spawn::store(out + 4 * i, q);
    }
}

void set_u32(SpawnProgramContext* context) {
    Spawn s(context, 2);
    // The operand is copied as raw bits, so the same instruction can fill any 4-byte channel,
    // floats included.
    u32* out = reinterpret_cast<u32*>(s.c.view->channel(s.op[0]));
    for (u32 i = s.first; i < s.end; ++i)
        out[i] = s.op[1];
}

void set_vector(SpawnProgramContext* context) {
    Spawn s(context, 4);
    f32* out = s.vectors(0);
    Lanes v = make_lanes(s.number(1), s.number(2), s.number(3), 0.0f);
    for (u32 i = s.first; i < s.end; ++i)
        lanes_to(out + 4 * i, v);
}

// Runs the embedded program over the new particles, its channels as its first registers.
void vector_field(SpawnProgramContext* context) {
    const u32* block = *context->cursor;
    Spawn s(context, embedded_vector_field_words(block));
    static const u32 names[4] = {IdHash32("tm_x").id, IdHash32("tm_y").id, IdHash32("tm_z").id,
                                 IdHash32("tm_t").id};
    EmbeddedVariable values[4];
    // Hands the emission matrix to the program as four named variables, one per row, with tm_t as
    // the translation.
    for (int r = 0; r < 4; ++r)
        values[r] = {names[r], {s.e().m[r][0], s.e().m[r][1], s.e().m[r][2], 0.0f}};
    run_embedded_vector_field(block, *s.c.view, s.first, s.c.n, values, 4);
}

// What the checker needs to know of each opcode's operands: the fixed block size in words, and
// which words name a 4-byte or a vector channel.
struct SpawnOperands {
    u32 words;
    i8 vector_channels[2];
    i8 float_channel;
};

// Indexed directly by opcode, so the entries must stay in opcode order.
constexpr SpawnOperands spawn_operands[particle_spawn_opcode_count] = {
    {2, {-1, -1}, -1},  // clear: the size operand says
    {3, {-1, -1}, 0},   // random_float
    {8, {0, -1}, -1},   // cone_velocity
    {3, {0, -1}, -1},   // sphere_position
    {7, {0, -1}, -1},   // box_position
    {4, {-1, -1}, 0},   // random_integer
    {1, {0, -1}, -1},   // inherit_velocity
    {3, {-1, -1}, -1},  // copy: the size operand says
    {7, {0, -1}, -1},   // box_velocity
    {8, {0, 1}, -1},    // random_axes
    {7, {0, -1}, -1},   // random_direction
    {10, {0, -1}, -1},  // cylinder_position
    {8, {0, 1}, -1},    // cylindrical_velocity
    {6, {0, -1}, -1},   // point_list_position, then its points
    {10, {0, -1}, -1},  // skinned_point_position, then its tables
    {2, {-1, -1}, 0},   // set_u32
    {4, {0, -1}, -1},   // set_vector
    {18, {-1, -1}, -1}, // vector_field, then its blob
};

const char* const bad_channel = "a spawn channel outside the layout or of the wrong element size";

// The checks of one instruction whose block starts at op with room bytes left in the component;
// bytes is set to the block's size.
const char* check_instruction(const ParticleComponent& component, u32 variable_count, u32 opcode,
                              const u32* op, u64 room, u64& bytes) {
    const SpawnOperands& operands = spawn_operands[opcode];
    bytes = 4 * u64(operands.words);
    // Has to come first: the checks below read operand words that this proves to be inside the
    // component.
    if (bytes > room)
        return "a spawn operand block past its component";
    for (i8 word : operands.vector_channels) {
        if (word >= 0 && !particle_channel_at(component, op[word], 16))
            return bad_channel;
    }
    if (operands.float_channel >= 0 && !particle_channel_at(component, op[0], 4))
        return bad_channel;

    switch (opcode) {
    case spawn_clear:
    case spawn_copy: {
        u32 size = op[opcode == spawn_clear ? 1 : 2];
        if (size != 4 && size != 16)
            return "a spawn element size other than 4 or 16";
        if (!particle_channel_at(component, op[0], size) ||
            (opcode == spawn_copy && !particle_channel_at(component, op[1], size)))
            return bad_channel;
        return nullptr;
    }
    case spawn_cylinder_position:
        for (u32 word = 7; word < 10; ++word) {
            if (op[word] != no_variable && op[word] >= variable_count)
                return "a spawn variable index beyond the effect's variables";
        }
        return nullptr;
    case spawn_point_list_position: {
        u32 k = op[5];
        if (k == 0)
            return "a point list without points";
        // Widened to 64 bits so that a huge point count cannot wrap round to a small size and
        // pass.
        bytes += 24 * u64(k);
        return bytes > room ? "a point table past its component" : nullptr;
    }
    case spawn_skinned_point_position: {
        u32 k = op[5], points = op[6], matrices = op[8], length = op[9];
        // The length must cover the ten fixed words, and be a multiple of 4 because the handler
        // divides it to move the cursor.
        if (length < bytes || length % 4 != 0 || length > room)
            return "a skinned point block length outside its component";
        bytes = length;
        if (k == 0)
            return "a point list without points";
        if (points % 4 != 0 || u64(points) + 32 * u64(k) > length || matrices % 4 != 0)
            return "a point table outside its block";
        const u8* block = reinterpret_cast<const u8*>(op);
        // Byte 24 of a point is its matrix index, and the end of that matrix must lie within the
        // block: index 1 needs 128 bytes from the table's start. The node index after it is not
        // checked here, since it depends on the linked object and the handler compares it at run
        // time.
        for (u32 j = 0; j < k; ++j) {
            u32 matrix;
            std::memcpy(&matrix, block + points + 32 * u64(j) + 24, 4);
            if (u64(matrices) + 64 * (u64(matrix) + 1) > length)
                return "a point's matrix outside its block's table";
        }
        return nullptr;
    }
    case spawn_vector_field:
        return check_embedded_vector_field(component, op, room, bytes);
    default:
        return nullptr;
    }
}

} // namespace

const ParticleOpcode<SpawnProgramContext> particle_spawn_opcodes[particle_spawn_opcode_count] = {
    {spawn_clear, clear},
    {spawn_random_float, random_float},
    {spawn_cone_velocity, cone_velocity},
    {spawn_sphere_position, sphere_position},
    {spawn_box_position, box_position},
    {spawn_random_integer, random_integer},
    {spawn_inherit_velocity, inherit_velocity},
    {spawn_copy, copy},
    {spawn_box_velocity, box_velocity},
    {spawn_random_axes, random_axes},
    {spawn_random_direction, random_direction},
    {spawn_cylinder_position, cylinder_position},
    {spawn_cylindrical_velocity, cylindrical_velocity},
    {spawn_point_list_position, point_list_position},
    {spawn_skinned_point_position, skinned_point_position},
    {spawn_set_u32, set_u32},
    {spawn_set_vector, set_vector},
    {spawn_vector_field, vector_field},
};

// Returns null when every step passes, which includes a program of no steps. The opcode is
// compared with the table size before check_instruction uses it as an index.
const char* validate_spawn_program(const ParticleComponent& component, u32 variable_count) {
    const u8* base = reinterpret_cast<const u8*>(&component);
    u64 at = component.spawn_offset;
    for (u32 step = 0; step < component.spawn_steps; ++step) {
        // Also keeps component.size - at below from wrapping, as at is still within the component
        // after the opcode is skipped.
        if (at + 4 > component.size)
            return "a spawn instruction past its component";
        u32 opcode;
        std::memcpy(&opcode, base + at, 4);
        at += 4;
        if (opcode >= particle_spawn_opcode_count)
            return "a spawn opcode outside its table";
        u64 bytes;
        if (const char* fault = check_instruction(component, variable_count, opcode,
                                                  reinterpret_cast<const u32*>(base + at),
                                                  component.size - at, bytes))
            return fault;
        at += bytes;
    }
    return nullptr;
}

} // namespace korvalin

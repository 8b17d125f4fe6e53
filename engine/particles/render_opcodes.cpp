#include "particles/render_opcodes.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_vectors.h"

#include <cmath>

namespace korvalin {

namespace {

Vector3 camera_row(const Matrix4x4& c, int r) {
    return {c.m[r][0], c.m[r][1], c.m[r][2]};
}

f32 get_f32(const u8* at) {
    f32 value;
    std::memcpy(&value, at, 4);
    return value;
}
void put_f32(u8* at, f32 value) {
    std::memcpy(at, &value, 4);
}
Vector3 get_v3(const u8* at) {
    Vector3 v;
    std::memcpy(&v, at, 12);
    return v;
}
void put_v3(u8* at, Vector3 v) {
    std::memcpy(at, &v, 12);
}

// The integer part of x in its low 8 bits; 0 where no 32-bit integer holds x (NaN too).
u32 low_byte(f32 x) {
    return x > -2147483648.0f && x < 2147483648.0f ? u32(i32(x)) & 0xFFu : 0u;
}

// One instruction's view of its context: operands, channels and vertices.
struct Render {
    Render(RenderProgramContext* context, u32 words)
        : c(*context), op(*context->cursor), view(*context->view) {
        *c.cursor += words;
    }

    f32 number(u32 word) const { return operand_f32(op + word); }
    const f32* channel(u32 word) const {
        return reinterpret_cast<const f32*>(view.channel(op[word]));
    }
    Vector3 vector(const f32* channel, u32 i) const {
        return {channel[4 * i], channel[4 * i + 1], channel[4 * i + 2]};
    }
    u8* vertex(u32 i) const { return c.vertices + u64(i) * c.vertex_stride; }
    // The vertex offset at word plus four bytes per the word index after it.
    u64 indexed(u32 word) const { return op[word] + 4 * u64(op[word + 1]); }
    const Matrix4x4& camera() const { return *c.camera; }

    RenderProgramContext& c;
    const u32* op;
    ParticleStorageView& view;
};

void write_vector(RenderProgramContext* context) {
    Render r(context, 2);
    const f32* v = r.channel(0);
    for (u32 i = 0; i < r.view.count; ++i)
        std::memcpy(r.vertex(i) + r.op[1], v + 4 * i, 12);
}

void write_constant_at(RenderProgramContext* context) {
    Render r(context, 3);
    u64 at = r.indexed(1);
    for (u32 i = 0; i < r.view.count; ++i)
        std::memcpy(r.vertex(i) + at, r.op, 4);
}

void write_constant(RenderProgramContext* context) {
    Render r(context, 2);
    for (u32 i = 0; i < r.view.count; ++i)
        std::memcpy(r.vertex(i) + r.op[1], r.op, 4);
}

void size_over_life(RenderProgramContext* context) {
    Render r(context, 26);
    const f32* size = r.channel(0);
    const f32* age = r.channel(1);
    const f32* lifetime = r.channel(2);
    u32 at = r.op[3];
    const auto& curve = *reinterpret_cast<const FloatCurve*>(r.op + 4);
    bool use_t = r.op[24] != 0;
    u32 component = r.op[25];
    f32 k_t = FloatCurve::evaluate(curve, r.c.t);
    for (u32 i = 0; i < r.view.count; ++i) {
        f32 k = use_t ? k_t : FloatCurve::evaluate(curve, age[i] / lifetime[i]);
        f32 value = k * size[i];
        u8* v = r.vertex(i) + at;
        if (component != 1)
            put_f32(v, value);
        if (component != 0)
            put_f32(v + 4, value);
    }
}

void frame_pair(RenderProgramContext* context) {
    Render r(context, 5);
    const f32* frame = r.channel(0);
    u64 at = r.indexed(1);
    f32 first = f32(r.op[3]);
    f32 end = f32(r.op[4]) + 1.0f;
    for (u32 i = 0; i < r.view.count; ++i) {
        // The next frame wraps back to the first, so the shader blends the loop's seam.
        f32 next = frame[i] + 1.0f;
        if (next >= end)
            next -= end - first;
        f32 pair[2] = {frame[i], next};
        std::memcpy(r.vertex(i) + at, pair, 8);
    }
}

// The colour of packed_color and float_color over life: sqrt(alpha) and the colour on a 0..255
// scale, each colour component times the multiplier channel when the flag asks.
struct ColorOverLife {
    explicit ColorOverLife(const Render& r)
        : age(r.channel(0)), lifetime(r.channel(1)),
          alpha(*reinterpret_cast<const FloatCurve*>(r.op + 2)),
          color(*reinterpret_cast<const VectorCurve*>(r.op + 22)), at(r.op[62]),
          multiply(reinterpret_cast<const u8*>(r.op + 63)[0] != 0),
          multiplier(multiply ? r.channel(64) : nullptr) {}

    f32 sqrt_alpha(f32 x) const { return std::sqrt(FloatCurve::evaluate(alpha, x)); }
    Vector3 rgb(f32 x, u32 i) const {
        Vector3 c = VectorCurve::evaluate(color, x);
        return multiply ? c * multiplier[i] : c;
    }

    const f32* age;
    const f32* lifetime;
    const FloatCurve& alpha;
    const VectorCurve& color;
    u32 at;
    bool multiply;
    const f32* multiplier;
};

f32 clamp_byte(f32 x) {
    return std::fmin(std::fmax(x, 0.0f), 255.0f);
}

void packed_color(RenderProgramContext* context) {
    Render r(context, 65);
    ColorOverLife color(r);
    for (u32 i = 0; i < r.view.count; ++i) {
        f32 x = color.age[i] / color.lifetime[i];
        Vector3 c = color.rgb(x, i);
        if (color.multiply)
            c = {clamp_byte(c.x), clamp_byte(c.y), clamp_byte(c.z)};
        u32 packed = low_byte(color.sqrt_alpha(x) * 255.0f) << 24 | low_byte(c.x) << 16 |
                     low_byte(c.y) << 8 | low_byte(c.z);
        std::memcpy(r.vertex(i) + color.at, &packed, 4);
    }
}

void float_color(RenderProgramContext* context) {
    Render r(context, 65);
    ColorOverLife color(r);
    for (u32 i = 0; i < r.view.count; ++i) {
        f32 x = color.age[i] / color.lifetime[i];
        Vector3 c = color.rgb(x, i) * 0.003921569f;
        f32 rgba[4] = {color.sqrt_alpha(x), c.x, c.y, c.z};
        std::memcpy(r.vertex(i) + color.at, rgba, 16);
    }
}

void write_float_at(RenderProgramContext* context) {
    Render r(context, 3);
    const f32* channel = r.channel(0);
    u64 at = r.indexed(1);
    for (u32 i = 0; i < r.view.count; ++i)
        std::memcpy(r.vertex(i) + at, channel + i, 4);
}

void velocity_angle(RenderProgramContext* context) {
    Render r(context, 2);
    const f32* velocity = r.channel(0);
    Vector3 x_axis = camera_row(r.camera(), 0), up = camera_row(r.camera(), 2);
    for (u32 i = 0; i < r.view.count; ++i) {
        Vector3 v = r.vector(velocity, i);
        put_f32(r.vertex(i) + r.op[1], std::atan2(-dot(v, x_axis), dot(v, up)));
    }
}

void write_floor(RenderProgramContext* context) {
    Render r(context, 2);
    const f32* channel = r.channel(0);
    for (u32 i = 0; i < r.view.count; ++i)
        put_f32(r.vertex(i) + r.op[1], std::floor(channel[i]));
}

void distance_fade(RenderProgramContext* context) {
    Render r(context, 7);
    const f32* position = r.channel(0);
    u32 color_at = r.op[1], float_at = r.op[2];
    f32 near = r.number(3), fade_in = r.number(4), far = r.number(5), fade_out = r.number(6);
    Vector3 eye = camera_row(r.camera(), 3), forward = camera_row(r.camera(), 1);
    for (u32 i = 0; i < r.view.count; ++i) {
        f32 depth = dot(r.vector(position, i) - eye, forward);
        f32 factor = 1.0f;
        if (depth < near || depth > far)
            factor = 0.0f;
        else if (depth < near + fade_in)
            factor = (depth - near) / fade_in;
        else if (depth > far - fade_out)
            factor = (far - depth) / fade_out;
        if (factor == 1.0f)
            continue;
        u8* v = r.vertex(i);
        if (color_at != no_vertex_field)
            v[color_at + 3] = u8(low_byte(factor * f32(v[color_at + 3])));
        if (float_at != no_vertex_field)
            put_f32(v + float_at, get_f32(v + float_at) * factor);
    }
}

// Drops, by moving the last vertex into its place and looking at the slot again, every vertex
// for which invisible(vertex) holds; returns the count left.
template <class Invisible> u32 drop_vertices(const Render& r, u32 count, Invisible invisible) {
    for (u32 i = 0; i < count;) {
        if (!invisible(r.vertex(i))) {
            ++i;
            continue;
        }
        --count;
        if (i != count)
            std::memcpy(r.vertex(i), r.vertex(count), r.c.vertex_stride);
    }
    return count;
}

void cull_invisible(RenderProgramContext* context) {
    Render r(context, 2);
    u32 color_at = r.op[0], float_at = r.op[1];
    u32 count = r.view.count;
    if (color_at != no_vertex_field)
        count = drop_vertices(r, count, [&](const u8* v) { return v[color_at + 3] == 0; });
    if (float_at != no_vertex_field) {
        count = drop_vertices(r, count, [&](const u8* v) {
            f32 value = get_f32(v + float_at);
            return !(value < 0.0f || value > 0.0f);
        });
    }
    r.view.count = count;
}

void stretch_by_speed(RenderProgramContext* context) {
    Render r(context, 6);
    const f32* velocity = r.channel(0);
    u32 at = r.op[1] + 4;
    f32 speed_min = r.number(2), speed_max = r.number(3);
    f32 scale_min = r.number(4), scale_max = r.number(5);
    f32 slope = (scale_max - scale_min) / (speed_max - speed_min);
    for (u32 i = 0; i < r.view.count; ++i) {
        const f32* v = velocity + 4 * i;
        // All four lanes count, as the vector's stored length.
        f32 speed = std::sqrt((v[0] * v[0] + v[1] * v[1]) + (v[2] * v[2] + v[3] * v[3]));
        f32 k = slope * (speed - speed_min) + scale_min;
        if (k < scale_min)
            k = scale_min;
        if (k > scale_max)
            k = scale_max;
        u8* field = r.vertex(i) + at;
        put_f32(field, get_f32(field) * k);
    }
}

void velocity_axes(RenderProgramContext* context) {
    Render r(context, 6);
    const f32* velocity = r.channel(0);
    u32 x_at = r.op[1], y_at = r.op[2];
    f32 threshold = r.number(3);
    u32 a_at = r.op[4], b_at = r.op[5];
    for (u32 i = 0; i < r.view.count; ++i) {
        u8* state = r.c.state + u64(i) * r.c.state_stride;
        Vector3 v = r.vector(velocity, i);
        Vector3 side = get_v3(state + a_at), up = get_v3(state + b_at);
        // Too slow to have a direction: the remembered axes stand.
        if (dot(v, v) > threshold) {
            Vector3 d = normalize(v);
            // Keep the remembered side axis where it still stands off the new direction, so
            // the quad turns as little as it can.
            if (Vector3 n = cross(d, side); dot(n, n) > 0.1f)
                side = normalize(side - d * dot(d, side));
            else if (Vector3 m = cross(d, {1, 0, 0}); dot(m, m) > 0.1f)
                side = normalize(Vector3{1, 0, 0} - d * d.x);
            else
                side = normalize(Vector3{0, 1, 0} - d * d.y);
            up = cross(side, d);
            put_v3(state + a_at, side);
            put_v3(state + b_at, up);
        }
        put_v3(r.vertex(i) + x_at, side);
        put_v3(r.vertex(i) + y_at, up);
    }
}

void write_direction(RenderProgramContext* context) {
    Render r(context, 2);
    const f32* channel = r.channel(0);
    for (u32 i = 0; i < r.view.count; ++i)
        put_v3(r.vertex(i) + r.op[1], normalize(r.vector(channel, i)));
}

void aspect(RenderProgramContext* context) {
    Render r(context, 3);
    u32 src_at = r.op[0], dst_at = r.op[1];
    bool by_x = r.op[2] != 0;
    for (u32 i = 0; i < r.view.count; ++i) {
        u8* v = r.vertex(i);
        f32 x = get_f32(v + src_at), y = get_f32(v + src_at + 4);
        // A zero side keeps what the other field holds.
        if (by_x) {
            put_f32(v + dst_at, 1.0f);
            if (x != 0.0f)
                put_f32(v + dst_at + 4, y / x);
        } else {
            put_f32(v + dst_at + 4, 1.0f);
            if (y != 0.0f)
                put_f32(v + dst_at, x / y);
        }
    }
}

// q v q* for q = (u, w), as the sandwich product itself: a rotation when q is a unit quaternion.
Vector3 sandwich(Vector3 u, f32 w, Vector3 v) {
    return v * (w * w - dot(u, u)) + u * (2.0f * dot(u, v)) + cross(u, v) * (2.0f * w);
}

void rotate_axes(RenderProgramContext* context) {
    Render r(context, 6);
    u32 angle_at = r.op[0], a_at = r.op[1], b_at = r.op[2];
    Vector3 axis{r.number(3), r.number(4), r.number(5)};
    for (u32 i = 0; i < r.view.count; ++i) {
        u8* v = r.vertex(i);
        f32 half = get_f32(v + angle_at) * 0.5f;
        Vector3 u = axis * std::sin(half);
        f32 w = std::cos(half);
        put_v3(v + a_at, sandwich(u, w, {0, 1, 0}));
        put_v3(v + b_at, sandwich(u, w, {1, 0, 0}));
    }
}

// What the checker needs to know of each opcode's operands, one letter per field in block order.
// Fields: v a vector channel, f a 4-byte channel, m the colour multiplier (a 4-byte channel when
// the flag word before it is set), c a float curve (20 words), C a vector curve (40 words), 1 to 4
// a vertex field of 4 to 16 bytes (an i after it is a word index added to its offset), o a 4-byte
// vertex field or none, z size_over_life's field (4 bytes for component 0, else 8), s a state of
// 12 bytes, n any other word.
constexpr const char* render_operands[particle_render_opcode_count] = {
    "v3",      // write_vector
    "n1i",     // write_constant_at
    "n1",      // write_constant
    "fffzcnn", // size_over_life
    "f2inn",   // frame_pair
    "ffcC1nm", // packed_color
    "f1i",     // write_float_at
    "v1",      // velocity_angle
    "f1",      // write_floor
    "voonnnn", // distance_fade
    "oo",      // cull_invisible
    "v2nnnn",  // stretch_by_speed
    "v33nss",  // velocity_axes
    "v3",      // write_direction
    "22n",     // aspect
    "ffcC4nm", // float_color
    "133nnn",  // rotate_axes
};

u32 field_words(char field) {
    return field == 'c' ? 20 : field == 'C' ? 40 : 1;
}

const char* const bad_channel = "a render channel outside the layout or of the wrong element size";
const char* const bad_field = "a render vertex field outside the output";

// The checks of one instruction's operand block at op, with room bytes left in the record;
// words is set to the block's size in words.
const char* check_operands(const ParticleComponent& component, const ParticleRenderProgram& program,
                           u32 opcode, const u32* op, u64 room, u64& words) {
    const char* fields = render_operands[opcode];
    words = 0;
    for (const char* f = fields; *f; ++f)
        words += field_words(*f);
    if (4 * words > room)
        return "a render operand block past its visualizer";
    u32 word = 0;
    for (const char* f = fields; *f; word += field_words(*f++)) {
        u32 value = op[word];
        u64 field_bytes = 0;
        switch (*f) {
        case 'v':
        case 'f':
            if (!particle_channel_at(component, value, *f == 'v' ? 16 : 4))
                return bad_channel;
            break;
        case 'm':
            if (reinterpret_cast<const u8*>(op + word - 1)[0] != 0 &&
                !particle_channel_at(component, value, 4))
                return bad_channel;
            break;
        case 'c':
        case 'C':
            if (!curve_times_ascend(op + word))
                return "a curve whose key times are not ascending";
            break;
        case 'o':
            field_bytes = value == no_vertex_field ? 0 : 4;
            break;
        case 'z':
            field_bytes = op[25] == 0 ? 4 : 8;
            break;
        case 's':
            if (u64(value) + 12 > program.scratch_bytes)
                return "a render state outside the scratch bytes";
            break;
        case '1':
        case '2':
        case '3':
        case '4':
            field_bytes = 4 * u64(*f - '0');
            break;
        default:
            break;
        }
        if (field_bytes == 0)
            continue;
        u64 at = f[1] == 'i' ? value + 4 * u64(op[word + 1]) : value;
        if (at + field_bytes > program.output_size)
            return bad_field;
    }
    return nullptr;
}

} // namespace

const ParticleOpcode<RenderProgramContext> particle_render_opcodes[particle_render_opcode_count] = {
    {render_write_vector, write_vector},
    {render_write_constant_at, write_constant_at},
    {render_write_constant, write_constant},
    {render_size_over_life, size_over_life},
    {render_frame_pair, frame_pair},
    {render_packed_color, packed_color},
    {render_write_float_at, write_float_at},
    {render_velocity_angle, velocity_angle},
    {render_write_floor, write_floor},
    {render_distance_fade, distance_fade},
    {render_cull_invisible, cull_invisible},
    {render_stretch_by_speed, stretch_by_speed},
    {render_velocity_axes, velocity_axes},
    {render_write_direction, write_direction},
    {render_aspect, aspect},
    {render_float_color, float_color},
    {render_rotate_axes, rotate_axes},
};

const char* validate_render_program(const ParticleComponent& component,
                                    const ParticleRenderProgram& program, const u8* record) {
    u64 at = program.offset;
    for (u32 step = 0; step < program.steps; ++step) {
        if (at + 4 > program.record_size)
            return "a render instruction past its visualizer";
        u32 opcode;
        std::memcpy(&opcode, record + at, 4);
        at += 4;
        if (opcode >= particle_render_opcode_count)
            return "a render opcode outside its table";
        u64 words;
        if (const char* fault = check_operands(component, program, opcode,
                                               reinterpret_cast<const u32*>(record + at),
                                               program.record_size - at, words))
            return fault;
        at += 4 * words;
    }
    return nullptr;
}

} // namespace korvalin

#include "particles/update_opcodes.h"

#include "foundation/math/random.h"
#include "foundation/text/id_hash.h"
#include "particles/embedded_vector_field.h"
#include "particles/height_grid.h"
#include "particles/lanes.h"
#include "particles/particle_collision_cache.h"
#include "particles/particle_effect_resource.h"
#include "physics/physics_properties.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr u32 no_index = 0xFFFFFFFFu;

u32 lcg(u32 x) {
    return x * 1664525u + 1013904223u;
}
// A hash as a value in [-1, 1].
f32 signed_unit(u32 h) {
    return f32(h) * (1.0f / 4294967296.0f) * 2.0f - 1.0f;
}
// The integer part of x as 32 bits, for hashing; 0 where no 32-bit integer holds it (NaN too).
u32 whole_bits(f32 x) {
    if (x > -2147483648.0f && x < 2147483648.0f)
        return u32(i32(x));
    if (x >= 2147483648.0f && x < 4294967296.0f)
        return u32(x);
    return 0;
}
// The integer part of x as a particle count: 0 below 1 (NaN too), saturated above.
u32 whole_count(f32 x) {
    if (!(x >= 1.0f))
        return 0;
    return x < 4294967296.0f ? u32(x) : 0xFFFFFFFFu;
}

f32 lane(Lanes a, int i) {
    alignas(16) f32 v[4];
    lanes_to(v, a);
    return v[i];
}
Lanes load(const f32* at) {
    return load_lanes_unaligned(at);
}
Lanes xyz(const f32* at) {
    return make_lanes(at[0], at[1], at[2], 0.0f);
}
Lanes row(const Matrix4x4& m, int r) {
    return make_lanes(m.m[r][0], m.m[r][1], m.m[r][2], 0.0f);
}
f32 dot(Lanes a, Lanes b) {
    return lane(dot_lanes(a, b), 0);
}

Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            out.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c] +
                          a.m[r][3] * b.m[3][c];
    }
    return out;
}

// Room for a command's record of size bytes after its kind; null, nothing appended, without
// memory.
u8* append_command_room(ParticleCommandBuffer& commands, ParticleCommandKind kind, u64 size) {
    u32 at = commands.size();
    if (size > 0xFFFFFFF0u - at || !commands.resize(u32(at + 4 + size)))
        return nullptr;
    std::memcpy(commands.data() + at, &kind, 4);
    return commands.data() + at + 4;
}

// One instruction's view of its context: operands, channels, state, draws and commands.
struct Update {
    Update(UpdateProgramContext* context, u32 words)
        : c(*context), op(*context->cursor), view(*context->view) {
        *c.cursor += words;
    }

    f32 number(u32 word) const { return operand_f32(op + word); }
    u8 byte(u32 word) const { return reinterpret_cast<const u8*>(op + word)[0]; }
    // Channels are read and written unaligned: the cost is the same where they are aligned, and
    // a layout need not align them.
    f32* channel(u32 word) const { return reinterpret_cast<f32*>(view.channel(op[word])); }
    const FloatCurve& curve(u32 word) const {
        return *reinterpret_cast<const FloatCurve*>(op + word);
    }
    const f32* variable(u32 index) const { return c.variables->data() + 3 * u64(index); }
    const Matrix4x4& t() const { return *c.transform; }
    f32 uniform(f32 a, f32 b) { return a + (b - a) * particle_draw(*c.seed); }

    // The state's bytes in the working area; the cursor moves past them.
    u8* state(u32 bytes) {
        u8* at = *c.state_cursor;
        *c.state_cursor += bytes;
        return at;
    }

    void spawn(u32 component, Lanes position, Lanes velocity, u32 count) {
        SpawnCommand command{component,
                             {lane(position, 0), lane(position, 1), lane(position, 2)},
                             {lane(velocity, 0), lane(velocity, 1), lane(velocity, 2)},
                             count};
        append_particle_command(*c.commands, particle_command_spawn, &command, sizeof command);
    }
    // From the emitter's position with the emitter's velocity.
    void spawn_at_emitter(u32 component, u32 count) {
        spawn(component, row(t(), 3), xyz(c.emitter_velocity), count);
    }

    UpdateProgramContext& c;
    const u32* op;
    ParticleStorageView& view;
};

f32 life(const f32* age, const f32* lifetime, u32 i) {
    return age[i] / lifetime[i];
}

void age(UpdateProgramContext* context) {
    Update u(context, 2);
    f32* age = u.channel(0);
    const f32* lifetime = u.channel(1);
    // Ageing first and removing after is what one pass that re-examines a filled slot does: the
    // particle moved in has not been aged yet in either.
    for (u32 i = 0; i < u.view.count; ++i)
        age[i] += u.c.dt;
    for (u32 i = 0; i < u.view.count;) {
        if (age[i] > lifetime[i])
            u.view.remove(i);
        else
            ++i;
    }
}

void integrate(UpdateProgramContext* context) {
    Update u(context, 2);
    f32* dst = u.channel(0);
    const f32* src = u.channel(1);
    Lanes dt = splat_lanes(u.c.dt);
    for (u32 i = 0; i < u.view.count; ++i)
        lanes_to(dst + 4 * i, load(dst + 4 * i) + load(src + 4 * i) * dt);
}

void integrate_over_life(UpdateProgramContext* context) {
    Update u(context, 26);
    f32* dst = u.channel(0);
    const f32* src = u.channel(1);
    const f32* age = u.channel(2);
    const f32* lifetime = u.channel(3);
    const FloatCurve& curve = u.curve(4);
    // Times 1 leaves k exactly as it is.
    f32 scale = u.op[25] == no_index ? 1.0f : u.variable(u.op[25])[0];
    if (u.byte(24)) {
        Lanes k = splat_lanes(FloatCurve::evaluate(curve, u.c.t) * scale * u.c.dt);
        for (u32 i = 0; i < u.view.count; ++i)
            lanes_to(dst + 4 * i, load(dst + 4 * i) + load(src + 4 * i) * k);
        return;
    }
    for (u32 i = 0; i < u.view.count; ++i) {
        f32 k = FloatCurve::evaluate(curve, life(age, lifetime, i)) * scale;
        lanes_to(dst + 4 * i, load(dst + 4 * i) + load(src + 4 * i) * splat_lanes(k * u.c.dt));
    }
}

void accelerate(UpdateProgramContext* context) {
    Update u(context, 4);
    f32* out = u.channel(0);
    Lanes a = make_lanes(u.number(1), u.number(2), u.number(3), 0.0f) * splat_lanes(u.c.dt);
    for (u32 i = 0; i < u.view.count; ++i)
        lanes_to(out + 4 * i, load(out + 4 * i) + a);
}

void animate_frame(UpdateProgramContext* context) {
    Update u(context, 7);
    f32* frame = u.channel(0);
    const f32* age = u.channel(1);
    const f32* lifetime = u.channel(2);
    f32 first = f32(u.op[3]);
    f32 last = f32(u.op[4]);
    const u8* flags = reinterpret_cast<const u8*>(u.op + 5);
    bool wrap = flags[0] != 0;
    if (flags[1]) {
        for (u32 i = 0; i < u.view.count; ++i)
            frame[i] = life(age, lifetime, i) * (last - first);
        return;
    }
    f32 step = u.number(6) * u.c.dt;
    for (u32 i = 0; i < u.view.count; ++i) {
        f32 f = frame[i] + step;
        if (wrap) {
            if (f >= last + 1.0f)
                f -= last + 1.0f - first;
        } else if (f >= last) {
            f = last;
        }
        frame[i] = f;
    }
}

void add_over_life(UpdateProgramContext* context) {
    Update u(context, 24);
    f32* dst = u.channel(0);
    const f32* src = u.channel(1);
    const f32* age = u.channel(2);
    const f32* lifetime = u.channel(3);
    const FloatCurve& curve = u.curve(4);
    for (u32 i = 0; i < u.view.count; ++i)
        dst[i] += FloatCurve::evaluate(curve, life(age, lifetime, i)) * src[i] * u.c.dt;
}

void ground_bounce(UpdateProgramContext* context) {
    Update u(context, 5);
    const f32* position = u.channel(0);
    f32* velocity = u.channel(1);
    f32 plane = u.t().m[3][2] + u.number(2);
    Lanes flip = make_lanes(1.0f, 1.0f, -u.number(3), 1.0f);
    Lanes keep = splat_lanes(1.0f - u.number(4));
    for (u32 i = 0; i < u.view.count; ++i) {
        f32* v = velocity + 4 * i;
        if (position[4 * i + 2] < plane && !(v[2] >= 0.0f))
            lanes_to(v, load(v) * flip * keep);
    }
}

void emit_over_time(UpdateProgramContext* context) {
    Update u(context, 6);
    const f32* position = u.channel(0);
    f32* accumulator = u.channel(1);
    f32 step = u.number(2) * u.c.dt;
    u32 target = u.op[3];
    const f32* velocity = u.channel(4);
    Lanes scale = splat_lanes(u.number(5));
    for (u32 i = 0; i < u.view.count; ++i) {
        f32 a = accumulator[i] + step;
        if (a > 1.0f) {
            f32 c = std::trunc(a);
            u.spawn(target, load(position + 4 * i), load(velocity + 4 * i) * scale, whole_count(c));
            a -= c;
        }
        accumulator[i] = a;
    }
}

u32 component_capacity(const void* effect, u32 index) {
    const ParticleComponent* component = first_particle_component(effect);
    for (u32 i = 0; i < index; ++i)
        component = next_particle_component(component);
    return component->capacity;
}

void emit_over_distance(UpdateProgramContext* context) {
    Update u(context, 6);
    const f32* position = u.channel(0);
    f32* previous = u.channel(1);
    f32 step = 1.0f / u.number(2);
    u32 target = u.op[3];
    const f32* velocity = u.channel(4);
    Lanes scale = splat_lanes(u.number(5));
    // More than the target holds would only be dropped, and a far jump must not ask for millions.
    u32 most = component_capacity(u.c.effect, target);
    for (u32 i = 0; i < u.view.count; ++i) {
        Lanes p = load(position + 4 * i);
        Lanes q = load(previous + 4 * i);
        Lanes v = load(velocity + 4 * i) * scale;
        Lanes moved = p - q;
        f32 d = std::sqrt(dot(moved, moved));
        u32 emitted = 0;
        while (step < d && emitted < most) {
            f32 f = step / d;
            q = splat_lanes(1.0f - f) * q + splat_lanes(f) * p;
            u.spawn(target, q, v, 1);
            d -= step;
            ++emitted;
        }
        if (emitted != 0)
            lanes_to(previous + 4 * i, q);
    }
}

struct Noise {
    f32 x, y;
};

// Smooth 1D value noise with a 2D value, from hashes of the whole numbers around x.
Noise value_noise(f32 x, u32 seed) {
    u32 b = whole_bits(x);
    f32 f = x - std::trunc(x);
    f32 w = f * f * (3.0f - 2.0f * f);
    u32 h0 = lcg(seed ^ b);
    u32 h1 = lcg(seed ^ (b + 1));
    return {(1.0f - w) * signed_unit(h0) + w * signed_unit(h1),
            (1.0f - w) * signed_unit(lcg(h0)) + w * signed_unit(lcg(h1))};
}

void wind(UpdateProgramContext* context) {
    Update u(context, 36);
    f32* out = u.channel(0);
    const f32* age = u.channel(1);
    const f32* lifetime = u.channel(2);
    u8* state = u.state(8);
    f32 clock;
    u32 seed;
    std::memcpy(&clock, state, 4);
    std::memcpy(&seed, state + 4, 4);
    if (clock == 0.0f)
        seed = global_random();
    // The effect's time as programs see it (program_time in running_clock.h says what its moves
    // back keep), not a sum of steps: an f32 sum rounds every step to its own precision, drifting
    // within hours and stopping within days.
    clock = u.c.time;
    std::memcpy(state, &clock, 4);
    std::memcpy(state + 4, &seed, 4);

    f32 nx = 0.0f, ny = 0.0f;
    for (u32 k = 0; k < 4; ++k) {
        Noise n = value_noise(clock * u.number(8 + k), seed ^ k);
        nx += u.number(4 + k) * n.x;
        ny += u.number(4 + k) * n.y;
    }
    const Matrix4x4& t = u.t();
    Lanes target = row(t, 0) * splat_lanes(u.number(13)) + row(t, 1) * splat_lanes(u.number(14)) +
                   row(t, 2) * splat_lanes(u.number(15)) + make_lanes(nx, ny, 0.0f, 0.0f);
    f32 strength = std::fmin(u.number(3) * u.c.dt, 1.0f);
    f32 jitter = u.number(12);
    const FloatCurve& curve = u.curve(16);
    // The jitter changes once per whole second; its key is the slot, fixed while the particle
    // stays in it.
    u32 key = whole_bits(clock) ^ seed;
    for (u32 i = 0; i < u.view.count; ++i) {
        f32 k = FloatCurve::evaluate(curve, life(age, lifetime, i)) * strength;
        u32 h = lcg(i ^ key);
        Lanes j = make_lanes(jitter * signed_unit(h), jitter * signed_unit(lcg(h)), 0.0f, 0.0f);
        Lanes v = load(out + 4 * i);
        lanes_to(out + 4 * i, v + (j + target - v) * splat_lanes(k));
    }
}

void wrap_box(UpdateProgramContext* context) {
    Update u(context, 7);
    f32* out = u.channel(0);
    const Matrix4x4& t = u.t();
    const f32 lo[4] = {u.number(1) + t.m[3][0], u.number(2) + t.m[3][1], u.number(3) + t.m[3][2],
                       0.0f};
    const f32 hi[4] = {u.number(4) + t.m[3][0], u.number(5) + t.m[3][1], u.number(6) + t.m[3][2],
                       0.0f};
    for (u32 i = 0; i < u.view.count; ++i) {
        f32* v = out + 4 * i;
        for (int l = 0; l < 4; ++l) {
            if (v[l] < lo[l])
                v[l] = hi[l];
            if (v[l] > hi[l])
                v[l] = lo[l];
        }
    }
}

void emit_rate(UpdateProgramContext* context) {
    Update u(context, 23);
    u8* state = u.state(12);
    u32 emitted;
    f32 accumulated, rate;
    std::memcpy(&emitted, state, 4);
    std::memcpy(&accumulated, state + 4, 4);
    std::memcpy(&rate, state + 8, 4);
    f32 min = u.number(0), max = u.number(1);
    if (rate <= 0.0f)
        rate = u.uniform(min, max);
    // accumulated keeps only the fraction not yet asked for, so each step's share keeps its
    // precision for as long as the effect runs (a running total in an f32 would round it away
    // within days). emitted counts the whole particles asked for; nothing compares it, so its wrap
    // after 2^32 of them changes nothing.
    accumulated += FloatCurve::evaluate(u.curve(2), u.c.t) * rate * u.c.dt;
    u32 c = whole_count(accumulated);
    accumulated -= f32(c);
    emitted += c;
    if (c != 0) {
        rate = u.uniform(min, max);
        u.spawn_at_emitter(u.op[22], c);
    }
    std::memcpy(state, &emitted, 4);
    std::memcpy(state + 4, &accumulated, 4);
    std::memcpy(state + 8, &rate, 4);
}

void emit_bursts(UpdateProgramContext* context) {
    Update u(context, 21);
    u8* state = u.state(8);
    u32 next;
    f32 clock;
    std::memcpy(&next, state, 4);
    std::memcpy(&clock, state + 4, 4);
    // A sum of steps, unlike the wind's clock: bursts come seconds into an effect, where the sum
    // is true to a fraction of a frame, and once the last has fired the clock's value no longer
    // matters (unused slots never fire).
    clock += u.c.dt;
    // One burst a step at most, even when the clock passed several.
    if (next < 10 && clock > u.number(2 * next)) {
        u.spawn_at_emitter(u.op[20], u.op[2 * next + 1]);
        ++next;
    }
    std::memcpy(state, &next, 4);
    std::memcpy(state + 4, &clock, 4);
}

// Where the grid of a height_grid_collision whose pointer is at pointer lies: at the first 8-byte
// boundary after the pointer (the grid holds a pointer itself).
uintptr_t height_grid_at(uintptr_t pointer) {
    return (pointer + 8 + 7) & ~uintptr_t(7);
}

void height_grid_collision(UpdateProgramContext* context) {
    Update u(context, 9);
    f32* position = u.channel(0);
    f32* velocity = u.channel(1);
    f32* bounces = u.channel(2);
    u8* state = u.state(8);
    HeightGrid* grid;
    std::memcpy(&grid, state, sizeof grid);
    const Matrix4x4& t = u.t();
    if (!grid) {
        // Built once, where the emitter is on the first step; the World fills it later.
        grid = reinterpret_cast<HeightGrid*>(height_grid_at(reinterpret_cast<uintptr_t>(state)));
        grid->reset(t.m[3][0], t.m[3][1], u.number(6), u.op[7]);
        std::memcpy(state, &grid, sizeof grid);
        HeightGridCommand command{grid, t.m[3][2], 0};
        append_particle_command(*u.c.commands, particle_command_height_grid, &command,
                                sizeof command);
    }
    f32 friction = u.number(4);
    Lanes keep = splat_lanes(1.0f - friction);
    f32 bounce = 1.0f - friction + u.number(3);
    f32 radius = u.number(5);
    f32 most = u.number(8);
    for (u32 i = 0; i < u.view.count; ++i) {
        if (!(bounces[i] < most))
            continue;
        const f32* p = position + 4 * i;
        HeightGridSample ground = grid->sample(p[0], p[1]);
        f32* v = velocity + 4 * i;
        if (p[2] < ground.height + radius && v[2] < 0.0f) {
            Lanes n = make_lanes(ground.normal.x, ground.normal.y, ground.normal.z, 0.0f);
            Lanes vv = load(v);
            lanes_to(v, keep * vv - n * splat_lanes(bounce * dot(n, vv)));
            bounces[i] += 1.0f;
        }
    }
}

void rest_aging(UpdateProgramContext* context) {
    Update u(context, 7);
    f32* age = u.channel(0);
    const f32* lifetime = u.channel(1);
    const f32* velocity = u.channel(2);
    f32 threshold = u.number(3), minimum = u.number(4), margin = u.number(5);
    f32 extra = (u.number(6) - 1.0f) * u.c.dt;
    for (u32 i = 0; i < u.view.count; ++i) {
        Lanes v = load(velocity + 4 * i);
        if (dot(v, v) < threshold && age[i] > minimum) {
            f32 limit = lifetime[i] - margin;
            if (age[i] < limit)
                age[i] = std::fmin(age[i] + extra, limit);
        }
    }
}

void debug_lines(UpdateProgramContext* context) {
    Update u(context, 2);
    const f32* position = u.channel(0);
    f32* previous = u.channel(1);
    u32 n = u.view.count;
    if (n == 0)
        return;
    if (u8* record = append_command_room(*u.c.commands, particle_command_debug_lines,
                                         sizeof(DebugLinesCommand) + 24 * u64(n))) {
        std::memcpy(record, &n, 4);
        f32* line = reinterpret_cast<f32*>(record + 4);
        for (u32 i = 0; i < n; ++i, line += 6) {
            std::memcpy(line, previous + 4 * i, 12);
            std::memcpy(line + 3, position + 4 * i, 12);
        }
    }
    std::memcpy(previous, position, 16 * u64(n));
}

void follow_emitter(UpdateProgramContext* context) {
    Update u(context, 4);
    u8* state = u.state(68);
    const Matrix4x4& t = u.t();
    if (!state[0]) {
        state[0] = 1;
        std::memcpy(state + 4, &t, sizeof t);
        return;
    }
    Matrix4x4 previous;
    std::memcpy(&previous, state + 4, sizeof previous);
    std::memcpy(state + 4, &t, sizeof t);
    // The change from the last transform to this one, so particles keep their place relative to
    // the emitter.
    Matrix4x4 m = multiply(Matrix4x4::inverse(previous), t);
    Lanes r0 = row(m, 0), r1 = row(m, 1), r2 = row(m, 2), r3 = row(m, 3);
    for (u32 word = 0; word < 4; ++word) {
        if (u.op[word] == no_particle_channel)
            continue;
        f32* out = u.channel(word);
        Lanes offset = word == 0 ? r3 : splat_lanes(0.0f);
        for (u32 i = 0; i < u.view.count; ++i) {
            f32* v = out + 4 * i;
            lanes_to(v, r0 * splat_lanes(v[0]) + r1 * splat_lanes(v[1]) + r2 * splat_lanes(v[2]) +
                            offset);
        }
    }
}

void beam(UpdateProgramContext* context) {
    Update u(context, 5);
    f32* centre = u.channel(0);
    f32* half = u.channel(1);
    f32* length = u.channel(2);
    Lanes a = xyz(u.variable(u.op[3]));
    Lanes b = xyz(u.variable(u.op[4]));
    Lanes c = (a + b) * splat_lanes(0.5f);
    Lanes h = (b - a) * splat_lanes(0.5f);
    f32 l = std::sqrt(dot(b - a, b - a));
    for (u32 i = 0; i < u.view.count; ++i) {
        lanes_to(centre + 4 * i, c);
        lanes_to(half + 4 * i, h);
        length[i] = l;
    }
}

void variable_component(UpdateProgramContext* context) {
    Update u(context, 3);
    f32* out = u.channel(0);
    f32 value = u.variable(u.op[1])[u.op[2]];
    for (u32 i = 0; i < u.view.count; ++i)
        out[i] = value;
}

void multiply(UpdateProgramContext* context) {
    Update u(context, 2);
    f32* dst = u.channel(0);
    const f32* src = u.channel(1);
    for (u32 i = 0; i < u.view.count; ++i)
        dst[i] *= src[i];
}

// v rotated by the unit quaternion (axis sin(angle / 2), cos(angle / 2)), as q v q*; a zero axis
// leaves v as it is.
Lanes rotated(Lanes v, Lanes axis, f32 angle) {
    Lanes q = axis * splat_lanes(std::sin(angle * 0.5f));
    Lanes twice = cross_lanes(q, v) * splat_lanes(2.0f);
    return v + twice * splat_lanes(std::cos(angle * 0.5f)) + cross_lanes(q, twice);
}

void orbit(UpdateProgramContext* context) {
    Update u(context, 27);
    f32* position = u.channel(0);
    f32* velocity = u.channel(1);
    const f32* angular = u.channel(2);
    const f32* tangential = u.channel(3);
    const f32* age = u.channel(4);
    const f32* lifetime = u.channel(5);
    const FloatCurve& curve = u.curve(6);
    bool use_t = u.op[26] != 0;
    const Matrix4x4& t = u.t();
    Lanes origin = row(t, 3), x_axis = row(t, 0), y_axis = row(t, 1);
    Lanes axis = row(t, 2);
    f32 axis_length = std::sqrt(dot(axis, axis));
    axis = axis_length < 0.0001f ? splat_lanes(0.0f) : axis * splat_lanes(1.0f / axis_length);
    f32 k_t = FloatCurve::evaluate(curve, u.c.t);
    for (u32 i = 0; i < u.view.count; ++i) {
        Lanes rel = xyz(position + 4 * i) - origin;
        f32 along_x = dot(rel, x_axis), along_y = dot(rel, y_axis);
        f32 r = std::fmax(std::sqrt(along_x * along_x + along_y * along_y), 1.0f);
        f32 k = use_t ? k_t : FloatCurve::evaluate(curve, life(age, lifetime, i));
        f32 angle = (tangential[i] / r + angular[i]) * k * u.c.dt;
        lanes_to(position + 4 * i, origin + rotated(rel, axis, angle));
        lanes_to(velocity + 4 * i, rotated(xyz(velocity + 4 * i), axis, angle));
    }
}

void raycast_collision(UpdateProgramContext* context) {
    Update u(context, 7);
    f32* position = u.channel(0);
    f32* velocity = u.channel(1);
    f32* plane = u.channel(2);
    f32* distance = u.channel(3);
    CollisionFilter filter = default_shape_template.filter;
    if (u.op[5] != 0) {
        if (const PhysicsProperties* properties = global_physics_properties())
            properties->collision_filter(u.op[5], filter);
    }
    u32 count = u.view.count;
    f32 rays = u.number(6);
    u32 k = whole_count(rays);
    // The fraction of a ray is one more ray that often; drawn even without particles.
    if (particle_draw(*u.c.seed) < rays - f32(k))
        ++k;
    k = k < count ? k : count;
    for (u32 r = 0; r < k; ++r) {
        // A draw of 1.0 would pick the slot past the last.
        u32 j = u32(std::floor(f64(particle_draw(*u.c.seed)) * f64(count)));
        j = j < count ? j : count - 1;
        const f32* p = position + 4 * j;
        const f32* v = velocity + 4 * j;
        RaycastCommand command{u.c.component,
                               j,
                               {p[0], p[1], p[2]},
                               {v[0], v[1], v[2]},
                               u.op[4],
                               0,
                               {filter.mask_a, filter.mask_b}};
        append_particle_command(*u.c.commands, particle_command_raycast, &command, sizeof command);
    }
    for (u32 i = 0; i < count; ++i) {
        if (distance[i] != no_particle_plane)
            continue;
        const f32* p = position + 4 * i;
        const f32* v = velocity + 4 * i;
        ParticleRaycastResult hit = ParticleCollisionCache::lookup(
            u.c.collision_cache, {p[0], p[1], p[2]}, {v[0], v[1], v[2]});
        if (hit.hit) {
            lanes_to(plane + 4 * i, make_lanes(hit.normal.x, hit.normal.y, hit.normal.z, 0.0f));
            distance[i] = hit.distance;
        }
    }
}

void plane_collision(UpdateProgramContext* context) {
    Update u(context, 13);
    f32* position = u.channel(0);
    f32* velocity = u.channel(1);
    f32* plane = u.channel(2);
    f32* distance = u.channel(3);
    bool spin_mode = u.op[6] == 1;
    f32* spin = spin_mode ? u.channel(4) : nullptr;
    const f32* size = u.channel(5);
    f32 restitution = u.number(7), friction = u.number(8);
    Lanes keep = splat_lanes(1.0f - friction);
    bool kill = u.byte(9) != 0;
    u32 spawn_count = u.op[10], spawn_target = u.op[11];
    Lanes spawn_scale = splat_lanes(u.number(12));
    for (u32 i = 0; i < u.view.count;) {
        f32* pi = position + 4 * i;
        f32* vi = velocity + 4 * i;
        Lanes p = load(pi), v = load(vi), n = load(plane + 4 * i);
        f32 contact = size[i] * 0.5f + distance[i] + 0.001f;
        f32 s = dot(n, p);
        if (s >= contact + 0.001f) {
            ++i;
            continue;
        }
        Lanes lift = n * splat_lanes(contact - s);
        if (dot(v, v) < 1.0f && plane[4 * i + 2] > 0.8f) {
            // A slow particle on floor-like ground rests on it.
            lanes_to(vi, keep * v);
            lanes_to(pi, p + lift);
            if (spin_mode)
                spin[i] = 0.0f;
            ++i;
            continue;
        }
        f32 nv = dot(n, v);
        if (nv >= 0.0f) {
            ++i;
            continue;
        }
        if (spawn_count != 0)
            u.spawn(spawn_target, p, v * spawn_scale, spawn_count);
        if (kill) {
            u.view.remove(i);
            continue;
        }
        Lanes vt = v - n * splat_lanes(nv);
        if (spin_mode)
            spin[i] = -friction * lane(vt, 0) / size[i];
        // A fast impact bounces; a slow one slides.
        lanes_to(vi, -nv >= 1.0f ? keep * vt - n * splat_lanes(restitution * nv) : keep * vt);
        lanes_to(pi, p + lift);
        // The plane is used up: raycast_collision asks the cache for the next one.
        lanes_to(plane + 4 * i, make_lanes(0.0f, 0.0f, 1.0f, 0.0f));
        distance[i] = no_particle_plane;
        ++i;
    }
}

void integrate_float(UpdateProgramContext* context) {
    Update u(context, 2);
    f32* dst = u.channel(0);
    const f32* src = u.channel(1);
    for (u32 i = 0; i < u.view.count; ++i)
        dst[i] += src[i] * u.c.dt;
}

void sample_vector_field(UpdateProgramContext* context) {
    Update u(context, 3);
    const f32* position = u.channel(0);
    u32 n = u.view.count;
    if (n == 0)
        return;
    f32 lo[4], hi[4];
    std::memcpy(lo, position, 16);
    std::memcpy(hi, position, 16);
    for (u32 i = 1; i < n; ++i) {
        for (int l = 0; l < 4; ++l) {
            lo[l] = std::fmin(lo[l], position[4 * i + l]);
            hi[l] = std::fmax(hi[l], position[4 * i + l]);
        }
    }
    u8* record = append_command_room(*u.c.commands, particle_command_vector_field,
                                     sizeof(VectorFieldCommand) + 16 * u64(n));
    if (!record)
        return;
    VectorFieldCommand command{u.c.component,         u.op[1], u.op[2], {lo[0], lo[1], lo[2]},
                               {hi[0], hi[1], hi[2]}, n};
    std::memcpy(record, &command, sizeof command);
    std::memcpy(record + sizeof command, position, 16 * u64(n));
}

void wander(UpdateProgramContext* context) {
    Update u(context, 5);
    const f32* src = u.channel(0);
    f32* dst = u.channel(1);
    Lanes rate = splat_lanes(u.number(2) * u.c.dt);
    f32 amplitude = u.number(3);
    // The offsets change once per period of effect time.
    u32 period = whole_bits(u.c.time / u.number(4));
    for (u32 i = 0; i < u.view.count; ++i) {
        u32 g = lcg(lcg(i ^ period));
        Lanes j =
            make_lanes(amplitude * signed_unit(g), amplitude * signed_unit(lcg(g)), 0.0f, 0.0f);
        Lanes d = load(dst + 4 * i);
        lanes_to(dst + 4 * i, d + (j + load(src + 4 * i) - d) * rate);
    }
}

void vector_field(UpdateProgramContext* context) {
    const u32* block = *context->cursor;
    Update u(context, embedded_vector_field_words(block));
    static const u32 names[6] = {IdHash32("dt").id,   IdHash32("t").id,    IdHash32("tm_x").id,
                                 IdHash32("tm_y").id, IdHash32("tm_z").id, IdHash32("tm_t").id};
    const Matrix4x4& t = u.t();
    f32 dt = u.c.dt, time = u.c.time;
    EmbeddedVariable values[6] = {{names[0], {dt, dt, dt, dt}},
                                  {names[1], {time, time, time, time}}};
    for (int r = 0; r < 4; ++r)
        values[2 + r] = {names[2 + r], {t.m[r][0], t.m[r][1], t.m[r][2], 0.0f}};
    run_embedded_vector_field(block, u.view, 0, u.view.count, values, 6);
}

// What the checker needs to know of each opcode's operands, one letter per field in block order,
// and the bytes of its state. Fields: v a vector channel, o a vector channel or none, f a 4-byte
// channel, s the spin channel (a 4-byte channel when the spin mode two words on is 1), x a
// variable or none, X a variable, k a component to spawn into, c a curve (20 words), n any other
// word, b four such words, p the ten bursts (20 words).
struct UpdateOperands {
    const char* fields;
    u32 state;
};

constexpr UpdateOperands update_operands[particle_update_opcode_count] = {
    {"ff", 0},            // age
    {"vv", 0},            // integrate
    {"vvffcnx", 0},       // integrate_over_life
    {"vnnn", 0},          // accelerate
    {"fffnnnn", 0},       // animate_frame
    {"ffffc", 0},         // add_over_life
    {"vvnnn", 0},         // ground_bounce
    {"vfnkvn", 0},        // emit_over_time
    {"vvnkvn", 0},        // emit_over_distance
    {"vffnbbnnnnc", 8},   // wind
    {"vnnnnnn", 0},       // wrap_box
    {"nnck", 12},         // emit_rate
    {"pk", 8},            // emit_bursts
    {"vvfnnnnnn", 8},     // height_grid_collision, and its grid
    {"ffvnnnn", 0},       // rest_aging
    {"vv", 0},            // debug_lines
    {"vooo", 68},         // follow_emitter
    {"vvfXX", 0},         // beam
    {"fXn", 0},           // variable_component
    {"ff", 0},            // multiply
    {"vvffffcn", 0},      // orbit
    {"vvvfnnn", 0},       // raycast_collision
    {"vvvfsfnnnnnnn", 0}, // plane_collision: its spawn target is checked on its own
    {"ff", 0},            // integrate_float
    {"vvn", 0},           // sample_vector_field: the target is where answers land
    {"vvnnn", 0},         // wander
    {"", 0},              // vector_field: the embedded block
};

u32 field_words(char field) {
    switch (field) {
    case 'c':
    case 'p':
        return 20;
    case 'b':
        return 4;
    default:
        return 1;
    }
}

const char* const bad_channel = "an update channel outside the layout or of the wrong element size";

// The checks of one instruction's operand block at op, with room bytes left in the component;
// words is set to the block's size in words.
const char* check_operands(const ParticleComponent& component, u32 variable_count,
                           u32 component_count, u32 opcode, const u32* op, u64 room, u64& words) {
    const char* fields = update_operands[opcode].fields;
    words = 0;
    for (const char* f = fields; *f; ++f)
        words += field_words(*f);
    if (4 * words > room)
        return "an update operand block past its component";
    u32 word = 0;
    for (const char* f = fields; *f; word += field_words(*f++)) {
        u32 value = op[word];
        switch (*f) {
        case 'v':
        case 'o':
            if (!(*f == 'o' && value == no_particle_channel) &&
                !particle_channel_at(component, value, 16))
                return bad_channel;
            break;
        case 'f':
            if (!particle_channel_at(component, value, 4))
                return bad_channel;
            break;
        case 's':
            if (op[word + 2] == 1 && !particle_channel_at(component, value, 4))
                return bad_channel;
            break;
        case 'x':
        case 'X':
            if (!(*f == 'x' && value == no_particle_variable) && value >= variable_count)
                return "an update variable index beyond the effect's variables";
            break;
        case 'k':
            if (value >= component_count)
                return "an update spawning into a component the effect lacks";
            break;
        case 'c':
            if (!curve_times_ascend(op + word))
                return "a curve whose key times are not ascending";
            break;
        default:
            break;
        }
    }
    switch (opcode) {
    case update_emit_over_distance: {
        f32 rate = operand_f32(op + 2);
        if (!(rate > 0.0f) || !std::isfinite(rate))
            return "an emit_over_distance rate that is not positive and finite";
        return nullptr;
    }
    case update_variable_component:
        return op[2] > 2 ? "a variable component other than 0, 1 or 2" : nullptr;
    case update_plane_collision:
        return op[10] != 0 && op[11] >= component_count
                   ? "an update spawning into a component the effect lacks"
                   : nullptr;
    case update_height_grid_collision: {
        f32 extent = operand_f32(op + 6);
        if (op[7] < 2)
            return "a height grid of fewer than 2 x 2 cells";
        if (op[7] > HeightGrid::max_cells)
            return "a height grid of more than 512 x 512 cells";
        if (!(extent > 0.0f) || !std::isfinite(extent))
            return "a height grid extent that is not positive and finite";
        return nullptr;
    }
    case update_vector_field: {
        u64 bytes;
        const char* fault = check_embedded_vector_field(component, op, room, bytes);
        words = bytes / 4;
        return fault;
    }
    default:
        return nullptr;
    }
}

u32 working_offset_of(const ParticleComponent& component) {
    return u32(particle_working_offset(component));
}

} // namespace

const ParticleOpcode<UpdateProgramContext> particle_update_opcodes[particle_update_opcode_count] = {
    {update_age, age},
    {update_integrate, integrate},
    {update_integrate_over_life, integrate_over_life},
    {update_accelerate, accelerate},
    {update_animate_frame, animate_frame},
    {update_add_over_life, add_over_life},
    {update_ground_bounce, ground_bounce},
    {update_emit_over_time, emit_over_time},
    {update_emit_over_distance, emit_over_distance},
    {update_wind, wind},
    {update_wrap_box, wrap_box},
    {update_emit_rate, emit_rate},
    {update_emit_bursts, emit_bursts},
    {update_height_grid_collision, height_grid_collision},
    {update_rest_aging, rest_aging},
    {update_debug_lines, debug_lines},
    {update_follow_emitter, follow_emitter},
    {update_beam, beam},
    {update_variable_component, variable_component},
    {update_multiply, multiply},
    {update_orbit, orbit},
    {update_raycast_collision, raycast_collision},
    {update_plane_collision, plane_collision},
    {update_integrate_float, integrate_float},
    {update_sample_vector_field, sample_vector_field},
    {update_wander, wander},
    {update_vector_field, vector_field},
};

u64 height_grid_state_bytes(u32 working_offset, u32 state_at, u32 n) {
    u64 pointer = u64(working_offset) + state_at;
    return height_grid_at(uintptr_t(pointer)) - pointer + HeightGrid::storage_bytes(n);
}

const char* validate_update_program(const ParticleComponent& component, u32 variable_count,
                                    u32 component_count) {
    const u8* base = reinterpret_cast<const u8*>(&component);
    u64 at = component.update_offset;
    u64 state_at = 0;
    // The end of a height grid's storage once one is placed: no later state may start inside it.
    u64 grid_end = 0;
    for (u32 step = 0; step < component.update_steps; ++step) {
        if (at + 4 > component.size)
            return "an update instruction past its component";
        u32 opcode;
        std::memcpy(&opcode, base + at, 4);
        at += 4;
        if (opcode >= particle_update_opcode_count)
            return "an update opcode outside its table";
        const u32* op = reinterpret_cast<const u32*>(base + at);
        u64 words;
        if (const char* fault = check_operands(component, variable_count, component_count, opcode,
                                               op, component.size - at, words))
            return fault;
        at += 4 * words;
        u32 state = update_operands[opcode].state;
        if (state == 0)
            continue;
        if (state_at < grid_end)
            return "an update state inside a height grid";
        u64 bytes =
            opcode == update_height_grid_collision
                ? height_grid_state_bytes(working_offset_of(component), u32(state_at), op[7])
                : state;
        if (state_at + bytes > component.working_bytes)
            return "an update state past the working area";
        if (opcode == update_height_grid_collision)
            grid_end = state_at + bytes;
        state_at += state;
    }
    return nullptr;
}

} // namespace korvalin

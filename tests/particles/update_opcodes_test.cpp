#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/height_grid.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"
#include "particles/update_opcodes.h"
#include "tests/particles/draw_seeds.h"
#include "tests/particles/expect_values.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using Values = std::vector<f32>;

// The component the programs run on (eight slots), and a second one of capacity 5 to spawn into.
const char* const head = R"(
variable wind 2 4 6
variable target 4 0 -3
component capacity=8
channel pos 16
channel vel 16
channel prev 16
channel plane 16
channel age 4
channel life 4
channel acc 4
channel frame 4
channel dist 4
channel size 4
channel spin 4
channel bounce 4
)";
const char* const tail = "component capacity=5\nchannel life 4\n";

const struct {
    const char* name;
    u32 offset;
} channels[] = {{"pos", 0},   {"vel", 16},  {"prev", 32}, {"plane", 48},
                {"age", 64},  {"life", 68}, {"acc", 72},  {"frame", 76},
                {"dist", 80}, {"size", 84}, {"spin", 88}, {"bounce", 92}};

// The emitter: at (10, 20, 30), unrotated; its velocity.
const Matrix4x4 emitter = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {10, 20, 30, 1}}};
const f32 emitter_velocity[3] = {0.5f, 0, -1};

struct Command {
    u32 kind;
    std::vector<u8> record;

    template <class Record> Record as() const {
        Record r;
        std::memcpy(&r, record.data(), sizeof r);
        return r;
    }
    // For the records followed by values: the f32 at byte at of the record.
    f32 number(u32 at) const {
        f32 value;
        std::memcpy(&value, record.data() + at, 4);
        return value;
    }
};

struct Free {
    void operator()(u8* at) { operator delete[](at, std::align_val_t(16)); }
};
using Block = std::unique_ptr<u8[], Free>;

Block block_of(size_t size) {
    Block block(new (std::align_val_t(16)) u8[size]);
    std::memset(block.get(), 0, size);
    return block;
}

// One effect written from text, its first component's storage (zeroed, working area included)
// and what a step of its UPDATE program needs.
struct UpdateKit {
    // The program follows head and comes before tail, unless whole says it is the whole effect.
    explicit UpdateKit(const std::string& program, bool whole = false)
        : bytes(data_writer::write_particle_effect(whole ? program : head + program + tail)),
          effect(block_of(bytes.size())), variables(default_allocator()),
          commands(default_allocator()) {
        std::memcpy(effect.get(), bytes.data(), bytes.size());
        fault = validate_particle_effect(effect.get(), bytes.size());
        component = first_particle_component(effect.get());
        if (fault)
            return;
        // Laid out as the engine's storage is, since where a grid lands depends on it.
        u32 working_offset = u32(particle_working_offset(*component));
        size = working_offset + component->working_bytes;
        block = block_of(size);
        storage = reinterpret_cast<ParticleStorage*>(block.get());
        storage->component = component;
        storage->data_offset = 64;
        storage->working_offset = working_offset;
        const f32* defaults = particle_variable_defaults(effect.get());
        for (u32 i = 0; i < 3 * particle_effect_header(effect.get()).variable_count; ++i)
            variables.push_back(defaults[i]);
        ParticleStorageView::init(view, *storage, 0);
    }

    f32* channel(const char* name) {
        for (const auto& c : channels) {
            if (std::strcmp(c.name, name) == 0)
                return reinterpret_cast<f32*>(view.channel(c.offset));
        }
        ADD_FAILURE() << "no channel " << name;
        return nullptr;
    }
    bool vector(const char* name) { return channel(name) < channel("age"); }
    void set(const char* name, u32 i, const Values& values) {
        std::memcpy(channel(name) + (vector(name) ? 4 : 1) * i, values.data(), 4 * values.size());
    }
    Values at(const char* name, u32 i) {
        const f32* at = channel(name) + (vector(name) ? 4 : 1) * i;
        return vector(name) ? Values(at, at + 4) : Values{at[0]};
    }
    u8* working() { return block.get() + storage->working_offset; }

    // One run of the program over live particles; the live count after it. The cursors must
    // end past the program and inside the working area.
    u32 step(u32 live, f32 dt, f32 t = 0, f32 time = 0, const Matrix4x4& transform = emitter) {
        commands.clear();
        ParticleStorageView::init(view, *storage, live);
        const u8* start = reinterpret_cast<const u8*>(component);
        const u32* cursor = reinterpret_cast<const u32*>(start + component->update_offset);
        u8* state = working();
        for (u32 i = 0; i < component->update_steps; ++i)
            run_particle_update_program(0, &cursor, &state, &view, dt, t, time, &transform,
                                        emitter_velocity, &commands, &variables, &seed, nullptr,
                                        effect.get());
        const u8* end = start + component->update_offset;
        while (end<start + component->size&& reinterpret_cast<const u8*>(cursor)> end)
            end += 4;
        EXPECT_EQ(reinterpret_cast<const u8*>(cursor), end);
        EXPECT_LE(state, working() + component->working_bytes);
        return view.count;
    }

    // The commands of the last step, in order.
    std::vector<Command> decoded() const {
        std::vector<Command> out;
        for (u32 at = 0; at < commands.size();) {
            u32 kind, size = 0, n = 0;
            std::memcpy(&kind, commands.data() + at, 4);
            at += 4;
            if (kind == particle_command_debug_lines || kind == particle_command_vector_field)
                std::memcpy(
                    &n, commands.data() + at + (kind == particle_command_vector_field ? 36 : 0), 4);
            switch (kind) {
            case particle_command_spawn:
                size = sizeof(SpawnCommand);
                break;
            case particle_command_height_grid:
                size = sizeof(HeightGridCommand);
                break;
            case particle_command_debug_lines:
                size = 4 + 24 * n;
                break;
            case particle_command_raycast:
                size = sizeof(RaycastCommand);
                break;
            case particle_command_vector_field:
                size = sizeof(VectorFieldCommand) + 16 * n;
                break;
            default:
                ADD_FAILURE() << "unknown command " << kind;
                return out;
            }
            out.push_back(
                {kind, std::vector<u8>(commands.data() + at, commands.data() + at + size)});
            at += size;
        }
        return out;
    }

    std::string bytes;
    Block effect;
    Block block;
    size_t size = 0;
    const char* fault;
    const ParticleComponent* component;
    ParticleStorage* storage = nullptr;
    ParticleStorageView view;
    PodArray<f32> variables;
    ParticleCommandBuffer commands;
    u32 seed = 99;
};

using test::expect_values;
using test::seed_before;

// Single-particle arithmetic: each program runs once (dt 0.5, t 0.25, time 3) over slot 0 set
// as given, then the channel holds the value.
TEST(UpdateOpcodes, EachOpcodeWritesItsValue) {
    struct Set {
        const char* channel;
        Values values;
    };
    const struct Case {
        const char* program;
        std::vector<Set> before;
        const char* channel;
        Values expected;
    } cases[] = {
        {"integrate pos vel", {{"pos", {1, 2, 3, 1}}, {"vel", {2, 4, 6, 8}}}, "pos", {2, 4, 6, 5}},
        {"accelerate vel 0 0 -10", {{"vel", {1, 1, 1, 1}}}, "vel", {1, 1, -4, 1}},
        {"integrate_float size spin", {{"size", {1}}, {"spin", {3}}}, "size", {2.5f}},
        {"multiply size spin", {{"size", {1.5f}}, {"spin", {3}}}, "size", {4.5f}},
        // k = curve(life 0.5) = 2; the variable wind scales it by its x, 2.
        {"integrate_over_life pos vel age life 0:0,1:4 0 wind",
         {{"age", {1}}, {"life", {2}}, {"vel", {1, 0, 0, 0}}},
         "pos",
         {2, 0, 0, 0}},
        // With the use-t flag the curve reads t = 0.25: k = 1, no variable.
        {"integrate_over_life pos vel age life 0:0,1:4 1 none",
         {{"vel", {1, 0, 0, 0}}},
         "pos",
         {0.5f, 0, 0, 0}},
        // size += curve(0.25) · spin · dt = 1 · 3 · 0.5.
        {"add_over_life size spin age life 0:0,0.5:2",
         {{"age", {1}}, {"life", {4}}, {"spin", {3}}, {"size", {1}}},
         "size",
         {2.5f}},
        // First 2, last 5, at 2 frames a second for 0.5 s: wrapped, 6.5 >= 6 goes back to 2.5;
        // unwrapped, held at the last; from life, a quarter of the way.
        {"animate_frame frame age life 2 5 1,0 2", {{"frame", {5.5f}}}, "frame", {2.5f}},
        {"animate_frame frame age life 2 5 0,0 2", {{"frame", {4.5f}}}, "frame", {5}},
        {"animate_frame frame age life 2 5 0,1 2",
         {{"age", {1}}, {"life", {4}}, {"frame", {9}}},
         "frame",
         {0.75f}},
        // Under the plane 30 + 0.5 and falling: (1 - 0.5)(1, 2, 4 · 0.5, 8).
        {"ground_bounce pos vel 0.5 0.5 0.5",
         {{"pos", {0, 0, 30, 0}}, {"vel", {1, 2, -4, 8}}},
         "vel",
         {0.5f, 1, 1, 4}},
        {"ground_bounce pos vel 0.5 0.5 0.5",
         {{"pos", {0, 0, 30, 0}}, {"vel", {1, 2, 4, 8}}},
         "vel",
         {1, 2, 4, 8}},
        // The box (-1..1) follows the emitter at (10, 20, 30): below becomes max, above min.
        {"wrap_box pos -1 -1 -1 1 1 1", {{"pos", {8, 25, 30, 0}}}, "pos", {11, 19, 30, 0}},
        // Resting (speed² 0.01 < 0.1, age 2 > 1): age grows by (3 - 1) · 0.5, capped at 5 - 1.
        {"rest_aging age life vel 0.1 1 1 3",
         {{"age", {2}}, {"life", {5}}, {"vel", {0.1f, 0, 0, 0}}},
         "age",
         {3}},
        {"rest_aging age life vel 0.1 1 1 3",
         {{"age", {3.5f}}, {"life", {5}}, {"vel", {0.1f, 0, 0, 0}}},
         "age",
         {4}},
        {"rest_aging age life vel 0.1 1 1 3",
         {{"age", {2}}, {"life", {5}}, {"vel", {1, 0, 0, 0}}},
         "age",
         {2}},
        {"variable_component size target 2", {}, "size", {-3}},
        // Between wind (2, 4, 6) and target (4, 0, -3).
        {"beam pos vel size wind target", {}, "pos", {3, 2, 1.5f, 0}},
        {"beam pos vel size wind target", {}, "vel", {1, -2, -4.5f, 0}},
        {"beam pos vel size wind target", {}, "size", {std::sqrt(4.0f + 16 + 81)}},
        // Quarter turn a second about the emitter's z at radius 2: (12, 20) turns to (10, 22).
        {"orbit pos vel spin acc age life 0:1 1",
         {{"pos", {12, 20, 31, 1}}, {"vel", {1, 0, 5, 0}}, {"spin", {3.1415927f}}},
         "pos",
         {10, 22, 31, 0}},
        {"orbit pos vel spin acc age life 0:1 1",
         {{"pos", {12, 20, 31, 1}}, {"vel", {1, 0, 5, 0}}, {"spin", {3.1415927f}}},
         "vel",
         {0, 1, 5, 0}},
        // At radius 0.5, raised to 1: the tangential speed π turns a quarter in 0.5 s.
        {"orbit pos vel spin acc age life 0:1 1",
         {{"pos", {10.5f, 20, 30, 1}}, {"acc", {3.1415927f}}},
         "pos",
         {10, 20.5f, 30, 0}},
        // Embedded: pos += vel · dt, with the engine's dt.
        {"vector_field pos vel : variable dt 0 ; mul r2 r1 dt ; add r0 r0 r2",
         {{"pos", {1, 1, 1, 1}}, {"vel", {2, 4, 6, 8}}},
         "pos",
         {2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        UpdateKit kit(std::string("update ") + c.program + "\n");
        ASSERT_EQ(kit.fault, nullptr) << c.program;
        ParticleStorageView::init(kit.view, *kit.storage, 1);
        for (const Set& set : c.before)
            kit.set(set.channel, 0, set.values);
        // A second particle that must come out the same as the first.
        for (const auto& channel : channels)
            kit.set(channel.name, 1, kit.at(channel.name, 0));
        kit.step(2, 0.5f, 0.25f, 3);
        expect_values(kit.at(c.channel, 0), c.expected, c.program);
        expect_values(kit.at(c.channel, 1), c.expected, c.program);
        EXPECT_EQ(kit.commands.size(), 0u) << c.program;
    }
}

TEST(UpdateOpcodes, RemovalReexaminesTheParticleMovedIntoTheSlot) {
    // Ages 0.9, 0.1, 0.95, 0.2 of lifetime 1 after 0.2 s: slots 0 and 2 die. Slot 3 moves into
    // 0 and is aged once, not twice.
    UpdateKit kit("update age age life\n");
    const f32 ages[] = {0.9f, 0.1f, 0.95f, 0.2f};
    for (u32 i = 0; i < 4; ++i) {
        kit.set("age", i, {ages[i]});
        kit.set("life", i, {1});
    }
    ASSERT_EQ(kit.step(4, 0.2f), 2u);
    expect_values(kit.at("age", 0), {0.4f}, "moved in");
    expect_values(kit.at("age", 1), {0.3f}, "kept");
    // Three that all die go in one pass.
    for (u32 i = 0; i < 3; ++i)
        kit.set("age", i, {0.95f});
    EXPECT_EQ(kit.step(3, 0.2f), 0u);

    // plane_collision with the kill flag: slots 0 and 2 (the last) hit the floor z = 0; the one
    // moved into slot 0 is examined again and killed too; each asks for 2 sparks first.
    UpdateKit planes("update plane_collision pos vel plane dist none size 0 0.5 0.5 1 2 1 0.5\n");
    const f32 heights[] = {0.2f, 5, -0.1f};
    for (u32 i = 0; i < 3; ++i) {
        planes.set("pos", i, {f32(i), 0, heights[i], 0});
        planes.set("vel", i, {0, 0, -3, 0});
        planes.set("plane", i, {0, 0, 1, 0});
        planes.set("size", i, {0.5f});
    }
    ASSERT_EQ(planes.step(3, 0.1f), 1u);
    expect_values(planes.at("pos", 0), {1, 0, 5, 0}, "survivor");
    std::vector<Command> sparks = planes.decoded();
    ASSERT_EQ(sparks.size(), 2u);
    EXPECT_EQ(sparks[0].as<SpawnCommand>().position[0], 0.0f);
    EXPECT_EQ(sparks[1].as<SpawnCommand>().position[0], 2.0f);
    EXPECT_EQ(sparks[1].as<SpawnCommand>().count, 2u);
    EXPECT_EQ(sparks[1].as<SpawnCommand>().component, 1u);
    EXPECT_EQ(sparks[1].as<SpawnCommand>().velocity[2], -1.5f);
}

TEST(UpdateOpcodes, PlaneCollisionBouncesSlidesAndRests) {
    // Floor z = 0, size 0.5: contact 0.251 + d. Restitution 0.5, friction 0.2, spin mode 1.
    const char* program = "update plane_collision pos vel plane dist spin size 1 0.5 0.2 0 0 0 0\n";
    const struct {
        Values pos, vel;
        Values pos_after, vel_after;
        f32 spin;
        f32 dist;
    } cases[] = {
        // Fast impact: v = 0.8 (2, 0, 0) + 0.5 · 3 (0, 0, 1); lifted to the contact; plane used.
        {{0, 0, 0.1f, 1}, {2, 0, -3, 0}, {0, 0, 0.251f, 1}, {1.6f, 0, 1.5f, 0}, -0.8f, -10000},
        // Slow impact slides: |n · v| < 1.
        {{0, 0, 0.1f, 1}, {2, 0, -0.5f, 0}, {0, 0, 0.251f, 1}, {1.6f, 0, 0, 0}, -0.8f, -10000},
        // Slow on the floor: rests, spin 0, plane kept.
        {{0, 0, 0.1f, 1}, {0.5f, 0, -0.5f, 0}, {0, 0, 0.251f, 1}, {0.4f, 0, -0.4f, 0}, 0, 0},
        // Moving away, or above the contact: untouched.
        {{0, 0, 0.1f, 1}, {2, 0, 3, 0}, {0, 0, 0.1f, 1}, {2, 0, 3, 0}, 7, 0},
        {{0, 0, 0.3f, 1}, {2, 0, -3, 0}, {0, 0, 0.3f, 1}, {2, 0, -3, 0}, 7, 0},
    };
    for (const auto& c : cases) {
        UpdateKit kit(program);
        kit.set("pos", 0, c.pos);
        kit.set("vel", 0, c.vel);
        kit.set("plane", 0, {0, 0, 1, 0});
        kit.set("size", 0, {0.5f});
        kit.set("spin", 0, {7});
        ASSERT_EQ(kit.step(1, 0.1f), 1u);
        std::string what = "v " + std::to_string(c.vel[0]) + "," + std::to_string(c.vel[2]);
        expect_values(kit.at("pos", 0), c.pos_after, what);
        expect_values(kit.at("vel", 0), c.vel_after, what);
        expect_values(kit.at("spin", 0), {c.spin}, what);
        expect_values(kit.at("dist", 0), {c.dist}, what);
    }
}

TEST(UpdateOpcodes, EmittersAskForWholeParticles) {
    // emit_over_time at 2.5 a second over 1 s: 2 with 0.5 left, then 3 with nothing left.
    UpdateKit time("update emit_over_time pos acc 2.5 1 vel 2\n");
    time.set("pos", 0, {1, 2, 3, 1});
    time.set("vel", 0, {1, 0, -1, 0});
    time.step(1, 1);
    std::vector<Command> got = time.decoded();
    ASSERT_EQ(got.size(), 1u);
    SpawnCommand spawn = got[0].as<SpawnCommand>();
    EXPECT_EQ(spawn.count, 2u);
    EXPECT_EQ(spawn.component, 1u);
    EXPECT_EQ(spawn.position[2], 3.0f);
    EXPECT_EQ(spawn.velocity[0], 2.0f);
    EXPECT_EQ(time.at("acc", 0)[0], 0.5f);
    time.step(1, 1);
    ASSERT_EQ(time.decoded().size(), 1u);
    EXPECT_EQ(time.decoded()[0].as<SpawnCommand>().count, 3u);
    EXPECT_EQ(time.at("acc", 0)[0], 0.0f);

    // emit_over_distance at 1 per unit over 3.5 units: points 1, 2 and 3 along the way, where
    // previous ends. Into a component of capacity 2, only two.
    for (u32 capacity : {5u, 2u}) {
        UpdateKit distance(std::string(head) + "update emit_over_distance pos prev 1 1 vel 1\n" +
                               "component capacity=" + std::to_string(capacity) +
                               "\nchannel life 4\n",
                           true);
        distance.set("prev", 0, {0, 0, 0, 0});
        distance.set("pos", 0, {0, 3.5f, 0, 0});
        distance.step(1, 0.1f);
        got = distance.decoded();
        ASSERT_EQ(got.size(), std::min(capacity, 3u));
        for (u32 i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].as<SpawnCommand>().position[1], f32(i + 1), 1e-5f);
            EXPECT_EQ(got[i].as<SpawnCommand>().count, 1u);
        }
        EXPECT_NEAR(distance.at("prev", 0)[1], f32(got.size()), 1e-5f);
    }

    // emit_bursts at 0.1 (5) and 0.2 (7): a step of 0.5 passes both but fires one.
    UpdateKit bursts("update emit_bursts 0.1:5,0.2:7 1\n");
    const u32 counts[] = {5, 7};
    for (u32 count : counts) {
        bursts.step(0, 0.5f);
        ASSERT_EQ(bursts.decoded().size(), 1u);
        SpawnCommand burst = bursts.decoded()[0].as<SpawnCommand>();
        EXPECT_EQ(burst.count, count);
        EXPECT_EQ(burst.position[1], 20.0f); // the emitter's
        EXPECT_EQ(burst.velocity[2], -1.0f);
    }
    bursts.step(0, 0.5f);
    EXPECT_EQ(bursts.decoded().size(), 0u);

    // emit_rate: rate 10..10 through a curve of 1 over steps of 0.13 s asks for exactly the
    // whole part of the sum of the steps' shares (1.3f each, a little under 1.3), and draws a
    // fresh rate after each ask.
    UpdateKit rate("update emit_rate 10 10 0:1 1\n");
    u32 asked = 0;
    f64 accumulated = 0;
    for (int step = 0; step < 20; ++step) {
        u32 seed = rate.seed;
        rate.step(0, 0.13f);
        accumulated += f64(1.0f * 10.0f * 0.13f);
        for (const Command& command : rate.decoded())
            asked += command.as<SpawnCommand>().count;
        EXPECT_EQ(asked, u32(accumulated)) << "step " << step;
        EXPECT_EQ(rate.seed != seed, !rate.decoded().empty() || step == 0);
    }
}

TEST(UpdateOpcodes, RaycastsDrawRaysAndTakePlanesFromTheCache) {
    // Without particles the ray count still takes its draw.
    UpdateKit kit("update raycast_collision pos vel plane dist 3 none 1.5\n");
    kit.seed = 5;
    kit.step(0, 0.1f);
    EXPECT_EQ(kit.seed, 5u * 1664525u + 1013904223u);
    EXPECT_EQ(kit.commands.size(), 0u);

    // 1.5 rays: one, and a second when the draw falls below 0.5; each from a drawn slot.
    for (u32 i = 0; i < 4; ++i) {
        kit.set("pos", i, {f32(i), 0, 0, 1});
        kit.set("vel", i, {0, 0, -f32(i), 0});
        kit.set("dist", i, {-10000});
    }
    for (u32 seed : {1u, 2u, 3u, 4u}) {
        kit.seed = seed;
        u32 s = seed;
        f32 draw = particle_draw(s);
        u32 rays = draw < 0.5f ? 2 : 1;
        kit.step(4, 0.1f);
        std::vector<Command> got = kit.decoded();
        ASSERT_EQ(got.size(), rays);
        for (const Command& command : got) {
            RaycastCommand ray = command.as<RaycastCommand>();
            u32 j = u32(std::floor(f64(particle_draw(s)) * 4));
            EXPECT_EQ(ray.particle, j);
            EXPECT_EQ(ray.origin[0], f32(j));
            EXPECT_EQ(ray.direction[2], -f32(j));
            EXPECT_EQ(ray.query_flags, 3u);
            EXPECT_EQ(ray.filter[0], 0u); // no filter: everything
            EXPECT_EQ(ray.filter[1], 0x3FFFFFFFFFFFFFFFu);
        }
        EXPECT_EQ(kit.seed, s);
    }
    // A slot draw of 1.0 (from a state of 0xFFFFFF80 up) picks the last slot, not the one past
    // it: the seed is solved backwards from that state.
    kit.seed = seed_before(seed_before(0xFFFFFF90u));
    u32 check = kit.seed;
    f32 rays_draw = particle_draw(check);
    ASSERT_EQ(particle_draw(check), 1.0f);
    kit.step(4, 0.1f);
    std::vector<Command> got = kit.decoded();
    ASSERT_EQ(got.size(), rays_draw < 0.5f ? 2u : 1u);
    EXPECT_EQ(got[0].as<RaycastCommand>().particle, 3u);
}

TEST(UpdateOpcodes, HeightGridIsBuiltOnceAndCollidesWhenFilled) {
    // A 4 x 4 grid over 6 units around the emitter's (10, 20); radius 0.5, at most 2 bounces.
    UpdateKit kit("update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2\n");
    ASSERT_EQ(kit.fault, nullptr);
    kit.set("pos", 0, {10, 20, 0.2f, 1});
    kit.set("vel", 0, {1, 0, -2, 0});
    kit.step(1, 0.1f);
    std::vector<Command> got = kit.decoded();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, u32(particle_command_height_grid));
    HeightGridCommand asked = got[0].as<HeightGridCommand>();
    EXPECT_EQ(asked.reference_height, 30.0f);
    // The grid lies after its pointer, 8-byte aligned, inside the working area.
    HeightGrid* grid = asked.grid;
    auto at = reinterpret_cast<u8*>(grid);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grid) % 8, 0u);
    EXPECT_GE(at, kit.working() + 8);
    EXPECT_LE(at + HeightGrid::storage_bytes(4), kit.working() + kit.component->working_bytes);
    EXPECT_EQ(grid->n, 4u);
    EXPECT_EQ(grid->origin_x, 7.0f);
    EXPECT_EQ(grid->cell_size, 2.0f);
    // Unfilled: no ground, nothing collides.
    expect_values(kit.at("vel", 0), {1, 0, -2, 0}, "before the heights");

    // The World fills the grid with ground at 0: the particle below 0 + 0.5 bounces off the
    // normal (0, 0, 1): v = 0.75 v - (0.75 + 0.5)(-2) N. A second step asks for nothing.
    for (u32 i = 0; i < 16; ++i)
        grid->heights[i] = 0;
    kit.set("vel", 1, {0, 0, -2, 0});
    kit.set("pos", 1, {13, 20, 0.2f, 1}); // on the last column: outside the grid
    kit.step(2, 0.1f);
    EXPECT_EQ(kit.commands.size(), 0u);
    expect_values(kit.at("vel", 0), {0.75f, 0, 1, 0}, "bounced");
    expect_values(kit.at("bounce", 0), {1}, "bounces");
    expect_values(kit.at("vel", 1), {0, 0, -2, 0}, "outside");
    // At the most bounces it no longer collides.
    kit.set("bounce", 0, {2});
    kit.set("vel", 0, {0, 0, -2, 0});
    kit.step(1, 0.1f);
    expect_values(kit.at("vel", 0), {0, 0, -2, 0}, "spent");
}

// A grid lies at the first 8-byte boundary after its pointer, so its end moves with where the
// working area starts: the writer, the load check and the storage must agree on that for every
// size of particle data (here 36 bytes a particle: 4, 8, 12 and 0 bytes past 16), with a
// 12-byte state before the grid's pointer.
TEST(UpdateOpcodes, HeightGridStaysInsideTheWorkingAreaWhateverTheDataSize) {
    for (u32 capacity : {1u, 2u, 3u, 4u}) {
        UpdateKit kit("component capacity=" + std::to_string(capacity) +
                          "\nchannel pos 16\nchannel vel 16\nchannel bounce 4\n"
                          "update emit_rate 0 2 0:1 0\n"
                          "update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2\n",
                      true);
        ASSERT_EQ(kit.fault, nullptr) << capacity;
        EXPECT_EQ(kit.storage->working_offset, particle_working_offset(*kit.component));
        kit.step(0, 0.1f);
        std::vector<Command> got = kit.decoded();
        ASSERT_EQ(got.size(), 1u) << capacity;
        auto* grid = reinterpret_cast<u8*>(got[0].as<HeightGridCommand>().grid);
        EXPECT_LE(grid + HeightGrid::storage_bytes(4), kit.working() + kit.component->working_bytes)
            << capacity;
    }
}

TEST(UpdateOpcodes, QueriesAndLinesBecomeCommands) {
    UpdateKit empty("update sample_vector_field pos vel gust\nupdate debug_lines pos prev\n");
    empty.step(0, 0.1f);
    EXPECT_EQ(empty.commands.size(), 0u);

    UpdateKit kit("update sample_vector_field pos vel gust\nupdate debug_lines pos prev\n");
    kit.set("pos", 0, {1, 5, -2, 1});
    kit.set("pos", 1, {3, 0, 4, 1});
    kit.set("prev", 0, {0, 0, 0, 0});
    kit.set("prev", 1, {9, 9, 9, 0});
    kit.step(2, 0.1f);
    std::vector<Command> got = kit.decoded();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].kind, u32(particle_command_vector_field));
    VectorFieldCommand field = got[0].as<VectorFieldCommand>();
    EXPECT_EQ(field.target_channel, 16u);
    EXPECT_EQ(field.field, IdHash32("gust").id);
    EXPECT_EQ(field.count, 2u);
    EXPECT_EQ(Values(field.min, field.min + 3), (Values{1, 0, -2}));
    EXPECT_EQ(Values(field.max, field.max + 3), (Values{3, 5, 4}));
    EXPECT_EQ(got[0].number(40 + 16 + 8), 4.0f); // the second point's z
    ASSERT_EQ(got[1].kind, u32(particle_command_debug_lines));
    EXPECT_EQ(got[1].number(4 + 24 + 0), 9.0f);  // second line: from previous...
    EXPECT_EQ(got[1].number(4 + 24 + 20), 4.0f); // ...to position
    expect_values(kit.at("prev", 1), {3, 0, 4, 1}, "previous follows");
}

TEST(UpdateOpcodes, FollowEmitterCarriesParticlesWithTheMovingEmitter) {
    UpdateKit kit("update follow_emitter pos vel none none\n");
    kit.set("pos", 0, {11, 20, 30, 1});
    kit.set("vel", 0, {1, 0, 0, 0});
    kit.step(1, 0.1f);
    expect_values(kit.at("pos", 0), {11, 20, 30, 1}, "first step keeps");
    // The emitter turns a quarter about z and moves to (0, 0, 0): the particle one unit along
    // the emitter's x stays one unit along it.
    const Matrix4x4 turned = {{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    kit.step(1, 0.1f, 0, 0, turned);
    expect_values(kit.at("pos", 0), {0, 1, 0, 0}, "point");
    expect_values(kit.at("vel", 0), {0, 1, 0, 0}, "direction");
}

// A small effect spawned and stepped from fixed seeds. The expected values were worked out once
// outside the engine, in double precision rounded to f32 after every operation, from the
// documented formulas (generator, value noise, curves).
TEST(UpdateOpcodes, SeededEffectMatchesItsCheckedInValues) {
    UpdateKit kit(R"(
component capacity=4
channel pos 16
channel vel 16
channel drift 16
channel age 4
channel life 4
channel size 4
channel growth 4
spawn box_position pos -1 -1 0 1 1 1
spawn random_float life 1 3
spawn random_float growth 0.5 1
spawn set_vector vel 0 1 2
update age age life
update accelerate vel 0 0 -9.8
update wind vel age life 2 0.5,0.25,0,0 1,2,0,0 0.3 1 0 0 0:1,1:0.5
update integrate pos vel
update add_over_life size growth age life 0:1,0.5:2,1:0
update wander vel drift 2 0.5 0.25
)",
                  true);
    ASSERT_EQ(kit.fault, nullptr);
    const u8* start = reinterpret_cast<const u8*>(kit.component);
    const u32* cursor = reinterpret_cast<const u32*>(start + kit.component->spawn_offset);
    ParticleStorageView::init(kit.view, *kit.storage, 3);
    kit.seed = 77;
    for (u32 i = 0; i < kit.component->spawn_steps; ++i)
        run_particle_spawn_program(&cursor, &kit.view, 3, &emitter, emitter_velocity, &kit.seed,
                                   nullptr, 0, kit.variables.data());
    seed_global_random(2024);
    for (int step = 1; step <= 3; ++step)
        ASSERT_EQ(kit.step(3, 0.1f, 0, 0.1f * f32(step)), 3u);

    // Per particle: position x, y, z, velocity x, y, z, w, drift x, y, size.
    const Values expected[3] = {
        {9.70367622f, 19.7586727f, 30.5202847f, 0.791429281f, 0.692890882f, -0.917772532f, 0,
         0.205991715f, 0.465834349f, 0.383590519f},
        {10.2156963f, 20.6286297f, 30.1745567f, 0.832117915f, 0.651416957f, -0.900838077f, 0,
         0.227408469f, 0.423311412f, 0.204837635f},
        {10.2451363f, 19.5874004f, 30.6576977f, 0.824329019f, 0.629157245f, -0.904077411f, 0,
         0.305368423f, 0.334920347f, 0.287392199f},
    };
    for (u32 i = 0; i < 3; ++i) {
        Values pos = kit.at("pos", i), vel = kit.at("vel", i);
        const f32* drift = reinterpret_cast<const f32*>(kit.view.channel(32)) + 4 * i;
        const f32* size = reinterpret_cast<const f32*>(kit.view.channel(56)) + i;
        expect_values(
            {pos[0], pos[1], pos[2], vel[0], vel[1], vel[2], vel[3], drift[0], drift[1], size[0]},
            expected[i], "particle " + std::to_string(i));
    }
}

// Programs the load must refuse, each with its message: the writer's bytes, with one word of the
// first instruction's operand block changed where a case says so.
TEST(UpdateOpcodes, ProgramsThatWouldReachOutsideAreRefused) {
    constexpr u32 keep = 0xFFFFFFFEu;
    constexpr u32 nan = 0x7FC00000u, infinity = 0x7F800000u, minus_one = 0xBF800000u;
    const char* const bad_channel =
        "an update channel outside the layout or of the wrong element size";
    const char* const lacks = "an update spawning into a component the effect lacks";
    // A state placed after a grid lands inside it (written raw: the writer refuses it).
    const std::string inside =
        "update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2\nupdate 1 0c000000 " +
        std::string(2 * 84, '0');
    const struct Case {
        const char* program;
        u32 word;
        u32 value;
        const char* fault; // null: accepted
    } cases[] = {
        {"update 1 1b000000", keep, 0, "an update opcode outside its table"},
        {"update 1 00000000 40000000", keep, 0, "an update operand block past its component"},
        {"update 2 13000000 54000000 58000000", keep, 0,
         "an update instruction past its component"},
        {"update age age life", 0, 16, bad_channel},
        {"update age age life", 1, 3, bad_channel},
        {"update integrate pos vel", 1, 64, bad_channel},
        {"update sample_vector_field pos vel gust", 1, 84, bad_channel},
        {"update follow_emitter pos none vel none", keep, 0, nullptr},
        {"update follow_emitter pos none vel none", 0, 0xFFFFFFFFu, bad_channel},
        {"update plane_collision pos vel plane dist none size 0 0.5 0.5 0 0 9 1", keep, 0, nullptr},
        {"update plane_collision pos vel plane dist none size 0 0.5 0.5 0 0 9 1", 6, 1,
         bad_channel},
        {"update plane_collision pos vel plane dist none size 0 0.5 0.5 0 0 9 1", 10, 1, lacks},
        {"update emit_over_time pos acc 2 1 vel 1", 3, 2, lacks},
        {"update emit_bursts 0.5:3 1", 20, 2, lacks},
        {"update integrate_over_life pos vel age life 0:1 0 none", keep, 0, nullptr},
        {"update integrate_over_life pos vel age life 0:1 0 none", 25, 2,
         "an update variable index beyond the effect's variables"},
        {"update beam pos vel size wind target", 4, 0xFFFFFFFFu,
         "an update variable index beyond the effect's variables"},
        {"update variable_component size target 2", 2, 3,
         "a variable component other than 0, 1 or 2"},
        {"update add_over_life size spin age life 0:0,1:1", 5, minus_one,
         "a curve whose key times are not ascending"},
        {"update add_over_life size spin age life 0:0,1:1", 4, nan,
         "a curve whose key times are not ascending"},
        {"update emit_over_distance pos prev 1 1 vel 1", 2, 0,
         "an emit_over_distance rate that is not positive and finite"},
        {"update emit_over_distance pos prev 1 1 vel 1", 2, infinity,
         "an emit_over_distance rate that is not positive and finite"},
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 7, 1,
         "a height grid of fewer than 2 x 2 cells"},
        // n x n heights whose byte count wraps round to almost nothing, and one past the most.
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 7, 0x80000000u,
         "a height grid of more than 512 x 512 cells"},
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 7, 513,
         "a height grid of more than 512 x 512 cells"},
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 6, 0,
         "a height grid extent that is not positive and finite"},
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 6, nan,
         "a height grid extent that is not positive and finite"},
        // A bigger grid than the writer sized the working area for.
        {"update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2", 7, 5,
         "an update state past the working area"},
        // A state placed after a grid lands inside it (written raw: the writer refuses it).
        {inside.c_str(), keep, 0, "an update state inside a height grid"},
        {"update vector_field pos vel : move r0 r1", 0, 17,
         "an embedded vector field of more than 16 channels"},
    };
    for (const Case& c : cases) {
        std::string bytes =
            data_writer::write_particle_effect(head + std::string(c.program) + "\n" + tail);
        const auto* component = reinterpret_cast<const ParticleComponent*>(bytes.data() + 28 + 32);
        if (c.word != keep)
            std::memcpy(bytes.data() + 28 + 32 + component->update_offset + 4 + 4 * c.word,
                        &c.value, 4);
        Block exact = block_of(bytes.size());
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        const char* fault = validate_particle_effect(exact.get(), bytes.size());
        if (c.fault)
            EXPECT_STREQ(fault, c.fault) << c.program << " word " << c.word;
        else
            EXPECT_EQ(fault, nullptr) << c.program << ": " << fault;
    }
    // The working area the writer gives the states is what they take; one byte less is refused.
    const std::string states = "update wind vel age life 1 0,0,0,0 0,0,0,0 0 1 0 0 0:1\n"
                               "update emit_rate 1 2 0:1 1\n"
                               "update follow_emitter pos none none none\n";
    std::string sized = data_writer::write_particle_effect(head + states + tail);
    EXPECT_EQ(reinterpret_cast<const ParticleComponent*>(sized.data() + 60)->working_bytes, 88u);
    for (u32 working : {88u, 87u}) {
        std::string text = head + states + tail;
        text.replace(text.find("capacity=8"), 10, "capacity=8 working=" + std::to_string(working));
        UpdateKit kit(text, true);
        if (working == 88)
            EXPECT_EQ(kit.fault, nullptr);
        else
            EXPECT_STREQ(kit.fault, "an update state past the working area");
    }
}

} // namespace
} // namespace korvalin

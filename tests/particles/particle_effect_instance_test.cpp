#include "particles/particle_effect_instance.h"

#include "foundation/math/random.h"
#include "particles/height_grid.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "foundation/running_clock.h"
#include "tests/particles/program_time_watch.h"
#include "tests/particles/value_at.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// An effect written from text, in 16-byte aligned memory as the resource system keeps it.
struct EffectData {
    explicit EffectData(const std::string& text) {
        std::string bytes = data_writer::write_particle_effect(text);
        data.reset(new (std::align_val_t(16)) u8[bytes.size()]);
        std::memcpy(data.get(), bytes.data(), bytes.size());
        fault = validate_particle_effect(data.get(), bytes.size());
    }
    struct Free {
        void operator()(u8* at) { operator delete[](at, std::align_val_t(16)); }
    };
    std::unique_ptr<u8[], Free> data;
    const char* fault;
};

// One instance of an effect over its own exchange, freed with the fixture.
struct InstanceKit {
    explicit InstanceKit(const std::string& text, u32 id = 7)
        : effect(text), exchange(make_particle_world_exchange()) {
        EXPECT_EQ(effect.fault, nullptr) << effect.fault;
        instance = ParticleEffectInstance::create(
            allocator, effect.data.get(), Matrix4x4::identity(), id, *exchange, nullptr, 0x1234);
    }
    ~InstanceKit() {
        ParticleEffectInstance::destroy(instance);
        EXPECT_EQ(allocator.live_blocks, 0u);
        destroy_particle_world_exchange(exchange);
    }
    ParticleStorage& storage(u32 i) { return *instance->storages[i]; }

    // The query records left so far, {tag, payload}, in order.
    std::vector<std::pair<u32, std::vector<u8>>> queries() const {
        std::vector<std::pair<u32, std::vector<u8>>> out;
        const u8* at = exchange->queries.data();
        const u8* end = at + exchange->queries.size();
        while (at < end) {
            u32 size, tag;
            std::memcpy(&size, at, 4);
            std::memcpy(&tag, at + 4, 4);
            out.push_back({tag, std::vector<u8>(at + 8, at + 8 + size)});
            at += 8 + size;
        }
        return out;
    }

    EffectData effect;
    test::TestAllocator allocator;
    ParticleWorldExchange* exchange;
    ParticleEffectInstance* instance = nullptr;
};

// Commands as the UPDATE programs leave them.
struct Commands {
    template <class Record> Commands& add(ParticleCommandKind kind, const Record& record) {
        append_particle_command(bytes, kind, &record, sizeof record);
        return *this;
    }
    void run(ParticleEffectInstance& instance) const {
        instance.execute_commands(bytes.data(), bytes.size());
    }
    test::TestAllocator allocator;
    ParticleCommandBuffer bytes{allocator};
};

SpawnCommand spawn(u32 component, u32 count, Vector3 at = {10, 0, 0}) {
    return {component, {at.x, at.y, at.z}, {0, 0, 1}, count};
}

using test::at;

// A placed component of 64 slots spawning inside a box around the emission point, and one of 8
// slots without a place.
const char* const two_components = R"(
effect duration=2
variable gust 1 2 3
component capacity=64 margin=0.5 position=pos
channel pos 16
channel vel 16
spawn box_position pos -1 -2 -3 1 2 3
component capacity=8
channel life 4
)";

TEST(ParticleEffectInstance, CreationFillsTheFieldsFromTheEffect) {
    InstanceKit kit(two_components);
    ParticleEffectInstance& instance = *kit.instance;
    EXPECT_EQ(instance.id, 7u);
    EXPECT_EQ(instance.resource_name, 0x1234u);
    EXPECT_TRUE(instance.spawning);
    EXPECT_EQ(instance.time.now, 0.0);
    EXPECT_EQ(instance.seed, 0u); // the effect asks for no seed
    EXPECT_EQ(std::vector<f32>(instance.variables.begin(), instance.variables.end()),
              (std::vector<f32>{1, 2, 3}));
    EXPECT_EQ(instance.bounds_min[3], 1.0f);
    ASSERT_EQ(instance.storages.size(), 2u);

    // Each storage: header, zeroed particle data, then its working area, 16-byte aligned.
    ParticleStorage& first = kit.storage(0);
    EXPECT_EQ(first.data_offset, 64u);
    EXPECT_EQ(first.working_offset, 64u + 64u * 32u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&first) % 16, 0u);
    const u8* data = reinterpret_cast<const u8*>(&first) + 64;
    EXPECT_TRUE(std::all_of(data, data + 64 * 32, [](u8 b) { return b == 0; }));
    EXPECT_EQ(kit.storage(1).working_offset, 64u + 32u); // 8 x 4 bytes, rounded up to 16
}

TEST(ParticleEffectInstance, SeedsChainFromTheEngineGenerator) {
    std::string seeded = two_components;
    seeded.replace(seeded.find("duration=2"), 10, "duration=2 seed");
    InstanceKit a(seeded), b(seeded);
    seed_global_random(99);
    InstanceKit c(seeded), d(seeded);
    // Each seed is the draw XOR the seed before it, so two in a row differ by the second draw.
    u32 first = 99u * 1664525u + 1013904223u;
    u32 second = first * 1664525u + 1013904223u;
    EXPECT_EQ(c.instance->seed ^ d.instance->seed, second);
    EXPECT_NE(c.instance->seed, d.instance->seed);
    EXPECT_NE(a.instance->seed, b.instance->seed);
}

TEST(ParticleEffectInstance, MemoryThatCannotBeHadLeavesNothing) {
    EffectData effect(two_components);
    ParticleWorldExchange* exchange = make_particle_world_exchange();
    test::TestAllocator allocator;
    allocator.largest = 1024; // the instance fits, the first storage does not
    EXPECT_EQ(ParticleEffectInstance::create(allocator, effect.data.get(), Matrix4x4::identity(), 1,
                                             *exchange, nullptr, 0),
              nullptr);
    EXPECT_GT(allocator.allocations, 1u);
    EXPECT_EQ(allocator.live_blocks, 0u);
    allocator.fail = true;
    EXPECT_EQ(ParticleEffectInstance::create(allocator, effect.data.get(), Matrix4x4::identity(), 1,
                                             *exchange, nullptr, 0),
              nullptr);
    destroy_particle_world_exchange(exchange);
}

TEST(ParticleEffectInstance, SpawnsFillFreeSlotsAndAreDrawnFromTheNextUpdate) {
    InstanceKit kit(two_components);
    // 60 live, then 100 more into the 4 slots left; the second component gets 3; a component the
    // effect lacks gets nothing.
    Commands()
        .add(particle_command_spawn, spawn(0, 60))
        .add(particle_command_spawn, spawn(0, 100))
        .add(particle_command_spawn, spawn(1, 3))
        .add(particle_command_spawn, spawn(2, 5))
        .run(*kit.instance);
    EXPECT_EQ(kit.storage(0).live_count, 64u);
    EXPECT_EQ(kit.storage(1).live_count, 3u);
    EXPECT_EQ(kit.storage(0).render_count, 0u);

    kit.instance->step(0.1f);
    ParticleStorage& placed = kit.storage(0);
    EXPECT_EQ(placed.render_count, 64u);
    EXPECT_EQ(kit.instance->live_particles, 67u);

    // The bounds are the particles' own, widened by the margin, and every w became 1.
    const f32* pos = reinterpret_cast<const f32*>(reinterpret_cast<const u8*>(&placed) + 64);
    f32 low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f};
    for (u32 i = 0; i < 64; ++i) {
        for (u32 k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], pos[4 * i + k]);
            high[k] = std::max(high[k], pos[4 * i + k]);
        }
        EXPECT_EQ(pos[4 * i + 3], 1.0f);
    }
    EXPECT_GE(low[0], 9.0f); // emitted around (10, 0, 0)
    EXPECT_LE(high[0], 11.0f);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(placed.bounds_min[k], low[k] - 0.5f);
        EXPECT_EQ(placed.bounds_max[k], high[k] + 0.5f);
        // The component without a place stays empty and widens nothing.
        EXPECT_GT(kit.storage(1).bounds_min[k], kit.storage(1).bounds_max[k]);
        EXPECT_EQ(kit.instance->bounds_min[k], placed.bounds_min[k]);
        EXPECT_EQ(kit.instance->bounds_max[k], placed.bounds_max[k]);
    }
}

TEST(ParticleEffectInstance, SpawningEndsOnceTheDurationHasPassed) {
    InstanceKit kit("effect duration=0\ncomponent capacity=4\nchannel life 4\n");
    kit.instance->step(0.0f);
    EXPECT_TRUE(kit.instance->spawning); // no time has passed yet
    Commands().add(particle_command_spawn, spawn(0, 1)).run(*kit.instance);
    EXPECT_FALSE(kit.instance->is_finished());
    kit.instance->step(0.01f);
    EXPECT_FALSE(kit.instance->spawning);
    EXPECT_FALSE(kit.instance->is_finished()); // its particle lives on (nothing removes it)
    Commands().add(particle_command_spawn, spawn(0, 2)).run(*kit.instance);
    EXPECT_EQ(kit.storage(0).live_count, 1u);
}

TEST(ParticleEffectInstance, QueryCommandsBecomeRecordsInOrder) {
    InstanceKit kit(two_components, 42);
    // The grid's shape goes to the World, not the grid itself.
    alignas(16) u8 grid_block[HeightGrid::storage_bytes(3)];
    auto* grid = reinterpret_cast<HeightGrid*>(grid_block);
    grid->reset(4.0f, 6.0f, 2.0f, 3);
    RaycastCommand ray = {1, 5, {1, 2, 3}, {0, 0, -4}, 3, 0, {0x11, 0x3FFFFFFFFFFFFFFF}};
    RaycastCommand stray = ray;
    stray.component = 9;
    struct {
        u32 count = 2;
        f32 lines[12] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    } two_lines;
    VectorFieldCommand field = {0, 16, 0xABCD, {-1, -2, -3}, {4, 5, 6}, 2};
    Commands commands;
    commands.add(particle_command_height_grid, HeightGridCommand{grid, 12.5f, 0})
        .add(particle_command_debug_lines, two_lines)
        .add(particle_command_raycast, stray);
    append_particle_command(commands.bytes, particle_command_none, nullptr, 0);
    commands.add(particle_command_raycast, ray);
    // The field's points follow its record.
    append_particle_command(commands.bytes, particle_command_vector_field, &field, sizeof field);
    const f32 points[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    u32 end = commands.bytes.size();
    commands.bytes.resize(end + sizeof points);
    std::memcpy(commands.bytes.data() + end, points, sizeof points);
    commands.run(*kit.instance);

    auto queries = kit.queries();
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(queries[0].first, u32(particle_query_height_grid));
    ASSERT_EQ(queries[0].second.size(), sizeof(HeightGridQuery));
    auto asked = at<HeightGridQuery>(queries[0].second, 0);
    EXPECT_EQ(asked.grid, reinterpret_cast<uintptr_t>(grid));
    EXPECT_EQ(asked.start_height, 12.5f);
    EXPECT_EQ(asked.effect_id, 42u);
    EXPECT_EQ((std::vector<f32>{asked.origin_x, asked.origin_y, asked.cell_size}),
              (std::vector<f32>{3.0f, 5.0f, 1.0f}));
    EXPECT_EQ(asked.n, 3u);

    EXPECT_EQ(queries[1].first, u32(particle_query_debug_lines));
    ASSERT_EQ(queries[1].second.size(), 4u + 2 * 24u);
    EXPECT_EQ(at<u32>(queries[1].second, 0), 2u);
    EXPECT_EQ(at<Vector3>(queries[1].second, 4 + 36).x, 3.0f); // the second line's end

    // The raycast: effect id, component, particle, a zero word, then the ray and its filter.
    EXPECT_EQ(queries[2].first, u32(particle_query_raycast));
    const std::vector<u8>& r = queries[2].second;
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ((std::vector<u32>{at<u32>(r, 0), at<u32>(r, 4), at<u32>(r, 8), at<u32>(r, 12)}),
              (std::vector<u32>{42, 1, 5, 0}));
    EXPECT_EQ(at<Vector3>(r, 16).z, 3.0f);
    EXPECT_EQ(at<Vector3>(r, 28).z, -4.0f);
    EXPECT_EQ(at<u32>(r, 40), 3u);
    EXPECT_EQ(at<u64>(r, 48), 0x11u);
    EXPECT_EQ(at<u64>(r, 56), 0x3FFFFFFFFFFFFFFFu);

    // The vector field: effect id, the command's record, then its points.
    EXPECT_EQ(queries[3].first, u32(particle_query_vector_field));
    const std::vector<u8>& v = queries[3].second;
    ASSERT_EQ(v.size(), 44u + 32u);
    EXPECT_EQ(at<u32>(v, 0), 42u);
    EXPECT_EQ(at<u32>(v, 8), 16u);
    EXPECT_EQ(at<u32>(v, 12), 0xABCDu);
    EXPECT_EQ(at<Vector3>(v, 28).z, 6.0f);
    EXPECT_EQ(at<u32>(v, 40), 2u);
    EXPECT_EQ(at<f32>(v, 44 + 16 + 8), 6.0f);
}

TEST(ParticleEffectInstance, SetVariableIgnoresIndicesOutsideTheEffect) {
    InstanceKit kit(two_components);
    kit.instance->set_variable(0, {4, 5, 6});
    kit.instance->set_variable(1, {7, 8, 9});
    kit.instance->set_variable(no_particle_variable, {7, 8, 9});
    EXPECT_EQ(kit.instance->variables.size(), 3u);
    EXPECT_EQ(std::vector<f32>(kit.instance->variables.begin(), kit.instance->variables.end()),
              (std::vector<f32>{4, 5, 6}));
}

// The seed an instance without its own seed has after k steps of a program that draws once.
u32 after_draws(u32 k) {
    u32 seed = 0;
    while (k-- > 0)
        seed = seed * 1664525u + 1013904223u;
    return seed;
}

TEST(ParticleEffectInstance, SimulateAheadCatchesUpInAtMostFiftySteps) {
    // A ray count of 0 casts nothing but takes one draw per step: the seed counts the steps.
    const char* counting = R"(
effect duration=100
component capacity=4 position=pos collision_plane=plane collision_distance=distance
channel pos 16
channel vel 16
channel plane 16
channel distance 4
update raycast_collision pos vel plane distance 0 none 0
)";
    const struct {
        f32 seconds;
        f32 skipped; // added to the time before the steps
        u32 steps;
        f32 dt;
    } cases[] = {
        {1.0f, 0.0f, 29, 1.0f / 30.0f},   {3.0f, 0.0f, 50, 3.0f * 0.02f},
        {12.0f, 2.0f, 50, 10.0f * 0.02f}, {0.0f, 0.0f, 0, 0.0f},
        {-1.0f, 0.0f, 0, 0.0f},           {NAN, 0.0f, 0, 0.0f},
        {INFINITY, 0.0f, 0, 0.0f},
    };
    for (const auto& c : cases) {
        InstanceKit kit(counting);
        kit.instance->simulate_ahead(c.seconds);
        f64 time = c.skipped;
        for (u32 i = 0; i < c.steps; ++i)
            time += c.dt;
        EXPECT_EQ(kit.instance->seed, after_draws(c.steps)) << c.seconds;
        EXPECT_EQ(kit.instance->time.now, time) << c.seconds;
    }
}

TEST(ParticleEffectInstance, AStepsProgramsAskTheWorldInOrder) {
    // Component 0 emits into component 1 and asks for its particles' lines, rays and field
    // samples; component 1 draws its new particles from the next step on.
    InstanceKit kit(R"(
effect duration=10
component capacity=2 position=pos collision_plane=plane collision_distance=distance
channel pos 16
channel previous 16
channel vel 16
channel plane 16
channel distance 4
channel acc 4
spawn set_vector pos 1 2 3
spawn set_vector vel 0 0 -1
update emit_over_time pos acc 30 1 vel 1
update debug_lines pos previous
update raycast_collision pos vel plane distance 0 none 1
update sample_vector_field pos vel wind
component capacity=8 position=pos
channel pos 16
spawn set_vector pos 5 5 5
)",
                    11);
    Commands().add(particle_command_spawn, spawn(0, 2)).run(*kit.instance);
    kit.instance->step(0.1f);
    EXPECT_EQ(kit.storage(1).live_count, 6u); // 2 particles x trunc(30 x 0.1 ...)
    EXPECT_EQ(kit.storage(1).render_count, 0u);
    auto queries = kit.queries();
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0].first, u32(particle_query_debug_lines));
    EXPECT_EQ(queries[1].first, u32(particle_query_raycast));
    EXPECT_EQ(queries[2].first, u32(particle_query_vector_field));
    EXPECT_EQ(at<u32>(queries[1].second, 0), 11u);
    EXPECT_EQ(at<u32>(queries[2].second, 0), 11u);
    EXPECT_EQ(at<u32>(queries[2].second, 40), 2u);
    EXPECT_EQ(at<Vector3>(queries[2].second, 44).z, 3.0f);

    kit.instance->step(0.1f);
    EXPECT_EQ(kit.storage(1).render_count, 6u);
}

TEST(HeightGrid, SamplesBlendTheCellsAroundAPoint) {
    alignas(16) u8 block[HeightGrid::storage_bytes(3)];
    auto& grid = *reinterpret_cast<HeightGrid*>(block);
    grid.reset(1.0f, 1.0f, 4.0f, 3); // cells 2 apart from (-1, -1)
    EXPECT_EQ(grid.origin_x, -1.0f);
    EXPECT_EQ(grid.cell_size, 2.0f);
    EXPECT_EQ(grid.heights, reinterpret_cast<f32*>(block + 24));
    EXPECT_EQ(grid.sample(0.0f, 0.0f).height, HeightGrid::no_ground);

    // Ground rising along x: z = x / 2.
    for (u32 i = 0; i < 9; ++i)
        grid.heights[i] = 0.5f * (-1.0f + 2.0f * f32(i % 3));
    const f32 n = 1.0f / std::sqrt(1.25f);
    const struct {
        f32 x, y, height, nx, nz;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, -0.5f * n, n},
        {-1.0f, -1.0f, -0.5f, -0.5f * n, n},
        {2.5f, 2.9f, 1.25f, -0.5f * n, n},
        // From the last row or column on, and anything not a number, is outside.
        {3.0f, 0.0f, HeightGrid::no_ground, 0.0f, 1.0f},
        {0.0f, 3.0f, HeightGrid::no_ground, 0.0f, 1.0f},
        {-3.1f, 0.0f, HeightGrid::no_ground, 0.0f, 1.0f},
        {NAN, 0.0f, HeightGrid::no_ground, 0.0f, 1.0f},
        {1e30f, 0.0f, HeightGrid::no_ground, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        HeightGridSample s = grid.sample(c.x, c.y);
        EXPECT_NEAR(s.height, c.height, 1e-6f) << c.x << ", " << c.y;
        EXPECT_NEAR(s.normal.x, c.nx, 1e-6f) << c.x << ", " << c.y;
        EXPECT_EQ(s.normal.y, 0.0f);
        EXPECT_NEAR(s.normal.z, c.nz, 1e-6f) << c.x << ", " << c.y;
    }
}

// A component with the collision channels and a wind channel (offsets 0, 16, 32, 36), and one
// without them.
const char* const answered = R"(
effect duration=2
component capacity=4 position=pos collision_plane=plane collision_distance=dist
channel pos 16
channel plane 16
channel dist 4
channel wind 16
component capacity=2
channel life 4
)";

struct Planes {
    std::vector<f32> plane;
    std::vector<f32> distance;
};

Planes planes_of(ParticleStorage& storage) {
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, storage.live_count);
    const auto* plane = reinterpret_cast<const f32*>(view.channel(16));
    const auto* distance = reinterpret_cast<const f32*>(view.channel(32));
    return {std::vector<f32>(plane, plane + 16), std::vector<f32>(distance, distance + 4)};
}

TEST(ParticleEffectInstance, RaycastAnswersWriteTheAskingSlotsPlaneAndDropWhatDoesNotFit) {
    InstanceKit kit(answered);
    ParticleEffectInstance& instance = *kit.instance;
    const ParticleRaycastResult answer{1, {}, {0.0f, 0.6f, 0.8f}, 2.5f};

    // Not stepped yet: no answer is taken.
    instance.write_raycast_result(0, 1, answer);
    EXPECT_EQ(planes_of(kit.storage(0)).distance, (std::vector<f32>{0, 0, 0, 0}));

    instance.time.now = 0.5;
    // The slot need not be live: the answer goes to whatever the slot holds.
    instance.write_raycast_result(0, 3, answer);
    Planes written = planes_of(kit.storage(0));
    EXPECT_EQ(written.distance, (std::vector<f32>{0, 0, 0, 2.5f}));
    EXPECT_EQ(std::vector<f32>(written.plane.begin() + 12, written.plane.end()),
              (std::vector<f32>{0.0f, 0.6f, 0.8f, 0.0f}));

    // A slot past the capacity, a component the effect lacks and one without collision channels.
    instance.write_raycast_result(0, 4, answer);
    instance.write_raycast_result(0, 0xFFFFFFFFu, answer);
    instance.write_raycast_result(2, 0, answer);
    instance.write_raycast_result(1, 0, answer);
    Planes after = planes_of(kit.storage(0));
    EXPECT_EQ(after.plane, written.plane);
    EXPECT_EQ(after.distance, written.distance);
    ParticleStorageView other;
    ParticleStorageView::init(other, kit.storage(1), 0);
    EXPECT_EQ(reinterpret_cast<const f32*>(other.channel(0))[0], 0.0f);
}

TEST(ParticleEffectInstance, VectorFieldAnswersFillTheLiveParticlesFromTheFirst) {
    InstanceKit kit(answered);
    ParticleEffectInstance& instance = *kit.instance;
    ParticleStorage& storage = kit.storage(0);
    std::vector<f32> results(4 * 4);
    for (u32 i = 0; i < results.size(); ++i)
        results[i] = f32(i + 1);
    auto wind = [&] {
        ParticleStorageView view;
        ParticleStorageView::init(view, storage, storage.live_count);
        const auto* at = reinterpret_cast<const f32*>(view.channel(36));
        return std::vector<f32>(at, at + 16);
    };
    // min(n, live): four results for two live particles write two.
    storage.live_count = 2;
    instance.write_vector_field_result(0, 36, 4, results.data());
    std::vector<f32> two(results.begin(), results.begin() + 8);
    two.resize(16, 0.0f);
    EXPECT_EQ(wind(), two);

    // Dropped: an offset inside a channel, on a 4-byte channel or past the layout, a component
    // the effect lacks.
    storage.live_count = 4;
    for (u32 offset : {40u, 32u, 52u, 0xFFFFFFF0u})
        instance.write_vector_field_result(0, offset, 4, results.data());
    instance.write_vector_field_result(5, 36, 4, results.data());
    EXPECT_EQ(wind(), two);

    // One result for four live particles writes one.
    instance.write_vector_field_result(0, 36, 1, results.data() + 12);
    EXPECT_EQ(wind()[0], 13.0f);
    EXPECT_EQ(wind()[4], 5.0f);
}

// One particle whose channel "seen" takes the time the programs are handed, a wind whose clock
// lies first in the working area, and emitters of 500 and 7 a second into components 1 and 2
// (their states follow the wind's, 12 bytes each: emitted, accumulated, rate).
const char* const long_running = R"(
effect duration=1e9
component capacity=1
channel seen 16
channel vel 16
channel age 4
channel life 4
update vector_field seen : variable t 0 ; move r0 t
update wind vel age life 1 0,0,0,0 0,0,0,0 0 1 0 0 0:1
update emit_rate 500 500 0:1 1
update emit_rate 7 7 0:1 2
component capacity=30020
channel life 4
component capacity=430
channel life 4
)";

// Started where days of running leave an effect (its clock, its emitters' counts), a minute of
// frames is a minute of its time, of the time its programs see and of its wind's clock, and each
// emitter asks for its rate times a minute.
TEST(ParticleEffectInstance, KeepsTimeAndItsRatesAfterDays) {
    constexpr f64 day = 86400.0;
    const f64 starts[] = {0.0,
                          day,
                          7 * day,
                          30 * day,
                          30 * day - 30,            // the programs' time moves back mid-minute
                          4294967296.0 / 500 - 30}; // the 500 a second count wraps mid-minute
    const f32 rates[2] = {500, 7};
    for (f64 start : starts) {
        for (u32 hz : {60u, 144u}) {
            InstanceKit kit(long_running);
            ParticleEffectInstance& instance = *kit.instance;
            const std::string where =
                std::to_string(start / day) + " days at " + std::to_string(hz) + " Hz";
            instance.time.now = start;
            u8* working = kit.storage(0).working_area();
            if (start > 0) {
                // The wind has drawn its noise seed and its clock holds the time it last saw.
                const f32 last_seen = program_time(start);
                const u32 noise_seed = 0x2545F491u;
                std::memcpy(working, &last_seen, 4);
                std::memcpy(working + 4, &noise_seed, 4);
            }
            for (u32 e = 0; e < 2; ++e) {
                // Whole particles asked for since the start (mod 2^32), half of one owed.
                const u32 count = u32(u64(f64(rates[e]) * start));
                const f32 owed = 0.5f;
                std::memcpy(working + 8 + 12 * e, &count, 4);
                std::memcpy(working + 12 + 12 * e, &owed, 4);
                std::memcpy(working + 16 + 12 * e, &rates[e], 4);
            }
            Commands().add(particle_command_spawn, spawn(0, 1)).run(instance);
            const f32 dt = 1.0f / f32(hz);
            instance.step(dt); // the programs have seen the time once

            ParticleStorageView view;
            ParticleStorageView::init(view, kit.storage(0), 1);
            const f32* seen = reinterpret_cast<const f32*>(view.channel(0));
            auto wind_clock = [&] {
                f32 clock;
                std::memcpy(&clock, working, 4);
                return clock;
            };
            auto emitted = [&](u32 e) {
                u32 count;
                std::memcpy(&count, working + 8 + 12 * e, 4);
                return count;
            };
            const f64 began = instance.time.now;
            const u32 live[2] = {kit.storage(1).live_count, kit.storage(2).live_count};
            const u32 counted[2] = {emitted(0), emitted(1)};
            test::ProgramTimeWatch programs(seen[0]), wind(wind_clock());
            for (u32 frame = 0; frame < 60 * hz; ++frame) {
                instance.step(dt);
                programs.next(seen[0], dt);
                wind.next(wind_clock(), dt);
            }

            EXPECT_NEAR(instance.time.now - began, 60.0, 1e-3) << where;
            for (const test::ProgramTimeWatch* watch : {&programs, &wind}) {
                EXPECT_NEAR(watch->total, 60.0, 1e-3) << where;
                EXPECT_LT(watch->worst, 0.25e-3) << where; // each frame's step, to f32 rounding
                // Once past the first hour it stays past the first half hour.
                if (start >= 3600) {
                    EXPECT_GE(watch->least, 1800.0f) << where;
                }
            }
            for (u32 e = 0; e < 2; ++e) {
                const u32 asked = kit.storage(1 + e).live_count - live[e];
                EXPECT_NEAR(f64(asked), f64(rates[e]) * 60, 1.0) << where << ", rate " << rates[e];
                EXPECT_EQ(emitted(e) - counted[e], asked) << where << ", rate " << rates[e];
            }
        }
    }
}

} // namespace
} // namespace korvalin

#include "particles/render_particle_world_impl.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/height_grid.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/world/render_world.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::id64;

// Every unit link names the scene graph the test registered last.
struct LinkedUnits final : ParticleUnitAccess {
    const MeshData* find_mesh(const void*, u32) const override { return nullptr; }
    u32 render_handle(u64) const override { return handle; }
    u32 handle = 0xFFFFFFFFu;
};

// A World's particle world and its render side, stepped frame by frame.
struct RenderKit {
    explicit RenderKit(u32 workers = 1) : jobs(workers), render(true, &jobs.jobs) {
        resources.manager().add_type(id64("particles"))->load = load_particle_effect_resource;
        world = make_particle_world(default_allocator(), &resources.manager(), jobs.jobs,
                                    &render.writer);
        world->set_unit_access(&units);
        RenderWorld::register_object(render.writer, world->reflection, [&](Allocator& twins) {
            return make_render_particle_world(twins, *world);
        });
        frame(0.0f);
    }
    ~RenderKit() {
        RenderWorld::destroy_object(render.writer, world->reflection.handle);
        delete_object(default_allocator(), world);
        for (ReflectionLink& graph : graphs)
            RenderWorld::destroy_object(render.writer, graph.handle);
        render.apply();
    }

    void add_effect(const char* name, const char* text) {
        resources.add("particles", name, data_writer::write_particle_effect(text));
    }
    u32 create(const char* name, f32 x = 0.0f) {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][0] = x;
        return world->create(id64(name), pose);
    }
    // Applies the frame with a render step of dt, then lets the game side take what came back.
    void frame(f32 dt) {
        render.apply(nullptr, dt);
        PodArray<u8> queries(default_allocator());
        world->take_queries(queries);
        taken.assign(queries.begin(), queries.end());
    }
    RenderParticleWorldImpl& side() {
        return *static_cast<RenderParticleWorldImpl*>(render.world.particle_world());
    }
    ParticleEffectInstance* live(u32 id) {
        for (u32 i = 0; i < side().live_count(); ++i) {
            if (side().instances()[i]->id == id)
                return side().instances()[i];
        }
        return nullptr;
    }
    // A unit's scene graph of two nodes, the second at (0, 0, z); links name it from now on.
    void add_unit(f32 z) {
        Matrix4x4 nodes[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
        nodes[1].m[3][2] = z;
        graphs.emplace_back();
        RenderWorld::create_scene_graph(render.writer, graphs.back(), 2, nodes);
        units.handle = graphs.back().handle;
    }
    void remove_unit() {
        RenderWorld::destroy_object(render.writer, graphs.back().handle);
        graphs.pop_back();
    }
    void link(u32 id, u32 policy) {
        constexpr u64 unit = 1; // any owner: the stand-in answers every one with its handle
        Matrix4x4 local = Matrix4x4::identity();
        local.m[3][0] = 1.0f;
        world->link(id, {unit, 1}, local, policy);
    }

    test::MemoryResources resources;
    test::JobPool jobs;
    test::RenderWorldPair render;
    LinkedUnits units;
    ParticleWorld* world = nullptr;
    std::vector<ReflectionLink> graphs;
    std::vector<u8> taken;
};

// Nothing emits: an effect that spawns nothing is finished once its duration has passed.
const char* quiet_effect = R"(
effect duration=2
variable size 1 1 1
component capacity=4 position=pos
channel pos 16
)";

// Four particles burst out at 0.1 s into a box around the emitter and stay: the effect has
// bounds, and particles outlive its spawning.
const char* spread_effect = R"(
effect duration=5 shadow_caster visible
component capacity=8 position=pos
channel pos 16
spawn box_position pos -1 -2 -3 1 2 3
update emit_bursts 0.1:4 0
)";

TEST(RenderParticleWorld, AnEffectLivesUntilDestroyedOrFinishedThenDiesAFrameLater) {
    RenderKit kit;
    kit.add_effect("fx/quiet", quiet_effect);
    // Created and destroyed in one frame: made, then moved out by that frame's update.
    u32 brief = kit.create("fx/quiet");
    kit.world->destroy(brief);
    u32 lasting = kit.create("fx/quiet");
    kit.frame(1.0f);
    EXPECT_EQ(kit.side().live_count(), 1u);
    EXPECT_EQ(kit.side().dying_count(), 1u);
    EXPECT_TRUE(kit.world->are_playing(brief)); // not reported before it is freed
    kit.frame(0.5f);
    EXPECT_EQ(kit.side().dying_count(), 0u);
    EXPECT_FALSE(kit.world->are_playing(brief));

    // dt 0 steps nothing but still gives every live effect its record.
    kit.frame(0.0f);
    EXPECT_EQ(kit.live(lasting)->time.now, 1.5);
    EXPECT_EQ(kit.side().cullables().count, 1u);

    // Its time passes 2 in this update's step; the next one finds it finished, the one after
    // that frees it and reports it.
    kit.frame(1.0f);
    EXPECT_FALSE(kit.live(lasting)->spawning);
    kit.frame(1.0f);
    EXPECT_EQ(kit.side().live_count(), 0u);
    EXPECT_EQ(kit.side().cullables().count, 0u);
    EXPECT_TRUE(kit.world->are_playing(lasting));
    kit.frame(1.0f);
    EXPECT_FALSE(kit.world->are_playing(lasting));
}

TEST(RenderParticleWorld, RequestsApplyOnceAndUnknownIdsAreIgnored) {
    RenderKit kit;
    kit.add_effect("fx/quiet", quiet_effect);
    u32 id = kit.create("fx/quiet");
    kit.frame(0.0f);
    Matrix4x4 moved = Matrix4x4::identity();
    moved.m[3][1] = 4.0f;
    kit.world->move(id, moved);
    kit.world->stop_spawning(id);
    // Two writes in one frame: the newer one stays.
    kit.world->set_variable(id, 0, {2, 2, 2});
    kit.world->set_variable(id, 0, {3, 3, 3});
    kit.world->set_variable(id, 7, {9, 9, 9});
    for (u32 unknown : {id + 100, 0u}) {
        kit.world->destroy(unknown);
        kit.world->stop_spawning(unknown);
        kit.world->move(unknown, moved);
        kit.world->set_variable(unknown, 0, {5, 5, 5});
        kit.world->simulate_ahead(unknown, 1.0f);
    }
    kit.world->simulate_ahead(id, 0.5f);
    kit.frame(0.0f);
    ParticleEffectInstance* instance = kit.live(id);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(kit.side().live_count(), 1u);
    EXPECT_EQ(instance->pose.m[3][1], 4.0f);
    EXPECT_FALSE(instance->spawning);
    EXPECT_EQ((std::vector<f32>(instance->variables.begin(), instance->variables.end())),
              (std::vector<f32>{3, 3, 3}));
    EXPECT_NEAR(instance->time.now, 14.0 / 30.0, 1e-5);
}

TEST(RenderParticleWorld, ALinkFollowsItsUnitAndItsPolicyAppliesWhenTheUnitGoes) {
    struct Case {
        u32 policy;
        bool live, spawning;
    };
    for (Case c : {Case{particle_link_destroy, false, false}, Case{particle_link_stop, true, false},
                   Case{particle_link_unlink, true, true}}) {
        SCOPED_TRACE(c.policy);
        RenderKit kit;
        kit.add_effect("fx/spread", spread_effect);
        kit.add_unit(5.0f);
        u32 id = kit.create("fx/spread");
        kit.link(id, c.policy);
        kit.frame(0.25f); // the burst
        kit.frame(0.25f); // counted
        ParticleEffectInstance* instance = kit.live(id);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->pose.m[3][0], 1.0f); // the local pose on node 1
        EXPECT_EQ(instance->pose.m[3][2], 5.0f);
        EXPECT_EQ(instance->linked_node_count, 2u);

        // A move overrides the linked pose for the frame it comes in.
        Matrix4x4 moved = Matrix4x4::identity();
        moved.m[3][1] = 8.0f;
        kit.world->move(id, moved);
        kit.frame(0.0f);
        EXPECT_EQ(instance->pose.m[3][1], 8.0f);
        kit.frame(0.0f);
        EXPECT_EQ(instance->pose.m[3][1], 0.0f);

        kit.remove_unit();
        kit.frame(0.0f);
        kit.frame(0.0f);
        EXPECT_EQ(kit.side().link_count(), 0u);
        instance = kit.live(id);
        ASSERT_EQ(instance != nullptr, c.live);
        if (instance) {
            EXPECT_EQ(instance->spawning, c.spawning);
            EXPECT_EQ(instance->linked_node_matrices, nullptr);
        }
    }
}

TEST(RenderParticleWorld, ALinkToAUnitWithoutARenderObjectAppliesItsPolicyAtTheNextUpdate) {
    RenderKit kit;
    kit.add_effect("fx/spread", spread_effect);
    u32 id = kit.create("fx/spread");
    kit.frame(0.25f);
    kit.frame(0.25f);
    kit.link(id, particle_link_stop); // no unit registered: handle -1
    kit.frame(0.0f);
    ASSERT_NE(kit.live(id), nullptr);
    EXPECT_FALSE(kit.live(id)->spawning);
    EXPECT_EQ(kit.live(id)->live_particles, 4u);
    EXPECT_EQ(kit.side().link_count(), 0u);
}

TEST(RenderParticleWorld, AResourceChangeRecreatesItsEffectsUnlessADestroyIsPending) {
    RenderKit kit;
    kit.add_effect("fx/quiet", quiet_effect);
    u32 kept = kit.create("fx/quiet", 3.0f);
    u32 doomed = kit.create("fx/quiet");
    kit.frame(0.0f);
    const void* data = kit.live(kept)->resource;
    kit.world->destroy(doomed);
    kit.world->resource_changed(id64("fx/quiet"), data, 0);
    kit.frame(0.0f); // both go at once; the game side makes the kept one again
    EXPECT_FALSE(kit.world->are_playing(doomed));
    EXPECT_TRUE(kit.world->are_playing(kept));
    EXPECT_EQ(kit.side().live_count(), 0u);
    kit.frame(0.0f);
    ASSERT_NE(kit.live(kept), nullptr);
    EXPECT_EQ(kit.live(kept)->pose.m[3][0], 3.0f);
    EXPECT_EQ(kit.side().live_count(), 1u);
}

TEST(RenderParticleWorld, RecordsDescribeEachLiveEffectTheSameWithAnyNumberOfWorkers) {
    std::vector<std::vector<CullEntry>> runs;
    for (u32 workers : {1u, 8u}) {
        RenderKit kit(workers);
        kit.add_effect("fx/spread", spread_effect);
        kit.add_effect("fx/quiet", quiet_effect);
        for (u32 i = 0; i < 30; ++i)
            kit.create(i % 3 ? "fx/quiet" : "fx/spread", f32(i));
        kit.frame(0.25f);
        kit.frame(0.25f);
        ParticleCullables records = kit.side().cullables();
        ASSERT_EQ(records.count, 30u);
        runs.emplace_back(records.records, records.records + records.count);
        u32 shadows = 0;
        for (u32 i = 0; i < records.count; ++i) {
            const CullEntry& record = records.records[i];
            const ParticleEffectInstance& instance = *kit.side().instances()[i];
            EXPECT_EQ(record.id, i);
            EXPECT_EQ(record.type_id, render_object_type_ids[render_type_particle_effect]);
            bool spread = instance.resource_name == id64("fx/spread");
            shadows += spread;
            // Quiet effects have no bounds: not drawn, at the origin.
            EXPECT_EQ(record.flags, spread ? 7 : 0);
            EXPECT_EQ(record.local_min[0], spread ? instance.bounds_min[0] : 0.0f);
            EXPECT_EQ(record.local_max[2], spread ? instance.bounds_max[2] : 0.0f);
        }
        // Shadow copies of the casters' records, their index bits cleared.
        ParticleCullables shadow = kit.side().shadow_cullables();
        ASSERT_EQ(shadow.count, shadows);
        for (u32 i = 0; i < shadow.count; ++i) {
            ASSERT_LT(shadow.records[i].id, records.count);
            EXPECT_EQ(kit.side().instances()[shadow.records[i].id]->resource_name,
                      id64("fx/spread"));
        }
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (u32 i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].id, runs[1][i].id);
        EXPECT_EQ(runs[0][i].flags, runs[1][i].flags);
    }
}

// An effect whose first step lays out a 4 x 4 height grid of 6 units around its emitter.
const char* grounded_effect = R"(
effect duration=5
component capacity=4 position=pos
channel pos 16
channel vel 16
channel bounce 4
update height_grid_collision pos vel bounce 0.5 0.25 0.5 6 4 2
)";

// The height-grid query the effect left, as the World reads it.
HeightGridQuery grid_query(const std::vector<u8>& taken) {
    HeightGridQuery query{};
    u32 size = 0, tag = 0;
    if (taken.size() >= 8 + sizeof query) {
        std::memcpy(&size, taken.data(), 4);
        std::memcpy(&tag, taken.data() + 4, 4);
        std::memcpy(&query, taken.data() + 8, sizeof query);
    }
    EXPECT_EQ(tag, u32(particle_query_height_grid));
    EXPECT_EQ(size, sizeof query);
    return query;
}

TEST(RenderParticleWorld, AHeightGridAnswerReachesOnlyTheLiveEffectThatAskedForIt) {
    RenderKit kit;
    kit.add_effect("fx/grounded", grounded_effect);
    u32 id = kit.create("fx/grounded", 10.0f);
    kit.frame(0.1f);
    HeightGridQuery query = grid_query(kit.taken);
    EXPECT_EQ(query.effect_id, id);
    EXPECT_EQ(query.n, 4u);
    EXPECT_EQ(query.origin_x, 7.0f);
    EXPECT_EQ(query.cell_size, 2.0f);
    auto* grid = reinterpret_cast<HeightGrid*>(uintptr_t(query.grid));
    std::vector<f32> heights(16);
    for (u32 i = 0; i < 16; ++i)
        heights[i] = f32(i);

    // Answers that do not match the grid the effect holds change nothing.
    HeightGridQuery stranger = query;
    stranger.effect_id = id + 1;
    HeightGridQuery reshaped = query;
    reshaped.origin_y += 1.0f;
    HeightGridQuery outside = query;
    outside.grid += 4096;
    for (const HeightGridQuery& wrong : {stranger, reshaped, outside})
        kit.world->post_height_grid_result(wrong, heights.data());
    kit.frame(0.0f);
    EXPECT_EQ(grid->heights[5], HeightGrid::no_ground);

    kit.world->post_height_grid_result(query, heights.data());
    kit.frame(0.0f);
    EXPECT_EQ(std::vector<f32>(grid->heights, grid->heights + 16), heights);
}

TEST(RenderParticleWorld, AHeightGridAnswerForAnEffectThatIsGoneIsDropped) {
    RenderKit kit;
    kit.add_effect("fx/grounded", grounded_effect);
    u32 id = kit.create("fx/grounded");
    kit.frame(0.1f);
    HeightGridQuery query = grid_query(kit.taken);
    kit.world->destroy(id);
    kit.frame(0.0f);
    kit.frame(0.0f);
    ASSERT_FALSE(kit.world->are_playing(id)); // its storage is freed
    std::vector<f32> heights(16, 1.0f);
    kit.world->post_height_grid_result(query, heights.data());
    kit.frame(0.0f); // under the address sanitizer a write here would be a use after free
    EXPECT_EQ(kit.side().live_count(), 0u);
}

// Collision channels and a wind channel at offsets 16, 32 and 36; four particles once it bursts.
const char* answered_effect = R"(
effect duration=5
component capacity=4 position=pos collision_plane=plane collision_distance=dist
channel pos 16
channel plane 16
channel dist 4
channel wind 16
update emit_bursts 0.1:4 0
)";

TEST(RenderParticleWorld, RaycastAndVectorFieldAnswersReachTheLiveEffectThatAsked) {
    RenderKit kit;
    kit.add_effect("fx/answered", answered_effect);
    u32 id = kit.create("fx/answered");
    kit.frame(0.25f);
    kit.frame(0.25f);
    // The queries as the effect would have left them: id, component, particle or channel first.
    u32 ray[16] = {id, 0, 2, 0};
    kit.world->post_raycast_result(ray, {1, {}, {0.0f, 0.0f, 1.0f}, 7.5f});
    u32 field[11] = {id, 0, 36, 0};
    field[10] = 2;
    const f32 samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kit.world->post_vector_field_result(field, samples);
    u32 stray[16] = {id + 1, 0, 1, 0};
    kit.world->post_raycast_result(stray, {1, {}, {0.0f, 0.0f, 1.0f}, 9.0f});
    kit.frame(0.0f);

    ParticleStorage& storage = *kit.live(id)->storages[0];
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, storage.live_count);
    const auto* distance = reinterpret_cast<const f32*>(view.channel(32));
    const auto* wind = reinterpret_cast<const f32*>(view.channel(36));
    EXPECT_EQ(std::vector<f32>(distance, distance + 4), (std::vector<f32>{0, 0, 7.5f, 0}));
    EXPECT_EQ(std::vector<f32>(wind, wind + 12),
              (std::vector<f32>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

} // namespace
} // namespace korvalin

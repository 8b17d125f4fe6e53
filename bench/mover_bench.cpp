// Movers against the simulation library's own character controller and broadphase.
//
// Moves: one mover walks four lanes of the box-and-ramp level (tests/physics/mover_level.h): into
// the wall, up the low step, up the ramp and into the too-steep slope, 30 moves of 0.1 m each
// with a small fall, from the same starts every iteration. The library's side is
// btKinematicCharacterController (step height, slope limit and capsule the same) on plain copies
// of the level's shapes in a btCollisionWorld, stepped once a move with the same displacement.
// Items are moves; the counters are where each lane ended (x and z), so the two sides' answers
// show beside their times.
//
// Pairs: 600 movers spread over 30 x 30 m, a third of them stacked; each iteration moves them a
// little and finds the overlapping pairs: the engine's interaction pass (box pruning, then the
// pushes), against btAxisSweep3 given the same boxes (setAabb on each, then its pair update).
// Items are the pairs found.
#include "foundation/memory/memory_globals.h"
#include "physics/mover.h"
#include "physics/mover_interaction.h"
#include "physics/mover_pool.h"
#include "physics/unit_actor_template.h"
#include "platform/physx/box_pruning.h"
#include "renderer/twins/line_object_set.h"
#include "tests/physics/mover_level.h"

#include "bench/bench_ratios.h"
#include "bench/physics_bench_scene.h"

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <cmath>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_bullet_character_moves", "BM_engine_mover_moves"},
    {"BM_bullet_axis_sweep_pairs", "BM_engine_mover_pairs"},
});

constexpr int moves_per_lane = 30;
constexpr f32 step_height = 0.8f;
constexpr f32 dt = 1.0f / 60.0f;

struct Lane {
    const char* name;
    Vector3 start;
};
const Lane lanes[] = {
    {"wall", {3.0f, 0, 0}},
    {"step", {1.5f, -6, 0}},
    {"ramp", {1.5f, 6, 0}},
    {"slope", {1.5f, 12, 0}},
};
const Vector3 walk = {0.1f, 0, -0.02f};

MoverTemplate mover_record() {
    MoverTemplate record;
    record.height = 1.8f;
    record.radius = 0.5f;
    record.max_slope_cosine = 0.707f;
    return record;
}

class MoverScene {
public:
    MoverScene() : lines_(default_allocator()) {
        PhysxSettings settings;
        settings.cpu_dispatcher_threads = 0;
        sdk_ = std::make_unique<PhysicsSdk>(settings);
        world_ = static_cast<PhysxWorld*>(sdk_->create_world(lines_, PhysicsSettings{}));
        level_ = std::make_unique<test::MoverLevel>(*sdk_, *world_);
    }
    ~MoverScene() {
        level_.reset();
        sdk_->destroy_world(world_);
    }

    PhysxWorld& world() { return *world_; }
    test::MoverLevel& level() { return *level_; }

private:
    LineObjectSet lines_;
    std::unique_ptr<PhysicsSdk> sdk_;
    PhysxWorld* world_ = nullptr;
    std::unique_ptr<test::MoverLevel> level_;
};

void report_ends(benchmark::State& state, const Vector3* ends) {
    for (int i = 0; i < 4; ++i) {
        std::string name = lanes[i].name;
        state.counters[name + "_x"] = ends[i].x;
        state.counters[name + "_z"] = ends[i].z;
    }
}

void BM_engine_mover_moves(benchmark::State& state) {
    MoverScene scene;
    MoverTemplate record = mover_record();
    Mover* mover = scene.world().create_mover(&record, lanes[0].start, 0);
    mover->set_step_height(step_height);
    Vector3 ends[4];
    for (auto _ : state) {
        for (int lane = 0; lane < 4; ++lane) {
            mover->set_position(lanes[lane].start);
            for (int i = 0; i < moves_per_lane; ++i)
                mover->move(walk, dt, 0.0f);
            ends[lane] = mover->position();
        }
        benchmark::DoNotOptimize(ends);
    }
    state.SetItemsProcessed(state.iterations() * 4 * moves_per_lane);
    report_ends(state, ends);
    scene.world().destroy_mover(mover);
}
BENCHMARK(BM_engine_mover_moves)->Unit(benchmark::kMicrosecond);

// The library's collision world over plain copies of the level's solid shapes.
class RawLevel {
public:
    explicit RawLevel(test::MoverLevel& level) {
        broadphase_.getOverlappingPairCache()->setInternalGhostPairCallback(&ghost_pairs_);
        // The meshes in the order the level made them: floor, ramp, slope.
        physx::TriangleMesh* meshes[] = {level.meshes[0], level.meshes[1], level.meshes[2]};
        const Actor* mesh_actors[] = {level.floor, level.ramp, level.slope};
        for (Actor* actor : level.actors) {
            if (actor == level.trigger)
                continue;
            physx::TriangleMesh* mesh = nullptr;
            for (int i = 0; i < 3; ++i)
                if (mesh_actors[i] == actor)
                    mesh = meshes[i];
            shapes_.emplace_back(bench::raw_copy_of(*actor, mesh));
            auto* object = new btCollisionObject();
            object->setCollisionShape(shapes_.back().get());
            object->setWorldTransform(bench::engine_shape_pose(*actor));
            world_.addCollisionObject(object);
        }
        ghost_.setCollisionShape(&capsule_);
        ghost_.setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
        world_.addCollisionObject(&ghost_, btBroadphaseProxy::CharacterFilter,
                                  btBroadphaseProxy::StaticFilter |
                                      btBroadphaseProxy::DefaultFilter);
        character_ = std::make_unique<btKinematicCharacterController>(
            &ghost_, &capsule_, step_height, btVector3(0, 0, 1));
        character_->setMaxSlope(std::acos(0.707f));
        character_->setGravity(btVector3(0, 0, -9.82f));
    }
    ~RawLevel() {
        world_.removeCollisionObject(&ghost_);
        bench::delete_objects(world_);
    }

    // The feet of the capsule after walking a lane.
    Vector3 walk_lane(const Vector3& start) {
        character_->warp(btVector3(start.x, start.y, start.z + 0.9f));
        character_->reset(&world_);
        for (int i = 0; i < moves_per_lane; ++i) {
            character_->setWalkDirection(btVector3(walk.x, walk.y, 0));
            character_->updateAction(&world_, dt);
        }
        btVector3 p = ghost_.getWorldTransform().getOrigin();
        return {p.x(), p.y(), p.z() - 0.9f};
    }

private:
    btDefaultCollisionConfiguration configuration_;
    btCollisionDispatcher dispatcher_{&configuration_};
    btDbvtBroadphase broadphase_;
    btGhostPairCallback ghost_pairs_;
    btCollisionWorld world_{&dispatcher_, &broadphase_, &configuration_};
    std::vector<std::unique_ptr<btCollisionShape>> shapes_;
    btCapsuleShapeZ capsule_{0.5f, 0.8f};
    btPairCachingGhostObject ghost_;
    std::unique_ptr<btKinematicCharacterController> character_;
};

void BM_bullet_character_moves(benchmark::State& state) {
    MoverScene scene;
    RawLevel raw(scene.level());
    Vector3 ends[4];
    for (auto _ : state) {
        for (int lane = 0; lane < 4; ++lane)
            ends[lane] = raw.walk_lane(lanes[lane].start);
        benchmark::DoNotOptimize(ends);
    }
    state.SetItemsProcessed(state.iterations() * 4 * moves_per_lane);
    report_ends(state, ends);
}
BENCHMARK(BM_bullet_character_moves)->Unit(benchmark::kMicrosecond);

constexpr int crowd = 600;

// Where each of the crowd stands in iteration i: a fixed spot plus a small sway.
Vector3 crowd_position(int mover, u64 iteration) {
    f32 x = f32((mover * 7919) % 300) * 0.1f, y = f32((mover * 104729) % 300) * 0.1f;
    f32 z = mover % 3 == 0 ? 1.2f : 0.0f;
    f32 sway = 0.05f * std::sin(f32(iteration % 64) * 0.1f + f32(mover));
    return {x + sway, y - sway, z};
}

void BM_engine_mover_pairs(benchmark::State& state) {
    MoverScene scene;
    MoverTemplate record = mover_record();
    std::vector<Mover*> movers;
    for (int i = 0; i < crowd; ++i) {
        movers.push_back(scene.world().create_mover(&record, crowd_position(i, 0), 0));
        movers.back()->filter = {1, 1};
    }
    u64 iteration = 0;
    u64 pairs = 0;
    for (auto _ : state) {
        for (int i = 0; i < crowd; ++i)
            movers[size_t(i)]->set_position(crowd_position(i, iteration));
        mover_interaction_pass(movers.data(), u32(crowd), dt);
        ++iteration;
    }
    // The pairs of the last pass, counted outside the timing.
    std::vector<physx::Bounds3> boxes;
    for (Mover* m : movers) {
        Vector3 p = m->position();
        f32 e = m->inner_radius, h = m->inner_radius + m->cylinder_height * 0.5f;
        boxes.push_back({{p.x - e, p.y - e, p.z - h}, {p.x + e, p.y + e, p.z + h}});
    }
    std::vector<u32> order(boxes.size());
    physx::complete_box_pruning(boxes.data(), u32(boxes.size()), order.data(),
                                physx::PruningAxes{}, [&](u32, u32) { ++pairs; });
    state.SetItemsProcessed(i64(state.iterations()) * i64(pairs));
    state.counters["pairs"] = f64(pairs);
    for (Mover* m : movers)
        scene.world().destroy_mover(m);
}
BENCHMARK(BM_engine_mover_pairs)->Unit(benchmark::kMicrosecond);

void BM_bullet_axis_sweep_pairs(benchmark::State& state) {
    btAxisSweep3 broadphase(btVector3(-10, -10, -10), btVector3(40, 40, 10), crowd + 8);
    btCollisionDispatcher* no_dispatcher = nullptr;
    MoverTemplate record = mover_record();
    f32 e = record.radius - Mover::default_skin;
    f32 h = e + (record.height - 2 * record.radius) * 0.5f;
    auto box_of = [&](int mover, u64 iteration, btVector3& low, btVector3& high) {
        Vector3 p = crowd_position(mover, iteration);
        low = {p.x - e, p.y - e, p.z - h};
        high = {p.x + e, p.y + e, p.z + h};
    };
    std::vector<btBroadphaseProxy*> proxies;
    for (int i = 0; i < crowd; ++i) {
        btVector3 low, high;
        box_of(i, 0, low, high);
        proxies.push_back(broadphase.createProxy(low, high, 0, nullptr, 1, 1, no_dispatcher));
    }
    u64 iteration = 0;
    for (auto _ : state) {
        for (int i = 0; i < crowd; ++i) {
            btVector3 low, high;
            box_of(i, iteration, low, high);
            broadphase.setAabb(proxies[size_t(i)], low, high, no_dispatcher);
        }
        broadphase.calculateOverlappingPairs(no_dispatcher);
        ++iteration;
    }
    i64 pairs = broadphase.getOverlappingPairCache()->getNumOverlappingPairs();
    state.SetItemsProcessed(i64(state.iterations()) * pairs);
    state.counters["pairs"] = f64(pairs);
    for (btBroadphaseProxy* proxy : proxies)
        broadphase.destroyProxy(proxy, no_dispatcher);
}
BENCHMARK(BM_bullet_axis_sweep_pairs)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin

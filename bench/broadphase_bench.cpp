// The broadphase against Bullet's dynamic-tree broadphase (btDbvtBroadphase), one frame a
// measurement: every unit moves, then the close pairs are found.
//
// The crowd: 1k or 10k units of radius 0.5 in a slab 2 high, spread at the same density (about
// one unit per 16 square units), each drifting at up to 2 units a second and bouncing off the
// slab's sides, 60 frames a second. The engine moves each entry, then queries a radius of 1
// around each unit (the way scripts ask); Bullet moves each proxy (an axis-aligned box as wide as
// the query reach) and runs its pair search, whose box pairs are then tested as spheres. Both
// sides thus find the pairs of units closer than 1.5; the setup checks that the two pair sets
// are equal, and the counter "pairs" gives how many each frame found.
#include "ai/broadphase.h"
#include "foundation/memory/memory_globals.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_bullet_dbvt_broadphase", "BM_engine_broadphase"},
});

constexpr f32 unit_radius = 0.5f;
constexpr f32 query_radius = 1.0f;
constexpr f32 reach = query_radius + unit_radius; // the distance below which a pair counts
constexpr f32 frame_dt = 1.0f / 60.0f;
constexpr f32 slab_height = 2.0f;

using PairSet = std::set<std::pair<u32, u32>>;

struct Crowd {
    explicit Crowd(u32 count) : side(std::sqrt(16.0f * f32(count))) {
        std::mt19937 random(count);
        std::uniform_real_distribution<f32> across(0, side), up(0, slab_height), speed(-2, 2);
        for (u32 i = 0; i < count; ++i) {
            positions.push_back({across(random), across(random), up(random)});
            velocities.push_back({speed(random), speed(random), speed(random) * 0.1f});
        }
    }

    void step() {
        for (size_t i = 0; i < positions.size(); ++i) {
            Vector3& p = positions[i];
            Vector3& v = velocities[i];
            p = {p.x + v.x * frame_dt, p.y + v.y * frame_dt, p.z + v.z * frame_dt};
            if (p.x < 0 || p.x > side)
                v.x = -v.x;
            if (p.y < 0 || p.y > side)
                v.y = -v.y;
            if (p.z < 0 || p.z > slab_height)
                v.z = -v.z;
        }
    }

    f32 side;
    std::vector<Vector3> positions;
    std::vector<Vector3> velocities;
};

struct EngineSide {
    explicit EngineSide(const Crowd& crowd) : found(default_allocator()) {
        for (u32 i = 0; i < crowd.positions.size(); ++i)
            grid.add(i, crowd.positions[i], unit_radius, -1);
    }

    // Each pair is found from both of its units; every unit also finds itself.
    u64 frame(const Crowd& crowd, PairSet* pairs) {
        u32 count = u32(crowd.positions.size());
        for (u32 i = 0; i < count; ++i)
            grid.move(i, crowd.positions[i]);
        u64 found_pairs = 0;
        for (u32 i = 0; i < count; ++i) {
            found.clear();
            grid.query(crowd.positions[i], query_radius, found);
            for (const BroadphaseEntry* entry : found) {
                if (entry->unit > i) {
                    ++found_pairs;
                    if (pairs)
                        pairs->insert({i, entry->unit});
                }
            }
        }
        return found_pairs;
    }

    Broadphase grid{default_allocator(), 1};
    PodArray<const BroadphaseEntry*> found;
};

struct BulletSide {
    explicit BulletSide(const Crowd& crowd)
        : dispatcher(&configuration), broadphase(std::make_unique<btDbvtBroadphase>()) {
        for (u32 i = 0; i < crowd.positions.size(); ++i) {
            objects.emplace_back(std::make_unique<btCollisionObject>());
            btVector3 low, high;
            box(crowd.positions[i], low, high);
            objects.back()->setUserIndex(int(i));
            objects.back()->setBroadphaseHandle(broadphase->createProxy(
                low, high, BOX_SHAPE_PROXYTYPE, objects.back().get(), 1, -1, &dispatcher));
        }
    }
    ~BulletSide() {
        for (auto& object : objects)
            broadphase->destroyProxy(object->getBroadphaseHandle(), &dispatcher);
    }

    // Boxes half as wide as the reach: two overlap whenever their units are within the reach
    // along every axis, a superset of the sphere pairs.
    static void box(const Vector3& p, btVector3& low, btVector3& high) {
        btScalar half = reach / 2;
        low = btVector3(p.x - half, p.y - half, p.z - half);
        high = btVector3(p.x + half, p.y + half, p.z + half);
    }

    u64 frame(const Crowd& crowd, PairSet* pairs) {
        for (u32 i = 0; i < crowd.positions.size(); ++i) {
            btVector3 low, high;
            box(crowd.positions[i], low, high);
            broadphase->setAabb(objects[i]->getBroadphaseHandle(), low, high, &dispatcher);
        }
        broadphase->calculateOverlappingPairs(&dispatcher);
        btOverlappingPairCache* cache = broadphase->getOverlappingPairCache();
        const btBroadphasePair* all = cache->getOverlappingPairArrayPtr();
        u64 found_pairs = 0;
        for (int k = 0; k < cache->getNumOverlappingPairs(); ++k) {
            u32 a = u32(
                static_cast<btCollisionObject*>(all[k].m_pProxy0->m_clientObject)->getUserIndex());
            u32 b = u32(
                static_cast<btCollisionObject*>(all[k].m_pProxy1->m_clientObject)->getUserIndex());
            const Vector3 &pa = crowd.positions[a], &pb = crowd.positions[b];
            f32 dx = pa.x - pb.x, dy = pa.y - pb.y, dz = pa.z - pb.z;
            if (dx * dx + dy * dy + dz * dz < reach * reach) {
                ++found_pairs;
                if (pairs)
                    pairs->insert({std::min(a, b), std::max(a, b)});
            }
        }
        return found_pairs;
    }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    std::unique_ptr<btDbvtBroadphase> broadphase;
    std::vector<std::unique_ptr<btCollisionObject>> objects;
};

// A few frames on both sides must give the same pairs, or the times compare different work.
void check_same_pairs(u32 count) {
    Crowd crowd(count);
    EngineSide engine(crowd);
    BulletSide bullet(crowd);
    for (int frame = 0; frame < 3; ++frame) {
        crowd.step();
        PairSet ours, theirs;
        engine.frame(crowd, &ours);
        bullet.frame(crowd, &theirs);
        if (ours != theirs || ours.empty()) {
            std::fprintf(stderr, "broadphase_bench: the pair sets differ (%zu against %zu)\n",
                         ours.size(), theirs.size());
            std::abort();
        }
    }
}

template <class Side> void run_frames(benchmark::State& state) {
    u32 count = u32(state.range(0));
    static u32 checked = 0;
    if (checked != count) {
        check_same_pairs(count);
        checked = count;
    }
    Crowd crowd(count);
    Side side(crowd);
    u64 pairs = 0, frames = 0;
    for (auto _ : state) {
        crowd.step();
        pairs += side.frame(crowd, nullptr);
        ++frames;
    }
    state.counters["pairs"] = f64(pairs) / f64(frames ? frames : 1);
}

void BM_engine_broadphase(benchmark::State& state) {
    run_frames<EngineSide>(state);
}
void BM_bullet_dbvt_broadphase(benchmark::State& state) {
    run_frames<BulletSide>(state);
}

BENCHMARK(BM_engine_broadphase)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bullet_dbvt_broadphase)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace korvalin

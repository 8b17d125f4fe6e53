// The scatter system's update against finding the same candidates with a k-d tree every frame.
//
// 100,000 instances of one brush (spawn distance 20) spread uniformly over a 1 km square, an
// observer walking a circle of radius 300 m about its centre at 1 m a frame. The engine's side is
// BrushSystem::update: the observer's travel pays for part of its cell in each grid, so a frame
// examines only as many instances as the walk allows. The system runs without a world here, so
// no instance ever gets a unit: each frame's candidates stay candidates, and the measure is the
// finding alone. The reference is what a user would write instead: nanoflann's k-d tree (Debian's
// libnanoflann-dev, for this benchmark only) built once over the instances' planar positions, and
// a radius search at the observer's position every frame; its counter gives the candidates it
// finds a frame.
#include "foundation/memory/memory_globals.h"
#include "render_objects/scatter_system.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 instance_count = 100000;
constexpr f32 field_size = 1000.0f;
constexpr f32 spawn_distance = 20.0f;
constexpr f32 path_radius = 300.0f;

const bool ratios = bench::add_ratio_rules({
    {"BM_nanoflann_radius_search", "BM_scatter_update"},
});

std::vector<Vector3> field() {
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> along(0.0f, field_size);
    std::vector<Vector3> points(instance_count);
    for (Vector3& point : points)
        point = {along(random), along(random), 0.0f};
    return points;
}

// The observer's place after frame steps of 1 m along the circle.
Vector3 observer_at(u64 frame) {
    f64 angle = f64(frame) / path_radius;
    return {f32(field_size / 2 + path_radius * std::cos(angle)),
            f32(field_size / 2 + path_radius * std::sin(angle)), 0.0f};
}

void BM_scatter_update(benchmark::State& state) {
    BrushSystem system(nullptr);
    BrushSettings settings;
    settings.spawn_distance = spawn_distance;
    settings.unspawn_distance = spawn_distance * 1.2f;
    u32 brush = system.make_brush(settings);
    for (const Vector3& point : field())
        system.spawn(brush, point, Quaternion{0, 0, 0, 1});
    u64 frame = 0;
    u32 observer = system.make_observer(observer_at(frame), Quaternion{0, 0, 0, 1});
    system.update(0.0f);
    for (auto _ : state) {
        system.move_observer(observer, observer_at(++frame), Quaternion{0, 0, 0, 1});
        system.update(0.0f);
    }
    state.counters["frames"] = f64(frame);
}
BENCHMARK(BM_scatter_update)->Unit(benchmark::kMicrosecond);

struct Cloud {
    std::vector<Vector3> points;
    size_t kdtree_get_point_count() const { return points.size(); }
    f32 kdtree_get_pt(size_t i, size_t axis) const { return axis == 0 ? points[i].x : points[i].y; }
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using Tree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<f32, Cloud>, Cloud, 2, u32>;

void BM_nanoflann_radius_search(benchmark::State& state) {
    Cloud cloud{field()};
    Tree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    std::vector<std::pair<u32, f32>> found;
    found.reserve(256);
    nanoflann::SearchParams params;
    params.sorted = false;
    u64 frame = 0;
    u64 candidates = 0;
    for (auto _ : state) {
        Vector3 at = observer_at(++frame);
        const f32 query[2] = {at.x, at.y};
        // The tree's distances are squared.
        candidates += tree.radiusSearch(query, spawn_distance * spawn_distance, found, params);
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["candidates"] = f64(candidates) / f64(frame == 0 ? 1 : frame);
}
BENCHMARK(BM_nanoflann_radius_search)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin

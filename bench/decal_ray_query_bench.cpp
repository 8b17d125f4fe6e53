// Ray queries against a unit mesh: the engine's surface query (its triangle box tree, then a ray
// against each candidate triangle) against Embree's rtcIntersect1 over the same triangles.
//
// The mesh: a grid of rolling ground, two triangles per cell, of about 10 thousand, 100 thousand
// and 1 million triangles, as a unit's mesh keeps it (positions, 32-bit indices, the data
// writer's tree of four triangles a leaf). The queries: 1024 vertical segments from above the
// ground to below it, spread over it, taken in turn. The engine answers through
// WorldDecals::query_material (one material property looked up at the hit); Embree through one
// scene of one triangle geometry, committed once. Build times are reported apart: the data
// writer's tree, which the engine reads as written, against rtcCommitScene.
#include "foundation/memory/memory_globals.h"
#include "render_objects/surface_properties_resource.h"
#include "render_objects/world_decals.h"
#include "renderer/twins/mesh_object.h"
#include "tools/data_writer/triangle_tree.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_embree_intersect", "BM_engine_query_material"},
    {"BM_embree_commit", "BM_writer_triangle_tree"},
});

constexpr u32 query_count = 1024;

struct Ground {
    explicit Ground(u32 triangles) {
        side = u32(std::sqrt(f32(triangles) / 2.0f));
        for (u32 y = 0; y <= side; ++y) {
            for (u32 x = 0; x <= side; ++x) {
                f32 fx = f32(x), fy = f32(y);
                positions.insert(positions.end(),
                                 {fx, fy, 0.5f * std::sin(fx * 0.1f) * std::cos(fy * 0.13f)});
            }
        }
        for (u32 y = 0; y < side; ++y) {
            for (u32 x = 0; x < side; ++x) {
                u32 a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
                indices.insert(indices.end(), {a, b, d, a, d, c});
            }
        }
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> along(0.0f, f32(side));
        for (u32 i = 0; i < query_count; ++i)
            points.push_back({along(random), along(random)});
    }
    u32 triangles() const { return u32(indices.size() / 3); }

    u32 side;
    std::vector<f32> positions;
    std::vector<u32> indices;
    std::vector<std::array<f32, 2>> points;
};

const Ground& ground(u32 triangles) {
    static std::map<u32, std::unique_ptr<Ground>> made;
    auto& slot = made[triangles];
    if (!slot)
        slot = std::make_unique<Ground>(triangles);
    return *slot;
}

// One scene of one triangle geometry over the ground's buffers, committed.
RTCScene embree_scene(RTCDevice device, const Ground& g) {
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                               g.positions.data(), 0, 12, g.positions.size() / 3);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                               g.indices.data(), 0, 12, g.triangles());
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    return scene;
}

void BM_writer_triangle_tree(benchmark::State& state) {
    const Ground& g = ground(u32(state.range(0)));
    std::vector<u32> materials(g.triangles(), 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(data_writer::triangle_tree(g.positions, g.indices, materials, 4));
    state.counters["triangles"] = f64(g.triangles());
}

void BM_embree_commit(benchmark::State& state) {
    const Ground& g = ground(u32(state.range(0)));
    RTCDevice device = rtcNewDevice("threads=1");
    for (auto _ : state)
        rtcReleaseScene(embree_scene(device, g));
    rtcReleaseDevice(device);
    state.counters["triangles"] = f64(g.triangles());
}

// The ground as a unit's mesh and its material with a "surface" property.
struct EngineMesh {
    explicit EngineMesh(const Ground& g) : data(default_allocator()), properties(default_allocator()) {
        data.layout.channels[0] = {0, 2, 0, 0, 0};
        data.layout.channel_count = 1;
        data.vertices.stride = 12;
        data.vertices.vertex_count = u32(g.positions.size() / 3);
        data.vertex_data.resize(u32(g.positions.size() * 4));
        std::memcpy(data.vertex_data.data(), g.positions.data(), g.positions.size() * 4);
        data.indices.index_32 = 1;
        data.indices.index_count = u32(g.indices.size());
        data.index_data.resize(u32(g.indices.size() * 4));
        std::memcpy(data.index_data.data(), g.indices.data(), g.indices.size() * 4);
        tree = data_writer::triangle_tree(g.positions, g.indices,
                                          std::vector<u32>(g.triangles(), 0), 4);
        data.extra = reinterpret_cast<const u8*>(tree.data());
        data.extra_size = u32(tree.size());
        MeshDescription description;
        description.geometry = &data;
        mesh = std::make_unique<MeshObject>(default_allocator(), description, &world, nullptr, 1);
        decals = std::make_unique<WorldDecals>(default_allocator(), nullptr, properties, nullptr);
    }
    Matrix4x4 world = Matrix4x4::identity();
    MeshData data;
    std::string tree;
    SurfacePropertiesResource properties;
    std::unique_ptr<MeshObject> mesh;
    std::unique_ptr<WorldDecals> decals;
};

void BM_engine_query_material(benchmark::State& state) {
    const Ground& g = ground(u32(state.range(0)));
    EngineMesh engine(g);
    const MeshObject* meshes[] = {engine.mesh.get()};
    const u32 name = 1;
    u32 value = 0, hits = 0, i = 0;
    Vector3 position, normal;
    for (auto _ : state) {
        const auto& p = g.points[i++ % query_count];
        hits += engine.decals->query_material(meshes, 1, {p[0], p[1], 2.0f}, {p[0], p[1], -2.0f},
                                              &name, 1, &value, position, normal);
    }
    state.counters["hits"] = f64(hits) / f64(state.iterations());
}

void BM_embree_intersect(benchmark::State& state) {
    const Ground& g = ground(u32(state.range(0)));
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = embree_scene(device, g);
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    u32 hits = 0, i = 0;
    for (auto _ : state) {
        const auto& p = g.points[i++ % query_count];
        RTCRayHit ray{};
        ray.ray.org_x = p[0];
        ray.ray.org_y = p[1];
        ray.ray.org_z = 2.0f;
        ray.ray.dir_z = -1.0f;
        ray.ray.tfar = 4.0f;
        ray.ray.mask = 0xFFFFFFFFu;
        ray.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &ray);
        hits += ray.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    state.counters["hits"] = f64(hits) / f64(state.iterations());
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}

#define SIZES Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_writer_triangle_tree)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_embree_commit)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_query_material)->SIZES;
BENCHMARK(BM_embree_intersect)->SIZES;

} // namespace
} // namespace korvalin

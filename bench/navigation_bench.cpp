// Navigation meshes against Detour, and the flock's update on one thread against the pool.
//
// The soup: rectangles two cells wide and one high with six vertices each (three along the
// bottom, three along the top), 64 across and 128 up, with walls of missing polygons every eight
// columns that leave a gap every sixteen rows, so that corridors wind. The engine's block comes
// from the data writer; Detour gets the same vertices, polygons and neighbours as one tile
// (y up: the engine's x, y become Detour's x, z), with its own box tree.
//
// Each benchmark makes its own soup. Point queries: 1024 points spread over the soup's extent (some
// in the walls), the engine's find_polygon against findNearestPoly with half extents of 0.01 across
// and 1 up. Searches: 256 pairs of polygons, between their centres, with 4096 nodes each side may
// touch (the engine's iteration limit, Detour's node pool). Funnels: the corridors of those
// searches, the engine's portal lists against Detour's findStraightPath over the same corridor
// (Detour also pulls the string, which the engine leaves to scripts). Counters give what each side
// answered: points found, nodes, corridor lengths, so the two sides' work shows beside their times.
//
// Flock: 1k and 10k agents walking to targets across a 100 x 100 plane, one update a
// measurement, the avoidance job on no worker (one thread) against a pool of three workers.
#include "ai/flock.h"
#include "ai/navigation_mesh.h"
#include "foundation/memory/memory_globals.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/navigation_writer.h"

#include "bench/bench_ratios.h"

#include <DetourNavMesh.h>
#include <DetourNavMeshBuilder.h>
#include <DetourNavMeshQuery.h>
#include <DetourNode.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool ratios = bench::add_ratio_rules({
    {"BM_detour_find_nearest_poly", "BM_engine_find_polygon"},
    {"BM_detour_find_path", "BM_engine_search"},
    {"BM_detour_straight_path", "BM_engine_funnel"},
    {"BM_flock_update_one_thread", "BM_flock_update_pool"},
});

constexpr u32 columns = 64;
constexpr u32 rows = 128;
constexpr u32 vertex_columns = 2 * columns + 1;
constexpr int node_limit = 4096;
constexpr u32 point_count = 1024;
constexpr u32 pair_count = 256;

bool is_wall(u32 c, u32 r) {
    return c % 8 == 4 && r % 16 != 0;
}

u32 vertex_at(u32 x, u32 y) {
    return y * vertex_columns + x;
}

struct Soup {
    Soup();
    ~Soup() {
        delete_object(default_allocator(), mesh);
        dtFreeNavMeshQuery(query);
        dtFreeNavMesh(detour);
    }

    std::vector<u32> block;
    NavigationMesh* mesh = nullptr;
    dtNavMesh* detour = nullptr;
    dtNavMeshQuery* query = nullptr;
    dtPolyRef base = 0;
    dtQueryFilter filter;
    std::vector<Vector3> points;
    std::vector<std::pair<i32, i32>> pairs;
};

Soup::Soup() {
    std::string text;
    for (u32 y = 0; y <= rows; ++y) {
        for (u32 x = 0; x < vertex_columns; ++x)
            text += "vertex " + std::to_string(x) + "," + std::to_string(y) + ",0\n";
    }
    for (u32 r = 0; r < rows; ++r) {
        for (u32 c = 0; c < columns; ++c) {
            if (is_wall(c, r))
                continue;
            u32 x = 2 * c;
            // From the lower right corner, so that the first three vertices span the plane.
            u32 v[6] = {vertex_at(x + 2, r), vertex_at(x + 2, r + 1), vertex_at(x + 1, r + 1),
                        vertex_at(x, r + 1), vertex_at(x, r),         vertex_at(x + 1, r)};
            text += "polygon";
            for (u32 i : v)
                text += " " + std::to_string(i);
            text += "\n";
        }
    }
    std::string bytes = data_writer::navigation_block(text);
    block.resize((bytes.size() + 3) / 4);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    mesh =
        make_object<NavigationMesh>(default_allocator(), default_allocator(), Matrix4x4::identity(),
                                    reinterpret_cast<const u8*>(block.data()));

    // The same polygons for Detour, neighbours included, in cells of 0.5.
    const NavigationMeshData& data = mesh->block();
    std::vector<unsigned short> verts, polys;
    for (u32 i = 0; i < data.vertex_count; ++i) {
        const Vector3& p = data.vertices()[i];
        verts.insert(verts.end(), {u16(p.x * 2), 0, u16(p.y * 2)});
    }
    for (u32 i = 0; i < data.polygon_count; ++i) {
        const NavPolygon& p = data.polygons()[i];
        polys.insert(polys.end(), p.vertices, p.vertices + 6);
        polys.insert(polys.end(), p.neighbours, p.neighbours + 6);
    }
    std::vector<unsigned short> flags(data.polygon_count, 1);
    std::vector<unsigned char> areas(data.polygon_count, 0);
    dtNavMeshCreateParams params{};
    params.verts = verts.data();
    params.vertCount = int(data.vertex_count);
    params.polys = polys.data();
    params.polyFlags = flags.data();
    params.polyAreas = areas.data();
    params.polyCount = int(data.polygon_count);
    params.nvp = 6;
    params.bmin[0] = params.bmin[1] = params.bmin[2] = 0;
    params.bmax[0] = f32(2 * columns);
    params.bmax[1] = 1;
    params.bmax[2] = f32(rows);
    params.walkableHeight = 2;
    params.walkableRadius = 0.5f;
    params.walkableClimb = 0.5f;
    params.cs = 0.5f;
    params.ch = 0.5f;
    params.buildBvTree = true;
    unsigned char* tile = nullptr;
    int tile_size = 0;
    if (!dtCreateNavMeshData(&params, &tile, &tile_size))
        std::abort();
    detour = dtAllocNavMesh();
    if (dtStatusFailed(detour->init(tile, tile_size, DT_TILE_FREE_DATA)))
        std::abort();
    query = dtAllocNavMeshQuery();
    if (dtStatusFailed(query->init(detour, node_limit)))
        std::abort();
    const dtNavMesh* built = detour;
    base = detour->getPolyRefBase(built->getTile(0));

    std::mt19937 random(7);
    std::uniform_real_distribution<f32> across(0, f32(2 * columns)), up(0, f32(rows));
    for (u32 i = 0; i < point_count; ++i)
        points.push_back({across(random), up(random), 0});
    std::uniform_int_distribution<i32> polygon(0, i32(data.polygon_count) - 1);
    for (u32 i = 0; i < pair_count; ++i)
        pairs.emplace_back(polygon(random), polygon(random));
}

void BM_engine_find_polygon(benchmark::State& state) {
    Soup s;
    u32 found = 0;
    for (auto _ : state) {
        found = 0;
        for (const Vector3& p : s.points)
            found += s.mesh->find_polygon(p) >= 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * point_count);
    state.counters["found"] = found;
}
BENCHMARK(BM_engine_find_polygon)->Unit(benchmark::kMicrosecond);

void BM_detour_find_nearest_poly(benchmark::State& state) {
    Soup s;
    const float extents[3] = {0.01f, 1, 0.01f};
    u32 found = 0;
    for (auto _ : state) {
        found = 0;
        for (const Vector3& p : s.points) {
            const float centre[3] = {p.x, 0, p.y};
            dtPolyRef ref = 0;
            float nearest[3];
            s.query->findNearestPoly(centre, extents, &s.filter, &ref, nearest);
            found += ref != 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * point_count);
    state.counters["found"] = found;
}
BENCHMARK(BM_detour_find_nearest_poly)->Unit(benchmark::kMicrosecond);

// The engine's corridors of every pair, and the polygons the searches closed.
std::vector<std::vector<i32>> engine_corridors(Soup& s, u64* closed) {
    SearchParameters parameters;
    parameters.iteration_limit = node_limit;
    Array<i32> corridor(default_allocator());
    std::vector<std::vector<i32>> all;
    for (auto [start, goal] : s.pairs) {
        corridor.clear();
        s.mesh->search_polygons(start, goal, parameters, corridor);
        all.emplace_back(corridor.begin(), corridor.end());
        for (const SearchRecord& record : s.mesh->search_records)
            *closed += record.stamp == s.mesh->search_stamp && record.closed;
    }
    return all;
}

void BM_engine_search(benchmark::State& state) {
    Soup s;
    SearchParameters parameters;
    parameters.iteration_limit = node_limit;
    Array<i32> corridor(default_allocator());
    u64 length = 0;
    for (auto _ : state) {
        length = 0;
        for (auto [start, goal] : s.pairs) {
            corridor.clear();
            s.mesh->search_polygons(start, goal, parameters, corridor);
            length += corridor.size();
        }
        benchmark::DoNotOptimize(length);
    }
    u64 closed = 0;
    engine_corridors(s, &closed);
    state.SetItemsProcessed(state.iterations() * pair_count);
    state.counters["corridor"] = f64(length) / pair_count;
    state.counters["nodes_closed"] = f64(closed) / pair_count;
}
BENCHMARK(BM_engine_search)->Unit(benchmark::kMillisecond);

float* detour_point(const Vector3& p, float* out) {
    out[0] = p.x;
    out[1] = 0;
    out[2] = p.y;
    return out;
}

void BM_detour_find_path(benchmark::State& state) {
    Soup s;
    std::vector<dtPolyRef> path(node_limit);
    u64 length = 0, touched = 0;
    for (auto _ : state) {
        length = 0;
        touched = 0;
        for (auto [start, goal] : s.pairs) {
            float a[3], b[3];
            int count = 0;
            s.query->findPath(s.base | dtPolyRef(start), s.base | dtPolyRef(goal),
                              detour_point(s.mesh->polygon_center(start), a),
                              detour_point(s.mesh->polygon_center(goal), b), &s.filter, path.data(),
                              &count, node_limit);
            length += u64(count);
            touched += u64(s.query->getNodePool()->getNodeCount());
        }
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * pair_count);
    state.counters["corridor"] = f64(length) / pair_count;
    state.counters["nodes_touched"] = f64(touched) / pair_count;
}
BENCHMARK(BM_detour_find_path)->Unit(benchmark::kMillisecond);

void BM_engine_funnel(benchmark::State& state) {
    Soup s;
    u64 closed = 0;
    std::vector<std::vector<i32>> corridors = engine_corridors(s, &closed);
    Array<u32> first(default_allocator()), second(default_allocator());
    u64 portals = 0;
    for (auto _ : state) {
        portals = 0;
        for (const std::vector<i32>& corridor : corridors)
            portals += u64(s.mesh->funnel(corridor.data(), u32(corridor.size()), first, second));
        benchmark::DoNotOptimize(portals);
    }
    state.SetItemsProcessed(state.iterations() * pair_count);
    state.counters["portals"] = f64(portals) / pair_count;
}
BENCHMARK(BM_engine_funnel)->Unit(benchmark::kMicrosecond);

void BM_detour_straight_path(benchmark::State& state) {
    Soup s;
    u64 closed = 0;
    std::vector<std::vector<dtPolyRef>> corridors;
    for (const std::vector<i32>& corridor : engine_corridors(s, &closed)) {
        corridors.emplace_back();
        for (i32 p : corridor)
            corridors.back().push_back(s.base | dtPolyRef(p));
    }
    std::vector<float> points(3 * node_limit);
    u64 corners = 0;
    for (auto _ : state) {
        corners = 0;
        for (u32 i = 0; i < pair_count; ++i) {
            float a[3], b[3];
            int count = 0;
            s.query->findStraightPath(detour_point(s.mesh->polygon_center(s.pairs[i].first), a),
                                      detour_point(s.mesh->polygon_center(s.pairs[i].second), b),
                                      corridors[i].data(), int(corridors[i].size()), points.data(),
                                      nullptr, nullptr, &count, node_limit);
            corners += u64(count);
        }
        benchmark::DoNotOptimize(corners);
    }
    state.SetItemsProcessed(state.iterations() * pair_count);
    state.counters["corners"] = f64(corners) / pair_count;
}
BENCHMARK(BM_detour_straight_path)->Unit(benchmark::kMicrosecond);

void flock_update(benchmark::State& state, u32 workers) {
    test::JobPool pool(workers);
    Flock flock(default_allocator(), pool.jobs);
    u32 agents = u32(state.range(0));
    std::mt19937 random(3);
    std::uniform_real_distribution<f32> place(0, 100);
    for (u32 i = 0; i < agents; ++i) {
        u32 agent = flock.add_agent({place(random), place(random), 0}, 0.4f, 1.5f);
        flock.go_to(agent, {place(random), place(random), 0});
    }
    for (auto _ : state)
        flock.update(1 / 30.0f);
    state.SetItemsProcessed(state.iterations() * agents);
}

void BM_flock_update_one_thread(benchmark::State& state) {
    flock_update(state, 0);
}
BENCHMARK(BM_flock_update_one_thread)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_flock_update_pool(benchmark::State& state) {
    flock_update(state, 3);
}
BENCHMARK(BM_flock_update_pool)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace korvalin

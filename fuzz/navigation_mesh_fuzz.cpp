// Feeds arbitrary bytes to the navigation block check, then runs every mesh query on a block it
// accepts: point queries at vertices, centres and points around them, moving points, searches
// between polygons (and towards no polygon) and the funnel of each corridor. A read outside the
// block, a hang or an answer outside the mesh is a fault. An accepted block is also merged with a
// copy of itself (whose open edges all weld to the first's): the merge must write a block the
// check accepts.
#include "ai/navigation_merge.h"
#include "ai/navigation_mesh.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"

#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

constexpr u32 most_polygons = 24;

void check_polygon(i32 polygon, u32 count, bool may_be_none) {
    check(polygon < i32(count) && (polygon >= 0 || (may_be_none && polygon == -1)));
}

void query_points(NavigationMesh& mesh, const Vector3& p) {
    u32 count = mesh.polygon_count();
    check_polygon(mesh.find_polygon(p), count, true);
    i32 nearest = mesh.find_nearest_polygon(p);
    check_polygon(nearest, count, true);
    if (nearest < 0)
        return;
    Vector3 moved = p;
    mesh.constrain_to_polygon(moved, nearest);
    mesh.project_to_polygon(p, nearest);
    i32 polygon = nearest;
    Vector3 normal;
    Vector3 walker = p;
    for (int step = 0; step < 8; ++step) {
        walker.x += 0.37f;
        walker.y -= 0.21f;
        mesh.update_polygon(walker, polygon, normal);
        check_polygon(polygon, count, false);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // Blocks are 4-byte aligned wherever the engine finds them.
    std::vector<u32> words((size + 3) / 4);
    if (size)
        std::memcpy(words.data(), data, size);
    const u8* block = reinterpret_cast<const u8*>(words.data());
    if (navigation_mesh_data_problem(block, size))
        return 0;
    NavigationMesh mesh(default_allocator(), Matrix4x4::identity(), block);
    u32 count = mesh.polygon_count();
    for (u32 v = 0; v < mesh.vertex_count() && v < 2 * most_polygons; ++v)
        query_points(mesh, mesh.vertex(v));
    Array<i32> corridor(default_allocator());
    Array<u32> first(default_allocator()), second(default_allocator());
    for (u32 p = 0; p < count && p < most_polygons; ++p) {
        Vector3 centre = mesh.polygon_center(i32(p));
        query_points(mesh, centre);
        query_points(mesh, {centre.x + 3, centre.y - 2, centre.z + 1});
        mesh.set_obstructed(i32((p * 5) % count), p % 3 == 0);
        for (i32 goal : {i32((p * 7 + 1) % count), -1}) {
            corridor.clear();
            SearchParameters parameters;
            parameters.iteration_limit = 40;
            bool reached = mesh.search_polygons(i32(p), goal, parameters, corridor);
            check(!reached || (corridor.size() > 0 && corridor.back() == goal));
            check(corridor.size() <= count);
            // Consecutive corridor polygons are neighbours, so every portal is found.
            check(mesh.funnel(corridor.data(), corridor.size(), first, second) ==
                  i32(corridor.size()) - (corridor.size() ? 1 : 0));
            for (u32 i = 0; i < first.size(); ++i)
                check(first[i] < mesh.vertex_count() && second[i] < mesh.vertex_count());
        }
    }
    if (count <= 2 * most_polygons && mesh.vertex_count() <= nav_none / 2) {
        Matrix4x4 poses[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
        const u8* blocks[2] = {block, block};
        u8* merged = merge_navigation_mesh_data(default_allocator(), 2, blocks, poses, 0.5f);
        check(merged != nullptr);
        const auto& data = *reinterpret_cast<const NavigationMeshData*>(merged);
        check(data.polygon_count == 2 * count &&
              navigation_mesh_data_problem(merged, data.size()) == nullptr);
        NavigationMesh joined(default_allocator(), Matrix4x4::identity(), merged);
        for (u32 p = 0; p < joined.polygon_count() && p < most_polygons; ++p)
            query_points(joined, joined.polygon_center(i32(p)));
        default_allocator().deallocate(merged);
    }
    if (count <= 2 * most_polygons && mesh.vertex_count() <= nav_none / 2) {
        Matrix4x4 poses[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
        const u8* blocks[2] = {block, block};
        u8* merged = merge_navigation_mesh_data(default_allocator(), 2, blocks, poses, 0.5f);
        check(merged != nullptr);
        const auto& data = *reinterpret_cast<const NavigationMeshData*>(merged);
        check(data.polygon_count == 2 * count &&
              navigation_mesh_data_problem(merged, data.size()) == nullptr);
        NavigationMesh joined(default_allocator(), Matrix4x4::identity(), merged);
        for (u32 p = 0; p < joined.polygon_count() && p < most_polygons; ++p)
            query_points(joined, joined.polygon_center(i32(p)));
        default_allocator().deallocate(merged);
    }
    return 0;
}

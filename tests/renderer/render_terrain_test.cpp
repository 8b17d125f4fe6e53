// The terrain twin's grid and its patch selection: which quadtree nodes are drawn whole for a LOD
// position, with what morph pair, and what the culling test keeps.
#include "foundation/memory/memory_globals.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_terrain.h"
#include "tests/support/terrain_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 leaf = terrain_leaf;

std::vector<TerrainPatchNode> full_tree(u32 depth) {
    return test::full_patch_tree(depth, 0.0f, 1.0f);
}

struct Twin {
    Twin(const std::vector<TerrainPatchNode>& tree, f32 half) : nodes(tree) {
        settings.layer_count = 0;
        terrain = test::make_render_terrain(nodes, half, 1.0f, settings);
        size = 2 * half;
    }
    // Everything within 1000 units lies inside this clip space; the near plane is z = 0.
    std::vector<TerrainPatch> collect(f32 x, f32 y, const Matrix4x4* clip = nullptr) {
        Matrix4x4 all = Matrix4x4::identity();
        all.m[0][0] = all.m[1][1] = all.m[2][2] = 0.001f;
        all.m[3][2] = 0.5f;
        FrustumPlane near{{0, 0, 1}, {0, 0, 1, 0}, 0};
        PodArray<TerrainPatch> out(default_allocator());
        const f32 centre[3] = {0, 0, 0}, sizes[2] = {size, size}, lod[3] = {x, y, 0};
        terrain->collect_patches(0, centre, sizes, 0, clip ? *clip : all, lod, near, size, out);
        return std::vector<TerrainPatch>(out.begin(), out.end());
    }

    std::vector<TerrainPatchNode> nodes;
    TerrainSettings settings{};
    std::unique_ptr<RenderTerrain> terrain;
    f32 size;
};

TEST(TerrainGrid, IndicesFollowTheVertexCacheInTwoBands) {
    PodArray<u16> indices(default_allocator());
    build_grid_indices(0, 32, 0, 32, 32, 24, indices);
    ASSERT_EQ(indices.size(), 6210u);
    const u16 start[] = {0, 0, 1, 1, 1, 2};
    EXPECT_TRUE(std::equal(start, start + 6, indices.begin()));
    // 22 priming triangles, then the first full quad of row 0.
    const u16 quad[] = {0, 33, 1, 1, 33, 34};
    EXPECT_TRUE(std::equal(quad, quad + 6, indices.begin() + 66));
    EXPECT_EQ(*std::max_element(indices.begin(), indices.end()), 1088);
    // The second band starts at column 22 without priming.
    const u16 second[] = {22, 55, 23, 23, 55, 56};
    EXPECT_TRUE(std::equal(second, second + 6, indices.begin() + 66 + 32 * 22 * 6));
}

TEST(TerrainPatches, ARootLeafIsOnePatchWithTheRootsMorphPair) {
    Twin twin(full_tree(0), 8.0f);
    std::vector<TerrainPatch> patches = twin.collect(0, 0);
    ASSERT_EQ(patches.size(), 1u);
    const TerrainPatch& p = patches[0];
    f32 diagonal = std::sqrt(2.0f) * 16.0f;
    EXPECT_EQ(p.depth, 0u);
    EXPECT_EQ(p.size[0], 16.0f);
    EXPECT_FLOAT_EQ(p.morph_start, std::min(2 * 16.0f, diagonal));
    EXPECT_FLOAT_EQ(p.morph_end, -p.morph_start);
    EXPECT_TRUE(p.box.flags & 2);
}

// With the LOD position in a corner the nodes around it split down to the leaves while far ones
// are drawn whole as soon as their distance less their diagonal reaches 2 x width / 2^d; the
// patches drawn always tile the terrain.
TEST(TerrainPatches, NodesSplitNearTheLodPositionAndStayWholeFarFromIt) {
    Twin twin(full_tree(3), 32.0f);
    const f32 base = 64.0f;
    for (f32 corner : {-28.0f, 28.0f}) {
        std::vector<TerrainPatch> patches = twin.collect(corner, corner);
        f32 area = 0.0f;
        u32 deepest_near = 0, shallowest_far = 99;
        for (const TerrainPatch& p : patches) {
            area += p.size[0] * p.size[1];
            f32 dx = corner - p.centre[0], dy = corner - p.centre[1];
            f32 distance = std::sqrt(dx * dx + dy * dy);
            f32 diagonal = std::sqrt(2.0f) * p.size[0];
            f32 range = 2 * base / f32(1u << p.depth);
            if (p.depth < 3) {
                EXPECT_GE(distance - diagonal, range) << p.centre[0] << "," << p.centre[1];
            }
            if (std::fabs(dx) < p.size[0] / 2 && std::fabs(dy) < p.size[1] / 2)
                deepest_near = p.depth;
            if (std::fabs(p.centre[0] - corner) > 32 && std::fabs(p.centre[1] - corner) > 32)
                shallowest_far = std::min(shallowest_far, p.depth);
            // Below the root: start -range(d), end 3 x range(d).
            if (p.depth > 0) {
                EXPECT_FLOAT_EQ(p.morph_start, -range);
                EXPECT_FLOAT_EQ(p.morph_end, 3 * range);
            }
        }
        EXPECT_FLOAT_EQ(area, base * base);
        EXPECT_EQ(deepest_near, 3u);
        EXPECT_EQ(shallowest_far, 2u);
    }
}

TEST(TerrainPatches, BoxesOutsideTheClipSpaceAreSkippedWithTheirSubtrees) {
    Twin twin(full_tree(2), 8.0f);
    // Only x < 0 passes: clip (0, 0, -x / 2, -x), whose w grows towards -x.
    Matrix4x4 left{};
    left.m[0][3] = -1.0f;
    left.m[0][2] = -0.5f;
    std::vector<TerrainPatch> patches = twin.collect(0.0f, 0.0f, &left);
    ASSERT_FALSE(patches.empty());
    for (const TerrainPatch& p : patches)
        EXPECT_LT(p.centre[0] - p.size[0] / 2, 0.0f);
    std::vector<TerrainPatch> all = twin.collect(0.0f, 0.0f);
    EXPECT_EQ(all.size(), 16u);
    EXPECT_EQ(patches.size(), 8u);
}

TEST(TerrainPatches, ADamagedChildIndexIsNotRead) {
    std::vector<TerrainPatchNode> nodes = {{0, 1, {1, 2, 3, 9}}, {0, 1, {leaf}}, {0, 1, {leaf}},
                                           {0, 1, {leaf}}};
    Twin twin(nodes, 8.0f);
    EXPECT_EQ(twin.collect(0, 0).size(), 3u);
}

} // namespace
} // namespace korvalin

// Random scene graphs and the plain recompute the update kernels are checked against.
#pragma once

#include "foundation/math/math_values.h"
#include "world/scene_graph.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvalin::test {

inline f32 uniform(std::mt19937& random, f32 low, f32 high) {
    return std::uniform_real_distribution<f32>(low, high)(random);
}

// A turn, a position within 5 and a uniform scale, so that products never shear.
inline NodeTransform random_local(std::mt19937& random) {
    Quaternion q{uniform(random, -1, 1), uniform(random, -1, 1), uniform(random, -1, 1),
                 uniform(random, -1, 1)};
    Matrix3x3 turn = Matrix3x3::from_quaternion(math::normalize_or_identity(q));
    NodeTransform t;
    std::memcpy(t.rotation, turn.m, sizeof t.rotation);
    t.position = {uniform(random, -5, 5), uniform(random, -5, 5), uniform(random, -5, 5)};
    f32 s = uniform(random, 0.5f, 2.0f);
    t.scale = {s, s, s};
    return t;
}

inline Matrix4x4 random_pose(std::mt19937& random) {
    return random_local(random).to_matrix4x4();
}

// Node 0 a root, later nodes a root one time in five, else a child of an earlier node; names are
// the indices, worlds the identity, nothing dirty.
inline void fill_random_graph(SceneGraph& graph, u32 n, std::mt19937& random) {
    ASSERT_TRUE(graph.set_node_count(n));
    for (u32 i = 0; i < n; ++i) {
        graph.locals[i] = random_local(random);
        graph.worlds[i] = Matrix4x4::identity();
        graph.names[i] = i;
        bool root = i == 0 || random() % 5 == 0;
        graph.links[i] = root ? NodeLink{node_root, 0} : NodeLink{node_child, u16(random() % i)};
    }
    std::memset(graph.dirty, 0, sizeof graph.dirty);
}

// Every world from the locals, parents first; linked nodes hang under linked_parent.
inline std::vector<Matrix4x4> naive_worlds(const SceneGraph& graph,
                                           const Matrix4x4& linked_parent = Matrix4x4::identity()) {
    std::vector<Matrix4x4> worlds(graph.node_count);
    for (u32 i = 0; i < graph.node_count; ++i) {
        Matrix4x4 local = graph.locals[i].to_matrix4x4();
        switch (graph.links[i].kind) {
        case node_child:
            worlds[i] = math::multiply(local, worlds[graph.links[i].parent]);
            break;
        case node_linked_child:
            worlds[i] = math::multiply(local, linked_parent);
            break;
        default:
            worlds[i] = local;
        }
    }
    return worlds;
}

inline void expect_matrix_near(const Matrix4x4& actual, const Matrix4x4& expected) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            f32 e = expected.m[r][c];
            EXPECT_NEAR(actual.m[r][c], e, 2e-3f * (1 + std::fabs(e)))
                << "row " << r << " col " << c;
        }
    }
}

inline void expect_worlds_near(const SceneGraph& graph, const std::vector<Matrix4x4>& expected) {
    ASSERT_EQ(expected.size(), graph.node_count);
    for (u32 i = 0; i < graph.node_count; ++i) {
        SCOPED_TRACE(testing::Message() << "node " << i);
        expect_matrix_near(graph.worlds[i], expected[i]);
    }
}

} // namespace korvalin::test

// Line object sets and their twins: the line message, the ranges a twin keeps per line object,
// and the pixel-space transform of screen-space sets.
#include "renderer/twins/line_object_set.h"

#include "foundation/memory/memory_globals.h"
#include "renderer/twins/render_line_object_set.h"
#include "tests/support/render_world_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace korvalin {
namespace {

// {line object id, first vertex, end vertex}.
using Range = std::tuple<u32, u32, u32>;

// A depth-tested set registered with a render world; its twin applies what the set posts.
struct PairedSet {
    PairedSet() {
        RenderWorld::register_object(pair.writer, set.link, [&](Allocator& twins) {
            return make_object<RenderLineObjectSet>(twins, twins, set, nullptr);
        });
        pair.apply();
    }

    RenderLineObjectSet& twin() {
        return *static_cast<RenderLineObjectSet*>(pair.world.object_for_handle(set.link.handle));
    }
    std::vector<Range> ranges() {
        std::vector<Range> kept;
        for (const RenderLineObjectSet::Range& range : twin().ranges())
            kept.emplace_back(range.id, range.first, range.end);
        return kept;
    }
    // Lines at x = first, first + 1, ... in one colour.
    static void fill(LineObject& lines, u32 count, f32 first, u32 colour) {
        lines.reset();
        for (u32 i = 0; i < count; ++i)
            lines.add_line(colour, {first + f32(i), 0, 0}, {first + f32(i), 1, 2});
    }
    void send(LineObject* lines) {
        set.dispatch(pair.writer.stream(), lines);
        pair.apply();
    }
    // The x of a vertex's position and its colour word.
    f32 x_of(u32 vertex) {
        f32 x;
        std::memcpy(&x, twin().vertices().data() + vertex * 16, 4);
        return x;
    }
    u32 colour_of(u32 vertex) {
        u32 colour;
        std::memcpy(&colour, twin().vertices().data() + vertex * 16 + 12, 4);
        return colour;
    }

    test::RenderWorldPair pair;
    LineObjectSet set{default_allocator(), false, 0.95f, 0};
};

TEST(LineObjectSet, LinesArriveAsVertexPairsInTheTwin) {
    PairedSet s;
    EXPECT_EQ(s.twin().sort_depth(), 0.95f);
    EXPECT_FALSE(s.twin().screen_space());
    EXPECT_EQ(s.set.pass, default_line_object_pass());
    LineObject* lines = s.set.create_line_object();
    lines->add_line(0x80112233u, {1, 2, 3}, {4, 5, 6});
    s.send(lines);

    ASSERT_EQ(s.twin().vertices().size(), 32u);
    f32 vertex[2][4];
    std::memcpy(vertex, s.twin().vertices().data(), sizeof vertex);
    const f32 positions[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (u32 v = 0; v < 2; ++v) {
        for (u32 c = 0; c < 3; ++c)
            EXPECT_EQ(vertex[v][c], positions[v][c]);
        EXPECT_EQ(s.colour_of(v), 0x80112233u);
    }
    const DrawBatch& batch = s.twin().batch();
    EXPECT_EQ(batch.primitive_type, 1u);
    EXPECT_EQ(batch.primitive_count, 1u);
    EXPECT_EQ(batch.vertex_count, 2u);
    EXPECT_EQ(batch.instance_count, 1u);
    // Dispatching does not empty the line object.
    EXPECT_EQ(lines->lines.size(), 1u);
}

TEST(LineObjectSet, ARangeStaysInPlaceUntilItsCountChanges) {
    PairedSet s;
    LineObject* a = s.set.create_line_object();
    LineObject* b = s.set.create_line_object();
    ASSERT_EQ(a->id, 0);
    ASSERT_EQ(b->id, 1);
    PairedSet::fill(*a, 2, 0, 0xA);
    PairedSet::fill(*b, 3, 10, 0xB);
    s.send(a);
    s.send(b);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 0, 4}, {1, 4, 10}}));

    // The same count: rewritten where it is.
    PairedSet::fill(*a, 2, 20, 0xC);
    s.send(a);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 0, 4}, {1, 4, 10}}));
    EXPECT_EQ(s.x_of(0), 20.0f);
    EXPECT_EQ(s.colour_of(3), 0xCu);
    EXPECT_EQ(s.x_of(4), 10.0f);

    // Another count: out of its place, the later vertices moved down, and in again at the end.
    PairedSet::fill(*a, 1, 30, 0xD);
    s.send(a);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{1, 0, 6}, {0, 6, 8}}));
    EXPECT_EQ(s.x_of(0), 10.0f);
    EXPECT_EQ(s.x_of(6), 30.0f);
    EXPECT_EQ(s.twin().line_count(), 4u);
    EXPECT_EQ(s.twin().vertices().size(), 8u * 16);

    // No lines: the range goes, and with it what it drew.
    b->reset();
    s.send(b);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 0, 2}}));
    EXPECT_EQ(s.twin().line_count(), 1u);
    EXPECT_EQ(s.twin().batch().vertex_count, 2u);
    // Again, for an id with no range: nothing.
    s.send(b);
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 0, 2}}));

    // A destroyed line object's last lines stay drawn; ids are not reused.
    s.set.destroy_line_object(a);
    s.pair.apply();
    EXPECT_EQ(s.ranges(), (std::vector<Range>{{0, 0, 2}}));
    EXPECT_EQ(s.set.create_line_object()->id, 2);
}

TEST(LineObjectSet, NothingIsPostedBeforeTheSetIsRegistered) {
    test::RenderWorldPair pair;
    LineObjectSet unregistered(default_allocator());
    LineObject* lines = unregistered.create_line_object();
    lines->add_line(1, {0, 0, 0}, {1, 0, 0});
    u32 before = pair.writer.stream()->update_buffer(0).size();
    unregistered.dispatch(pair.writer.stream(), lines);
    EXPECT_EQ(pair.writer.stream()->update_buffer(0).size(), before);
}

TEST(LineObjectSet, ScreenSpaceVerticesArePixelsFromTheLowerLeftCorner) {
    constexpr f32 w = 320, h = 180;
    Matrix4x4 world, projection;
    screen_space_line_matrices(w, h, world, projection);
    auto clip = [&](const f32 p[3]) {
        f32 in[4] = {p[0], p[1], p[2], 1.0f}, mid[4] = {}, out[4] = {};
        for (u32 c = 0; c < 4; ++c)
            for (u32 r = 0; r < 4; ++r)
                mid[c] += in[r] * world.m[r][c];
        for (u32 c = 0; c < 4; ++c)
            for (u32 r = 0; r < 4; ++r)
                out[c] += mid[r] * projection.m[r][c];
        return std::vector<f32>(out, out + 4);
    };
    const struct {
        f32 at[3];
        f32 clip[4];
    } cases[] = {
        {{0, 123, 0}, {-1, -1, 0, 1}},
        {{w, 0, h}, {1, 1, 0, 1}},
        {{w / 2, -7, h / 4}, {0, -0.5f, 0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<f32> got = clip(c.at);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], c.clip[i], 1e-5f) << c.at[0] << " " << c.at[2] << " " << i;
    }
}

} // namespace
} // namespace korvalin

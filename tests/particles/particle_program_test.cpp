/*
 * Checks the particle data helpers without running an effect: interpolation of float and vector
 * curves, the view over a block of particle channels, and the bytes of appended commands. The
 * curve tests fill the keys by hand and compare exact results. The storage test compiles a short
 * effect text, lays a storage over a block it owns and works on the channels through the view's
 * pointers. The command test appends two records to one buffer and reads them back by byte offset.
 */
#include "foundation/memory/memory_globals.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Starts from a zeroed curve, so keys without a given value stay 0. The copies have no bounds
// check: neither vector may be longer than the curve's arrays.
FloatCurve curve_of(std::vector<f32> t, std::vector<f32> v) {
    FloatCurve curve{};
    std::copy(t.begin(), t.end(), curve.t);
    std::copy(v.begin(), v.end(), curve.v);
    return curve;
}

TEST(ParticleCurves, KeysAreBlendedAndTheEndsHeld) {
    // Keys at 0, 1, 1 (a step), 2, then 3 to 9.
    const FloatCurve curve =
        curve_of({0, 1, 1, 2, 3, 4, 5, 6, 7, 9}, {10, 20, 50, 60, 0, 0, 0, 0, 0, 90});
    // At 8, halfway from key 7 (value 0) to key 9 (value 90), the result is 45. At 1, where two
    // keys meet, the earlier value 20 wins over 50. NaN gives the first value.
    const struct {
        f32 x;
        f32 expected;
    } cases[] = {
        {-1, 10},   {NAN, 10}, {0, 10}, {0.25f, 12.5f}, {1, 20},
        {1.5f, 55}, {8, 45},   {9, 90}, {100, 90},      {INFINITY, 90},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatCurve::evaluate(curve, c.x), c.expected) << c.x;
    // Two equal first keys: the earlier value, without dividing by the empty span.
    const FloatCurve flat = curve_of({2, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, INFINITY, 0, 0});
    EXPECT_EQ(FloatCurve::evaluate(flat, 2.0f), 1.0f);

    VectorCurve vectors{};
    for (int i = 0; i < 10; ++i) {
        vectors.t[i] = f32(i);
        vectors.v[i][0] = f32(i);
        vectors.v[i][1] = f32(-i);
        vectors.v[i][2] = 1;
    }
    // 2.5 lies halfway between keys 2 and 3, so x is 2.5 and y is -2.5.
    Vector3 half = VectorCurve::evaluate(vectors, 2.5f);
    EXPECT_EQ(half.x, 2.5f);
    EXPECT_EQ(half.y, -2.5f);
    EXPECT_EQ(half.z, 1.0f);
    EXPECT_EQ(VectorCurve::evaluate(vectors, 9.0f).x, 9.0f);
    EXPECT_EQ(VectorCurve::evaluate(vectors, -3.0f).y, 0.0f);
}

// A storage of four slots over a component with a vector and a float channel.
struct Storage {
    // The block is zeroed, so storage fields not set here start at 0. The component pointer points
    // into the effect string, which must therefore live as long as the storage.
    explicit Storage(const char* text)
        : effect(data_writer::write_particle_effect(text)),
          block(new (std::align_val_t(16)) u8[4096]()) {
        const ParticleComponent* component = first_particle_component(effect.data());
        storage = reinterpret_cast<ParticleStorage*>(block.get());
        storage->component = component;
        storage->data_offset = 64;
    }
    // Memory from the aligned new must go back through the aligned delete with the same alignment,
    // which the default deleter of unique_ptr does not promise here.
    struct Free {
        void operator()(u8* at) { operator delete[](at, std::align_val_t(16)); }
    };

    std::string effect;
    std::unique_ptr<u8[], Free> block;
    ParticleStorage* storage;
};

TEST(ParticleStorageView, RemovalMovesTheLastParticleIntoTheGap) {
    Storage s("component capacity=4\nchannel pos 16\nchannel age 4\n");
    ParticleStorageView view;
    ParticleStorageView::init(view, *s.storage, 4);
    EXPECT_EQ(view.capacity, 4u);
    EXPECT_EQ(view.layout[0], 2u);
    EXPECT_EQ(view.base, s.block.get() + 64);
    auto* pos = reinterpret_cast<f32*>(view.channel(0));
    // The argument is the bytes per particle of the channels before this one: 16 for pos, times
    // capacity 4, puts age 64 bytes after the base.
    auto* age = reinterpret_cast<f32*>(view.channel(16));
    EXPECT_EQ(reinterpret_cast<u8*>(age) - view.base, 64);
    for (u32 i = 0; i < 4; ++i) {
        for (u32 lane = 0; lane < 4; ++lane)
            pos[4 * i + lane] = f32(10 * i + lane);
        age[i] = f32(i);
    }

    view.remove(1); // the last one, 3, takes slot 1
    EXPECT_EQ(view.count, 3u);
    EXPECT_EQ(age[1], 3.0f);
    EXPECT_EQ(std::vector<f32>(pos + 4, pos + 8), (std::vector<f32>{30, 31, 32, 33}));
    view.remove(2); // the last one: nothing else moves
    EXPECT_EQ(view.count, 2u);
    EXPECT_EQ(age[0], 0.0f);
    EXPECT_EQ(age[1], 3.0f);
}

TEST(ParticleCommands, CommandsAreAKindAndTheirRecord) {
    ParticleCommandBuffer commands(default_allocator());
    const SpawnCommand spawn{2, {1, 2, 3}, {4, 5, 6}, 7};
    ASSERT_TRUE(append_particle_command(commands, particle_command_spawn, &spawn, sizeof spawn));
    const DebugLinesCommand lines{0};
    ASSERT_TRUE(
        append_particle_command(commands, particle_command_debug_lines, &lines, sizeof lines));
    // Records are packed: 4 bytes of kind and 32 of spawn, then 4 of kind and 4 of lines. The
    // second kind is therefore at byte 36.
    ASSERT_EQ(commands.size(), 4 + 32 + 4 + 4u);
    u32 kind;
    SpawnCommand read;
    std::memcpy(&kind, commands.data(), 4);
    std::memcpy(&read, commands.data() + 4, sizeof read);
    EXPECT_EQ(kind, u32(particle_command_spawn));
    EXPECT_EQ(read.count, 7u);
    EXPECT_EQ(read.velocity[2], 6.0f);
    std::memcpy(&kind, commands.data() + 36, 4);
    EXPECT_EQ(kind, u32(particle_command_debug_lines));
}

} // namespace
} // namespace korvalin

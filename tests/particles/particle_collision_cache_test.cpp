#include "particles/particle_collision_cache.h"

#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin {
namespace {

// MurmurHash2, 32-bit, written out from its definition rather than taken from the foundation.
u32 reference_murmur2(const u8* data, u32 length, u32 seed) {
    const u32 m = 0x5BD1E995u;
    u32 h = seed ^ length;
    while (length >= 4) {
        u32 k = u32(data[0]) | u32(data[1]) << 8 | u32(data[2]) << 16 | u32(data[3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        length -= 4;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

u32 expected_key(i32 qx, i32 qy, i32 qz, i32 direction_class) {
    const i32 words[4] = {qx, qy, qz, direction_class};
    u8 bytes[16];
    std::memcpy(bytes, words, sizeof bytes);
    return reference_murmur2(bytes, 16, 0);
}

ParticleRaycastResult hit(f32 distance) {
    return {1, {}, {0.0f, 0.0f, 1.0f}, distance};
}

TEST(ParticleCollisionCache, KeyIsTheHashOfTheCellAndTheDirectionClass) {
    const Vector3 down{0, 0, -1};
    const struct {
        Vector3 position, direction;
        i32 qx, qy, qz, direction_class;
    } cases[] = {
        // The cell around 0 is six units wide, the others three.
        {{-2.9f, 0, 0}, down, 0, 0, 0, 2},
        {{2.9f, 0, 0}, down, 0, 0, 0, 2},
        {{3.0f, 0, 0}, down, 1, 0, 0, 2},
        {{-3.0f, 7.5f, -6.1f}, down, -1, 2, -2, 2},
        // Direction classes: below 0.0001 none, then z, x, y by the unit vector's lanes.
        {{}, {0, 0, -0.00001f}, 0, 0, 0, 0},
        {{}, {0.3f, 0.3f, -0.9f}, 0, 0, 0, 2},
        {{}, {0, 0, 5}, 0, 0, 0, 1},
        {{}, {2, 0, 1}, 0, 0, 0, 3},
        {{}, {-2, 0, 1}, 0, 0, 0, 4},
        {{}, {0, 1, 0}, 0, 0, 0, 5},
        {{}, {0, -1, 0}, 0, 0, 0, 6},
        {{}, {1, 1, 1}, 0, 0, 0, 1},    // z = 0.577 wins over x and y
        {{}, {1, 1, 0.5f}, 0, 0, 0, 3}, // x before y
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.position.x << " " << c.position.y << " " << c.position.z << " / "
                     << c.direction.x << " " << c.direction.y << " " << c.direction.z);
        EXPECT_EQ(ParticleCollisionCache::key(c.position, c.direction),
                  expected_key(c.qx, c.qy, c.qz, c.direction_class));
    }
    // Positions no integer holds take the outermost cells instead of undefined conversions.
    EXPECT_EQ(ParticleCollisionCache::key({1e30f, -1e30f, NAN}, down),
              expected_key(2147483647, -2147483647 - 1, 0, 2));
}

TEST(ParticleCollisionCache, StoredAnswersAreFoundByTheirKeyAndANullCacheMisses) {
    test::TestAllocator allocator;
    ParticleCollisionCache* cache = ParticleCollisionCache::create(allocator);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, {1, 1, 1}, {0, 0, -1}).hit, 0);

    ParticleCollisionCache::store(cache, {1, 1, 1}, {0, 0, -1}, hit(4.0f));
    // Anywhere in the same cell, moving the same general way.
    ParticleRaycastResult found =
        ParticleCollisionCache::lookup(cache, {-2, 2, 0.5f}, {0, 0.1f, -3});
    EXPECT_EQ(found.hit, 1);
    EXPECT_EQ(found.distance, 4.0f);
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, {1, 1, 1}, {0, 0, 1}).hit, 0);
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, {4, 1, 1}, {0, 0, -1}).hit, 0);

    ParticleCollisionCache::store(nullptr, {1, 1, 1}, {0, 0, -1}, hit(1.0f));
    EXPECT_EQ(ParticleCollisionCache::lookup(nullptr, {1, 1, 1}, {0, 0, -1}).hit, 0);
    ParticleCollisionCache::destroy(allocator, cache);
    EXPECT_EQ(allocator.live_blocks, 0u);
}

// Cell (i, 0, 0) for i = 0, 1, 2 ...; every stored key is distinct.
Vector3 cell(u32 i) {
    return {3.0f * f32(i + 1), 0.0f, 0.0f};
}

TEST(ParticleCollisionCache, TheStoreThatFillsTheCurrentMapEmptiesTheOtherAndSwitches) {
    test::TestAllocator allocator;
    ParticleCollisionCache* cache = ParticleCollisionCache::create(allocator);
    const Vector3 down{0, 0, -1};
    for (u32 i = 0; i < 999; ++i)
        ParticleCollisionCache::store(cache, cell(i), down, hit(f32(i)));
    EXPECT_TRUE(cache->current_is_a);
    EXPECT_EQ(cache->map_a.size(), 999u);

    ParticleCollisionCache::store(cache, cell(999), down, hit(999.0f));
    EXPECT_FALSE(cache->current_is_a);
    EXPECT_EQ(cache->current_map().size(), 0u);
    EXPECT_EQ(cache->other_map().size(), 1000u);
    // The full map still answers, as the other one.
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, cell(5), down).distance, 5.0f);

    // A miss kept in the current map does not hide the other map's hit for the same key.
    ParticleCollisionCache::store(cache, cell(5), down, {});
    ParticleRaycastResult found = ParticleCollisionCache::lookup(cache, cell(5), down);
    EXPECT_EQ(found.hit, 1);
    EXPECT_EQ(found.distance, 5.0f);
    // A hit in the current map wins.
    ParticleCollisionCache::store(cache, cell(6), down, hit(-6.0f));
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, cell(6), down).distance, -6.0f);

    // Filling map B empties map A, keeping its buckets: the oldest answers are gone.
    u32 buckets = cache->map_a.num_buckets();
    for (u32 i = 2000; !cache->current_is_a; ++i)
        ParticleCollisionCache::store(cache, cell(i), down, hit(1.0f));
    EXPECT_TRUE(cache->current_is_a);
    EXPECT_EQ(cache->map_a.size(), 0u);
    EXPECT_EQ(cache->map_a.num_buckets(), buckets);
    EXPECT_EQ(cache->map_b.size(), 1000u);
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, cell(100), down).hit, 0);
    EXPECT_EQ(ParticleCollisionCache::lookup(cache, cell(6), down).distance, -6.0f);
    ParticleCollisionCache::destroy(allocator, cache);
}

} // namespace
} // namespace korvalin

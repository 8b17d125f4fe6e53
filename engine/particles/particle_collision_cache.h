// ParticleCollisionCache: the raycast answers a render-side particle world remembers, so that
// particles crossing the same region in the same general direction reuse one answer instead of
// asking the World again. Answers are found by a coarse key: the 3-unit cell of the position
// (the cell around 0 is 6 units wide, as truncation toward zero makes it) and one of seven
// direction classes (none, +z, -z, +x, -x, +y, -y, in that order of preference).
//
// Memory stays bounded at two maps of up to 1000 entries: answers go into the current map; when it
// reaches 1000 the other one is emptied (keeping its buckets) and becomes current, so the older
// answers stay findable until the next switch. Entries are never removed one by one.
//
// Ownership: made and freed by its render-side particle world, from that world's allocator.
// Threads: lookup runs on the particle job's workers, store on the render thread while messages
// are applied, never while the job runs; nothing is locked. Failure: create gives null without
// memory; a store that finds no memory keeps nothing; a null cache misses.
#pragma once

#include "foundation/containers/hash_map.h"
#include "particles/particle_world.h"

namespace korvalin {

class ParticleCollisionCache {
public:
    // The keys are hash values already.
    using Map = HashMap<u32, ParticleRaycastResult, LowBitsHash>;
    static constexpr u32 max_map_entries = 1000;

    explicit ParticleCollisionCache(Allocator& allocator) : map_a(allocator), map_b(allocator) {}

    static ParticleCollisionCache* create(Allocator& allocator);
    static void destroy(Allocator& allocator, ParticleCollisionCache* cache);

    // MurmurHash2 (seed 0) of the cell's three integer coordinates and the direction class.
    static u32 key(const Vector3& position, const Vector3& direction);
    // The answer remembered for a particle at position moving along direction: the current map's
    // when it is a hit, else the other map's; hit 0 when neither has one.
    static ParticleRaycastResult lookup(const ParticleCollisionCache* cache,
                                        const Vector3& position, const Vector3& direction);
    static void store(ParticleCollisionCache* cache, const Vector3& position,
                      const Vector3& direction, const ParticleRaycastResult& result);

    const Map& current_map() const { return current_is_a ? map_a : map_b; }
    const Map& other_map() const { return current_is_a ? map_b : map_a; }

    Map map_a;
    Map map_b;
    bool current_is_a = true;
};

} // namespace korvalin

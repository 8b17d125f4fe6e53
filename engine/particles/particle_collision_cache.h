// ParticleCollisionCache: the raycast answers a render-side particle world remembers, so that
// particles crossing the same region in the same general direction reuse one answer.
//
// Stands in until the cache is built: it remembers nothing, so every lookup misses.
//
// Made and freed by its render-side particle world; lookup is safe from the particle job's
// workers. A null cache misses too.
#pragma once

#include "foundation/memory/allocator.h"
#include "particles/particle_world.h"

namespace korvalin {

class ParticleCollisionCache {
public:
    // Null when memory cannot be had.
    static ParticleCollisionCache* create(Allocator& allocator);
    static void destroy(Allocator& allocator, ParticleCollisionCache* cache);

    // The answer remembered for a particle at position moving along direction; hit 0 when none.
    static ParticleRaycastResult lookup(const ParticleCollisionCache* cache,
                                        const Vector3& position, const Vector3& direction);
};

} // namespace korvalin

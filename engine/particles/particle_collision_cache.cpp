#include "particles/particle_collision_cache.h"

namespace korvalin {

ParticleCollisionCache* ParticleCollisionCache::create(Allocator& allocator) {
    return make_object<ParticleCollisionCache>(allocator);
}

void ParticleCollisionCache::destroy(Allocator& allocator, ParticleCollisionCache* cache) {
    delete_object(allocator, cache);
}

ParticleRaycastResult ParticleCollisionCache::lookup(const ParticleCollisionCache*, const Vector3&,
                                                     const Vector3&) {
    return {};
}

} // namespace korvalin

/*
 * Position and direction are reduced to four integers whose hash is the only key, for storing and
 * finding alike. Answers are written to one of two maps and looked up in both, the roles swapping
 * when the written one fills up.
 */
#include "particles/particle_collision_cache.h"

#include "foundation/text/murmur_hash.h"

#include <cmath>

namespace korvalin {

namespace {

// The integer part toward zero; positions past the 32-bit range share the outermost cells and
// NaN falls into the cell around 0, where a plain conversion would be undefined.
i32 cell_coordinate(f32 value) {
    // Cells are 3 units wide: 7.0 scales to 2.33 and gives 2, while -2.9 gives 0.
    f32 scaled = value * 0.33333334f;
    if (!(scaled == scaled))
        return 0;
    if (scaled >= 2147483648.0f)
        return 2147483647;
    if (scaled < -2147483648.0f)
        return -2147483647 - 1;
    return i32(scaled);
}

i32 direction_class(const Vector3& d) {
    f32 length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Written negated so that a NaN length also ends here, before the division.
    if (!(length >= 0.0001f))
        return 0;
    f32 x = d.x / length, y = d.y / length, z = d.z / length;
    if (z > 0.5f)
        return 1;
    if (z < -0.5f)
        return 2;
    if (x > 0.5f)
        return 3;
    if (x < -0.5f)
        return 4;
    if (y > 0.5f)
        return 5;
    if (y < -0.5f)
        return 6;
    // A unit vector has a component of at least 0.577 in size, so only a length that overflowed to
    // infinity gets here.
    return 0;
}

} // namespace

ParticleCollisionCache* ParticleCollisionCache::create(Allocator& allocator) {
    return make_object<ParticleCollisionCache>(allocator, allocator);
}

void ParticleCollisionCache::destroy(Allocator& allocator, ParticleCollisionCache* cache) {
    delete_object(allocator, cache);
}

u32 ParticleCollisionCache::key(const Vector3& position, const Vector3& direction) {
    const i32 words[4] = {cell_coordinate(position.x), cell_coordinate(position.y),
                          cell_coordinate(position.z), direction_class(direction)};
    // Cells whose hashes collide share one answer, as the map never sees the coordinates.
    return murmur_hash_32(words, i32(sizeof words), 0);
}

ParticleRaycastResult ParticleCollisionCache::lookup(const ParticleCollisionCache* cache,
                                                     const Vector3& position,
                                                     const Vector3& direction) {
    if (!cache)
        return {};
    u32 k = key(position, direction);
    const ParticleRaycastResult* found = cache->current_map().get(k);
    // A stored miss does not end the search, so an older hit in the other map wins over it.
    if (found && found->hit)
        return *found;
    found = cache->other_map().get(k);
    return found ? *found : ParticleRaycastResult{};
}

void ParticleCollisionCache::store(ParticleCollisionCache* cache, const Vector3& position,
                                   const Vector3& direction, const ParticleRaycastResult& result) {
    if (!cache)
        return;
    Map& current = cache->current_is_a ? cache->map_a : cache->map_b;
    if (!current.set(key(position, direction), result))
        return;
    // Overwriting a key adds no entry; the 1000th distinct key triggers the switch, and the full
    // map stays readable as the other one.
    if (current.size() >= max_map_entries) {
        Map& other = cache->current_is_a ? cache->map_b : cache->map_a;
        other.clear();
        cache->current_is_a = !cache->current_is_a;
    }
}

} // namespace korvalin

/*
 * Turns the positions of listed units into averaged separation pushes that are stored until asked
 * for. Adding a unit pairs a record with a broadphase entry, and removing it drops both, so the
 * two containers stay in step. An update first discards dead units, then in one pass moves each
 * entry to its unit's position, queries its neighbours and stores the push. Units later in that
 * pass are still seen where the previous update or their adding put them. The crowd found now sets
 * the strength used next time.
 */
#include "ai/game/flocking_world.h"

#include "ai/game/simple_mover_world.h"
#include "foundation/math/random.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "world/unit.h"

#include <cmath>

namespace korvalin {

namespace {

// Also the broadphase's constructor argument, and the 1/3 in update's falloff is its inverse:
// change them together.
constexpr f32 neighbour_radius = 3.0f;
constexpr f32 full_strength = 200.0f;

f32 unit_draw() {
    return f32(global_random()) * 0x1p-32f;
}

} // namespace

FlockingWorld::FlockingWorld(Allocator& allocator)
    : units(allocator), broadphase(allocator, neighbour_radius) {}

bool FlockingWorld::add_unit(u32 unit) {
    Unit* resolved = referenced_unit(unit);
    if (!resolved)
        return false;
    // If adding fails after this, the unit's earlier listing is gone as well.
    remove_unit(unit);
    u32 id = broadphase.add(unit, unit_root_position(*resolved), 1.0f, 0);
    if (id == Broadphase::no_entry)
        return false;
    if (!units.set(unit, {id, neighbour_radius, full_strength, {0, 0, 0}})) {
        // Without this, the broadphase would keep an entry that no record refers to.
        broadphase.remove(id);
        return false;
    }
    return true;
}

void FlockingWorld::remove_unit(u32 unit) {
    if (const FlockingUnit* record = units.get(unit)) {
        broadphase.remove(record->id);
        units.erase(unit);
    }
}

Vector3 FlockingWorld::flocking_influence(u32 unit) const {
    const FlockingUnit* record = units.get(unit);
    return record ? record->influence : Vector3{0, 0, 0};
}

void FlockingWorld::update(f32) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u32> stale(temp);
    // Dead units are collected first because erasing would disturb the map being iterated. They
    // must be gone before the next loop, which dereferences each unit unchecked.
    for (const auto& entry : units) {
        if (!UnitReference::live(entry.key))
            stale.push_back(entry.key);
    }
    for (u32 unit : stale)
        remove_unit(unit);

    PodArray<const BroadphaseEntry*> found(temp);
    for (auto& entry : units) {
        FlockingUnit& record = entry.value;
        const Vector3 p = unit_root_position(*referenced_unit(entry.key));
        broadphase.move(record.id, p);
        found.resize(0);
        broadphase.query(p, record.neighbour_radius, found);
        const BroadphaseEntry* own = &broadphase.entries[record.id];
        const u32 n = found.size();

        Vector3 accumulator{0, 0, 0};
        for (const BroadphaseEntry* other : found) {
            if (other == own)
                continue;
            const Vector3 r{other->centre.x - p.x, other->centre.y - p.y, other->centre.z - p.z};
            const f32 squared = r.x * r.x + r.y * r.y + r.z * r.z;
            if (squared > 1e-4f) {
                const f32 length = std::sqrt(squared);
                // The falloff reaches 0 at distance 3. At 1.5, w is 0.5 and its fourth power
                // 0.0625, so a strength of 200 pushes by 12.5.
                f32 w = 1 - length * (1.0f / 3.0f);
                w = w < 0 ? 0 : (w > 1 ? 1 : w);
                const f32 push = w * w * w * w * record.strength;
                accumulator = {accumulator.x - r.x / length * push,
                               accumulator.y - r.y / length * push,
                               accumulator.z - r.z / length * push};
            } else {
                // Units on the same spot have no direction apart: a random one separates them.
                const f32 g1 = unit_draw();
                const f32 g2 = unit_draw();
                accumulator = {(g2 - 0.5f) * 10, (g1 - 0.5f) * 10, 0};
            }
        }
        if (n < 2) {
            record.influence = {0, 0, 0};
            record.strength = 10.0f;
        } else {
            const f32 count = f32(n);
            record.influence = {accumulator.x / count, accumulator.y / count,
                                accumulator.z / count};
            // n counts the unit itself. Three neighbours give 0.375 and a strength of 75; eight or
            // more give the full 200.
            f32 crowd = f32(n - 1) * 0.125f;
            record.strength = full_strength * (crowd > 1 ? 1 : crowd);
        }
    }
}

} // namespace korvalin

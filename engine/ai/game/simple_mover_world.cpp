/*
 * Keeps discs in a broadphase and bends a wanted move around them. A unit's id in the map leads to
 * its broadphase entry, and the two are added and removed together. A translation gathers the
 * entries near its path, tests the straight move and then the slide along the first disc, and at
 * the end removes the entries of destroyed units it came across.
 */
#include "ai/game/simple_mover_world.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "world/unit.h"

#include <cmath>

namespace korvalin {

namespace {

f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Drops the candidates of one unit, keeping the order of the rest.
void drop_unit(PodArray<const BroadphaseEntry*>& candidates, u32 unit) {
    u32 kept = 0;
    for (const BroadphaseEntry* entry : candidates) {
        if (entry->unit != unit)
            candidates[kept++] = entry;
    }
    candidates.resize(kept);
}

} // namespace

Vector3 unit_root_position(const Unit& unit) {
    return unit.graph().locals[0].position;
}

SimpleMoverWorld::SimpleMoverWorld(Allocator& allocator, f32 disc_radius)
    : radius(disc_radius), contact_distance_squared((2 * disc_radius) * (2 * disc_radius)),
      ids(allocator), broadphase(allocator, disc_radius) {}

bool SimpleMoverWorld::add_unit(u32 unit) {
    Unit* resolved = referenced_unit(unit);
    if (!resolved)
        return false;
    // A second add would otherwise leave the first entry behind for every query to meet.
    remove_unit(unit);
    u32 id = broadphase.add(unit, unit_root_position(*resolved), radius, -1);
    if (id == Broadphase::no_entry)
        return false;
    // Without its id the entry could not be found again to move or remove it, so it is taken back
    // out.
    if (!ids.set(unit, id)) {
        broadphase.remove(id);
        return false;
    }
    return true;
}

void SimpleMoverWorld::remove_unit(u32 unit) {
    if (const u32* id = ids.get(unit)) {
        // The id is read through a pointer into the map, so the broadphase goes before the erase.
        broadphase.remove(*id);
        ids.erase(unit);
    }
}

void SimpleMoverWorld::set_position(u32 unit, const Vector3& position) {
    if (const u32* id = ids.get(unit))
        broadphase.move(*id, position);
}

bool SimpleMoverWorld::first_contact(const PodArray<const BroadphaseEntry*>& candidates,
                                     const Vector3& p, const Vector3& m, MoverContact& result,
                                     bool want_slide) const {
    f64 length = std::sqrt(f64(m.x) * m.x + f64(m.y) * m.y + f64(m.z) * m.z);
    if (candidates.empty() || length < 1e-4)
        return false;
    const f32 l = f32(length);
    const Vector3 u{m.x / l, m.y / l, m.z / l};
    result.distance = l;
    for (const BroadphaseEntry* entry : candidates) {
        const Vector3& c = entry->centre;
        f32 s = (c.x - p.x) * u.x + (c.y - p.y) * u.y;
        // A disc behind or level with the start does not block, so a unit can always back out of
        // an overlap.
        if (s <= 0)
            continue;
        const Vector3 q{u.x * s, u.y * s, u.z * s};
        f32 ox = c.x - (p.x + q.x), oy = c.y - (p.y + q.y);
        f32 d2 = ox * ox + oy * oy + q.z * q.z;
        if (d2 > contact_distance_squared)
            continue;
        // Backs up from the point nearest the centre to where the discs first touch. With radius
        // 0.5 (contact distance 1), a centre 3 ahead and 0.6 aside gives 3 - 0.8 = 2.2. A negative
        // value means they overlap already and counts as contact at 0.
        f32 b = s - std::sqrt(contact_distance_squared - d2);
        if (b < 0)
            b = 0;
        if (!(b < result.distance))
            continue;
        result.distance = b;
        result.unit = entry->unit;
        if (want_slide) {
            // n points to the disc from the start of the move, not from the contact point. For m =
            // (2, 2, 0) and n = (1, 0, 0) the slide is (0, 2, 0).
            Vector3 n{c.x - p.x, c.y - p.y, 0};
            f64 n_length = std::sqrt(f64(n.x) * n.x + f64(n.y) * n.y);
            f32 scale = n_length >= 1e-4 ? f32(1.0 / n_length) : 0.0f;
            n = {n.x * scale, n.y * scale, 0};
            f32 along = dot(n, m);
            result.slide = {m.x - n.x * along, m.y - n.y * along, m.z - n.z * along};
        }
    }
    return l > result.distance;
}

Vector3 SimpleMoverWorld::constrain_translation(u32 unit, const Vector3& t) {
    const f32 length = std::sqrt(t.x * t.x + t.y * t.y);
    if (length < 1e-5f)
        return t;
    const Vector3 p = unit_root_position(*referenced_unit(unit));
    const Vector3 centre{p.x + t.x * 0.5f, p.y + t.y * 0.5f, p.z + t.z * 0.5f};

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<const BroadphaseEntry*> candidates(temp);
    // One query serves both tests: in xy the slide ends on the circle that has t as its diameter,
    // which this range covers.
    broadphase.query(centre, length * 0.5f + radius, candidates);
    drop_unit(candidates, unit);
    // Units destroyed while listed are skipped, and their entries go now.
    PodArray<u32> stale(temp);
    u32 kept = 0;
    for (const BroadphaseEntry* entry : candidates) {
        if (UnitReference::live(entry->unit))
            candidates[kept++] = entry;
        else
            stale.push_back(entry->unit);
    }
    candidates.resize(kept);

    Vector3 result = t;
    MoverContact first{};
    if (first_contact(candidates, p, {t.x, t.y, 0}, first, true)) {
        // The slide runs square to the line to the first disc, where rounding alone would decide
        // whether it is met again.
        drop_unit(candidates, first.unit);
        MoverContact second{};
        result = {first.slide.x, first.slide.y, t.z};
        if (first_contact(candidates, p, first.slide, second, false)) {
            // The slide ends where it would touch the second disc; z keeps the same share.
            f32 slide_length =
                std::sqrt(first.slide.x * first.slide.x + first.slide.y * first.slide.y +
                          first.slide.z * first.slide.z);
            // A slide of length 2 with contact at 0.5 keeps a quarter. The length is not zero, as
            // first_contact refuses moves that short.
            f32 share = second.distance / slide_length;
            result = {first.slide.x * share, first.slide.y * share, t.z * share};
        }
    }
    // This waits until here because candidates points at the broadphase's entries.
    for (u32 gone : stale)
        remove_unit(gone);
    return result;
}

} // namespace korvalin

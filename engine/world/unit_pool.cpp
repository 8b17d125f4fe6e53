/*
 * Hands out units to slots, takes them back for reuse and moves them in and out by fades. acquire
 * reserves a slot, then revives a pooled unit or spawns one; release frees the slot at once, while
 * a unit that fades out stays in the world until advance_fades pools it. Slots and fades name
 * their units by reference and look them up through live_unit, because other code may destroy a
 * unit meanwhile, whereas pooled_ holds plain pointers to units taken out of the world's lists.
 */
#include "world/unit_pool.h"

#include "world/unit.h"
#include "world/world.h"

namespace korvalin {

namespace {

// The unit's root, whose local transform the fades move; marked for the next scene update.
NodeTransform& root_local(Unit& unit) {
    unit.graph().mark_dirty(0);
    return unit.graph().locals[0];
}

} // namespace

UnitPool::UnitPool(Allocator& allocator, World& world, const BrushSettings& settings)
    : world_(&world), settings_(settings), slots_(allocator), fades_(allocator),
      pooled_(allocator) {
    if (settings_.pool_size != -1 && settings_.preheat_pool)
        preheat();
}

UnitPool::~UnitPool() {
    // Releasing pools the units instead of destroying them, so this loop has to come before the
    // one that frees pooled_.
    for (u32 i = 0; i < slots_.records.size(); ++i) {
        if (slots_.records[i].in_use)
            release(i, true);
    }
    // Units fading out are still in the world's lists; fading-in ones belong to slots.
    for (const UnitFade& fade : fades_) {
        Unit* unit = fade.unspawn_when_done ? live_unit(fade.unit) : nullptr;
        if (unit)
            world_->destroy_unit(unit);
    }
    for (Unit* unit : pooled_)
        world_->free_unit(unit);
}

Unit* UnitPool::spawn(const Matrix4x4& pose) {
    u64 name = settings_.unit;
    u64 no_material = 0;
    Unit* unit = world_->spawn_unit(&name, &no_material, &pose, 0, nullptr, false);
    if (!unit)
        return nullptr;
    // The spawned event may destroy the unit: its reference is taken first.
    u32 reference = unit->reference_handle();
    unit->trigger_unit_spawned();
    return live_unit(reference);
}

Unit* UnitPool::live_unit(u32 reference) const {
    Unit* unit = referenced_unit(reference);
    return unit && unit->owning_world() == world_ ? unit : nullptr;
}

void UnitPool::preheat() {
    Matrix4x4 identity = Matrix4x4::identity();
    for (u32 i = 0; i < u32(settings_.pool_size); ++i) {
        Unit* unit = spawn(identity);
        if (!unit)
            return;
        // The unit has had its spawned event by now; when acquire revives it later, it does not go
        // through spawn again.
        pool_unit(*unit);
    }
}

// push_back tells of a failure only by leaving the size as it was. The unit is still in the
// world's lists then, so it can be destroyed the ordinary way.
void UnitPool::pool_unit(Unit& unit) {
    u32 size = pooled_.size();
    pooled_.push_back(&unit);
    if (pooled_.size() == size) {
        world_->destroy_unit(&unit);
        return;
    }
    world_->remove_unit_from_lists(&unit);
}

u32 UnitPool::acquire(const Matrix4x4& pose, bool immediate) {
    // Unsigned, so that -1 never limits.
    if (live_count_ >= u32(settings_.pool_size))
        return no_slot;
    // The cap counts records, not units that are out: at max_slots records a slot can still be had
    // as long as the free list is not empty.
    if (slots_.head == ScatterSystem::no_id && slots_.records.size() >= max_slots)
        return no_slot;
    u32 slot = slots_.take();
    if (slot == ScatterSystem::no_id)
        return no_slot;

    Unit* unit = nullptr;
    if (!pooled_.empty()) {
        // Taken from the end, so that no other entry has to move.
        unit = pooled_[pooled_.size() - 1];
        pooled_.resize(pooled_.size() - 1);
        world_->add_unit(unit, &pose);
    } else {
        unit = spawn(pose);
    }
    if (!unit) {
        // The slot goes back before live_count_ has counted it, so a failed acquire leaves the
        // count as it was.
        slots_.records[slot].in_use = 0;
        slots_.free(slot);
        return no_slot;
    }

    u32 reference = unit->reference_handle();
    slots_.records[slot] = {1, ScatterSystem::no_id, reference};
    ++live_count_;
    if (!immediate && settings_.fade_method != scatter_fade_pop) {
        u32 size = fades_.size();
        fades_.push_back({reference, 0, UnitFade::fade_in, 0.0f, pose});
        // Applied at once, so that the unit does not show at its full pose before the first
        // advance_fades. Without a new entry, the unit simply stays at its pose.
        if (fades_.size() != size)
            apply_fade(fades_[size]);
    }
    return slot;
}

void UnitPool::release(u32 slot, bool immediate) {
    PoolSlot& record = slots_.records[slot];
    if (Unit* unit = live_unit(record.unit)) {
        bool faded = false;
        if (!immediate && settings_.fade_method != scatter_fade_pop &&
            unit->graph().node_count > 0) {
            // The fade-out starts where the unit stands now, its scale left out.
            const NodeTransform& local = unit->graph().locals[0];
            Matrix4x4 start = Matrix4x4::identity();
            for (u32 r = 0; r < 3; ++r)
                for (u32 c = 0; c < 3; ++c)
                    start.m[r][c] = local.rotation[r][c];
            start.m[3][0] = local.position.x;
            start.m[3][1] = local.position.y;
            start.m[3][2] = local.position.z;
            u32 size = fades_.size();
            fades_.push_back({record.unit, 1, UnitFade::fade_out, 0.0f, start});
            faded = fades_.size() != size;
        }
        if (!faded)
            pool_unit(*unit);
    }
    // The slot is given up even when its unit is gone or still fading out; the fade entry carries
    // the reference on its own.
    --live_count_;
    record.in_use = 0;
    slots_.free(slot);
}

void UnitPool::apply_fade(UnitFade& fade) {
    Unit* unit = live_unit(fade.unit);
    if (!unit)
        return;
    // NaN included: a fade that cannot say where it is ends.
    if (!(fade.t <= 1.0f))
        fade.t = 1.0f;
    f32 t = fade.t;
    // Blends between the two settings, and a fade-out runs the same way backwards. With fade_from
    // 0, fade_to 2 and t 0.25, v is 0.5 fading in and 1.5 fading out.
    f32 v = fade.direction == UnitFade::fade_in
                ? (1.0f - t) * settings_.fade_from + t * settings_.fade_to
                : (1.0f - t) * settings_.fade_to + t * settings_.fade_from;
    const f32(*m)[4] = fade.start.m;
    bool has_root = unit->graph().node_count > 0;
    if (has_root && settings_.fade_method == scatter_fade_slide_z) {
        Vector3 z{m[2][0], m[2][1], m[2][2]};
        Vector3 t0{m[3][0], m[3][1], m[3][2]};
        f32 zz = z.x * z.x + z.y * z.y + z.z * z.z;
        if (zz > 0.0f) {
            // Solves for the point on the line through the start along z whose dot product with z
            // is v. With z (0, 0, 1), start (5, 2, 3) and v -2, along is -5 and the root goes to
            // (5, 2, -2).
            f32 along = (v - (z.x * t0.x + z.y * t0.y + z.z * t0.z)) / zz;
            root_local(*unit).position = {t0.x + along * z.x, t0.y + along * z.y,
                                          t0.z + along * z.z};
        }
    } else if (has_root && settings_.fade_method == scatter_fade_scale) {
        // The start rotation again: whatever turned the unit meanwhile is undone.
        NodeTransform& local = root_local(*unit);
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                local.rotation[r][c] = m[r][c];
        local.scale = {v, v, v};
    }
    world_->wake_unit(unit, 1);
}

void UnitPool::advance_fades(f32 travelled) {
    for (u32 i = 0; i < fades_.size();) {
        UnitFade& fade = fades_[i];
        // A fade_range of 0 gives infinity or NaN here, and apply_fade turns both into 1, so the
        // fade ends in this pass.
        fade.t += travelled / settings_.fade_range;
        apply_fade(fade);
        Unit* unit = live_unit(fade.unit);
        if (unit && fade.t < 1.0f) {
            ++i;
            continue;
        }
        if (unit && fade.unspawn_when_done)
            pool_unit(*unit);
        // The last fade fills the gap and i stays where it is, so that the moved one is advanced
        // in this pass too.
        fades_[i] = fades_[fades_.size() - 1];
        fades_.resize(fades_.size() - 1);
    }
}

ScatterUnits* UnitPools::make_units(Allocator& allocator, const BrushSettings& settings) {
    // The first allocator holds the pool object itself, the second is the one its arrays use.
    return make_object<UnitPool>(allocator, allocator, *world_, settings);
}

} // namespace korvalin

/*
 * Lends world units to scatter instances through numbered slots and keeps returned ones for reuse.
 * acquire takes a pooled unit or spawns one, and release hands it back, either at once or through
 * a fade-out that advance_fades finishes. A unit in use is reached through its slot's reference, a
 * unit fading out only through its entry in fades_, and a pooled unit through pooled_, outside the
 * world's lists. References are looked up again with live_unit at each use, since a unit can be
 * gone by then.
 */
#include "render_objects/unit_pool.h"

#include "render_objects/render_objects_world.h"

namespace korvalin {

Matrix4x4 scatter_pose(const Vector3& position, const Quaternion& q) {
    Matrix4x4 pose = Matrix4x4::identity();
    // A quaternion of almost no length has no usable direction, so the pose keeps the identity
    // rotation.
    if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 1e-5f) {
        Matrix3x3 rotation = Matrix3x3::from_quaternion(q);
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                pose.m[r][c] = rotation.m[r][c];
    }
    pose.m[3][0] = position.x;
    pose.m[3][1] = position.y;
    pose.m[3][2] = position.z;
    return pose;
}

UnitPool::UnitPool(Allocator& allocator, RenderObjectsWorld* world, const BrushSettings& settings)
    : world_(world), settings_(settings), slots_(allocator), fades_(allocator), pooled_(allocator) {
    // A pool_size of -1 means no limit and so gives no number to preheat; as u32 it would be
    // 4294967295 rounds.
    if (settings_.pool_size != -1 && settings_.preheat_pool)
        preheat();
}

UnitPool::~UnitPool() {
    // Releasing the slots first moves their units into pooled_, which the last loop then frees.
    for (u32 i = 0; i < slots_.records.size(); ++i) {
        if (slots_.records[i].in_use)
            release(i, true);
    }
    if (world_) {
        // Units fading out are still in the world's lists; fading-in ones belong to slots.
        for (const UnitFade& fade : fades_) {
            WorldUnit* unit = fade.unspawn_when_done ? world_->live_unit(fade.unit) : nullptr;
            if (unit)
                world_->destroy_unit(*unit);
        }
        for (WorldUnit* unit : pooled_)
            world_->free_unit(*unit);
    }
}

void UnitPool::preheat() {
    if (!world_)
        return;
    Matrix4x4 identity = Matrix4x4::identity();
    for (u32 i = 0; i < u32(settings_.pool_size); ++i) {
        WorldUnit* unit = world_->live_unit(world_->spawn_unit_at_pose(settings_.unit, identity));
        // One failed spawn ends the preheating; acquire spawns whatever is lacking later.
        if (!unit)
            return;
        pool_unit(*unit);
    }
}

void UnitPool::pool_unit(WorldUnit& unit) {
    u32 size = pooled_.size();
    pooled_.push_back(&unit);
    // When the array could not grow, nothing would hold the unit any more, so it is destroyed
    // instead of being taken off the lists.
    if (pooled_.size() == size) {
        world_->destroy_unit(unit);
        return;
    }
    world_->remove_unit_from_lists(unit);
}

u32 UnitPool::acquire(u32 instance, const Vector3& position, const Quaternion& rotation,
                      bool immediate) {
    // Unsigned, so that -1 never limits.
    if (!world_ || live_count_ >= u32(settings_.pool_size))
        return no_slot;
    // max_slots limits new records only; a slot on the free list can still be taken.
    if (slots_.head == ScatterSystem::no_id && slots_.records.size() >= max_slots)
        return no_slot;
    u32 slot = slots_.take();
    if (slot == ScatterSystem::no_id)
        return no_slot;

    Matrix4x4 pose = scatter_pose(position, rotation);
    WorldUnit* unit = nullptr;
    if (!pooled_.empty()) {
        unit = pooled_[pooled_.size() - 1];
        pooled_.resize(pooled_.size() - 1);
        world_->add_unit(*unit, pose);
    } else {
        unit = world_->live_unit(world_->spawn_unit_at_pose(settings_.unit, pose));
    }
    if (!unit) {
        // Cleared so that the destructor does not release a slot that never got a unit.
        slots_.records[slot].in_use = 0;
        slots_.free(slot);
        return no_slot;
    }

    u32 reference = world_->unit_reference(*unit);
    slots_.records[slot] = {1, ScatterSystem::no_id, reference, instance, position};
    ++live_count_;
    if (!immediate && settings_.fade_method != scatter_fade_pop) {
        u32 size = fades_.size();
        fades_.push_back({reference, 0, UnitFade::fade_in, 0.0f, pose});
        // Applied at once, so the unit does not show in its final pose before the first advance.
        // If the entry could not be added, the unit simply appears without a fade.
        if (fades_.size() != size)
            apply_fade(fades_[size]);
    }
    return slot;
}

// The slot is freed at once even when the unit fades out, and also when the unit is already gone.
// The slot must be in use, since live_count_ is lowered without a check.
void UnitPool::release(u32 slot, bool immediate) {
    PoolSlot& record = slots_.records[slot];
    if (WorldUnit* unit = world_ ? world_->live_unit(record.unit) : nullptr) {
        bool faded = false;
        if (!immediate && settings_.fade_method != scatter_fade_pop) {
            NodePoses& nodes = world_->unit_nodes(*unit);
            if (nodes.node_count > 0) {
                // The fade-out starts from the root node's present local pose, not from the pose
                // given to acquire.
                Matrix4x4 start = Matrix4x4::identity();
                Matrix3x3 rotation = nodes.local_rotation(0);
                Vector3 position = nodes.local_position(0);
                for (u32 r = 0; r < 3; ++r)
                    for (u32 c = 0; c < 3; ++c)
                        start.m[r][c] = rotation.m[r][c];
                start.m[3][0] = position.x;
                start.m[3][1] = position.y;
                start.m[3][2] = position.z;
                u32 size = fades_.size();
                fades_.push_back({record.unit, 1, UnitFade::fade_out, 0.0f, start});
                faded = fades_.size() != size;
            }
        }
        // Reached without a fade when it is immediate, the method is pop, the unit has no nodes or
        // fades_ could not grow.
        if (!faded)
            pool_unit(*unit);
    }
    --live_count_;
    record.in_use = 0;
    slots_.free(slot);
}

void UnitPool::apply_fade(UnitFade& fade) {
    WorldUnit* unit = world_->live_unit(fade.unit);
    if (!unit)
        return;
    // NaN included: a fade that cannot say where it is ends.
    if (!(fade.t <= 1.0f))
        fade.t = 1.0f;
    f32 t = fade.t;
    // A fade-out runs the same range backwards: with fade_from -2, fade_to 0 and t 0.25, a fade-in
    // gives -1.5 and a fade-out -0.5.
    f32 v = fade.direction == UnitFade::fade_in
                ? (1.0f - t) * settings_.fade_from + t * settings_.fade_to
                : (1.0f - t) * settings_.fade_to + t * settings_.fade_from;
    NodePoses& nodes = world_->unit_nodes(*unit);
    const f32(*m)[4] = fade.start.m;
    if (nodes.node_count > 0 && settings_.fade_method == scatter_fade_slide_z) {
        Vector3 z{m[2][0], m[2][1], m[2][2]};
        Vector3 t0{m[3][0], m[3][1], m[3][2]};
        f32 zz = z.x * z.x + z.y * z.y + z.z * z.z;
        if (zz > 0.0f) {
            // Moves along the start pose's z axis until the position's dot product with that axis
            // is v, so v is a place on the axis and not an offset. With z (0, 0, 1), start (5, 6,
            // 3) and v 1, along is -2 and the result (5, 6, 1).
            f32 along = (v - (z.x * t0.x + z.y * t0.y + z.z * t0.z)) / zz;
            nodes.set_local_position(0,
                                     {t0.x + along * z.x, t0.y + along * z.y, t0.z + along * z.z});
        }
    } else if (nodes.node_count > 0 && settings_.fade_method == scatter_fade_scale) {
        Matrix3x3 rotation;
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                rotation.m[r][c] = m[r][c];
        nodes.set_local_rotation(0, rotation);
        nodes.set_local_scale(0, {v, v, v});
    }
    world_->wake_unit(fade.unit, 1);
}

void UnitPool::advance_fades(f32 travelled) {
    if (!world_)
        return;
    for (u32 i = 0; i < fades_.size();) {
        UnitFade& fade = fades_[i];
        // Progress follows distance, not time: with a fade_range of 20, travelling 5 adds 0.25.
        // The sum may pass 1; apply_fade cuts it back, so the last step lands exactly on the end
        // value.
        fade.t += travelled / settings_.fade_range;
        apply_fade(fade);
        WorldUnit* unit = world_->live_unit(fade.unit);
        if (unit && fade.t < 1.0f) {
            ++i;
            continue;
        }
        if (unit && fade.unspawn_when_done)
            pool_unit(*unit);
        // The last entry fills the gap and i stays, so the moved entry gets its step in this same
        // pass. From here on the reference fade no longer names the finished entry.
        fades_[i] = fades_[fades_.size() - 1];
        fades_.resize(fades_.size() - 1);
    }
}

} // namespace korvalin

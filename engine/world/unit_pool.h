// UnitPool: the units of one scatter brush. It hands real units of its world to the brush's
// instances (slots), takes them back, and keeps the ones given back out of the world's lists for
// reuse instead of destroying them. Units appear and vanish by the brush's fade method: POP at
// once, SLIDE_Z along their own z axis, SCALE uniformly; a fade's progress is driven by the
// distance the observers travel (advance_fades), not by time. UnitPools is the source the World
// gives its scatter system, which makes one pool per brush.
//
// Ownership: the scatter system's, one per brush, made by its World's UnitPools; units are made,
// revived, taken out and destroyed only through that World. The pool owns the units it holds
// pooled (out of the world's lists); units in slots and fading units are in the world's lists and
// the world's too, so a unit destroyed by other code is skipped when the pool next looks at it.
// The World outlives its pools.
//
// Threads: main thread only.
//
// Failure: a full pool (pool_size units out, or 4,194,304 slots), a world that cannot spawn the
// brush's unit, or no memory for the slot gives no slot: the instance stays without a unit. A fade
// that finds no memory is not run (the unit shows at once, or is pooled at once).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "render_objects/scatter_units.h"

namespace korvalin {

class Unit;
class World;

struct PoolSlot {
    u8 in_use;
    u32 free_link;
    u32 unit; // UnitReference
};

struct UnitFade {
    u32 unit; // UnitReference
    u8 unspawn_when_done;
    u32 direction;   // fade_in or fade_out
    f32 t;           // progress, 0 to 1
    Matrix4x4 start; // rows: x, y and z axes, translation; no scale

    static constexpr u32 fade_in = 0;
    static constexpr u32 fade_out = 1;
};

class UnitPool final : public ScatterUnits {
public:
    // Preheats when pool_size is not -1 and preheat_pool is set.
    UnitPool(Allocator& allocator, World& world, const BrushSettings& settings);
    // Slots in use are released at once (their units pooled), units still fading out are
    // destroyed, pooled units freed.
    ~UnitPool() override;
    UnitPool(const UnitPool&) = delete;
    UnitPool& operator=(const UnitPool&) = delete;

    // The last pooled unit put back, else a new one. Unless immediate or POP, it starts a
    // fade-in at fade_from.
    u32 acquire(const Matrix4x4& pose, bool immediate) override;
    // Pooled at once with immediate or POP, else after a fade-out.
    void release(u32 slot, bool immediate) override;
    // Every fade moves on by travelled / fade_range; finished ones are dropped (fade-outs pool
    // their units).
    void advance_fades(f32 travelled) override;

    const BrushSettings& settings() const { return settings_; }
    u32 live_count() const { return live_count_; }
    // Slot records, used and free.
    u32 slot_count() const { return slots_.records.size(); }
    const PoolSlot& slot(u32 index) const { return slots_.records[index]; }
    u32 pooled_count() const { return pooled_.size(); }
    u32 fade_count() const { return fades_.size(); }
    const UnitFade& fade(u32 index) const { return fades_[index]; }

private:
    void preheat();
    // A new unit of the brush at pose, after its spawned event (which may have destroyed it);
    // null when the world made none or the event took it.
    Unit* spawn(const Matrix4x4& pose);
    // The unit of this world that reference names; null when it is gone.
    Unit* live_unit(u32 reference) const;
    void apply_fade(UnitFade& fade);
    // Takes a unit of the world's lists into the pool; one the pool has no room for is destroyed.
    void pool_unit(Unit& unit);

    World* world_;
    BrushSettings settings_;
    u32 live_count_ = 0;
    FreeListArray<PoolSlot> slots_;
    PodArray<UnitFade> fades_;
    PodArray<Unit*> pooled_;
};

// The source of one World's unit pools, which the World gives its scatter system.
class UnitPools final : public ScatterUnitSource {
public:
    explicit UnitPools(World& world) : world_(&world) {}

    ScatterUnits* make_units(Allocator& allocator, const BrushSettings& settings) override;

private:
    World* world_;
};

} // namespace korvalin

// ScatterUnits: the units of one scatter brush, as the scatter system asks for them. The system
// decides which instances are near an observer; the units themselves (spawning them, keeping the
// ones given back for reuse, fading them in and out) belong to the world above this library, which
// implements this interface and hands it out through a ScatterUnitSource.
//
// A slot is the index the units give an instance's unit under; it stays the instance's until
// release, and is then given out again. Slots lie below max_slots, so that the system can pack a
// brush's pool and a slot into one word.
//
// Ownership: the scatter system's, one per brush, made by its world's source from the allocator
// it passes and destroyed with delete_object on that allocator (through the virtual destructor),
// before the world goes. Acquiring and releasing may run a unit's spawned or despawn event, and so
// a script. Main thread only.
//
// Failure: acquire gives no_slot when it has no unit to give (a limit reached, a unit the world
// cannot make, no memory); the instance then stays without one. The other calls do not fail.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/memory/allocator.h"
#include "render_objects/scatter_system.h"

namespace korvalin {

class ScatterUnits {
public:
    static constexpr u32 no_slot = 0xFFFFFFFFu;
    static constexpr u32 max_slots = 1u << BrushSystem::slot_bits;

    // Units given out and not yet released go back at once, units still fading out and those
    // kept for reuse are destroyed.
    virtual ~ScatterUnits() = default;

    // A unit at pose (unit axes as rows, the position in row 3) for an instance; immediate: shown
    // whole at once, else faded in by the brush's method. Its slot, or no_slot.
    virtual u32 acquire(const Matrix4x4& pose, bool immediate) = 0;
    // The slot's unit goes back: at once with immediate, else faded out first. The slot is free
    // for acquire again either way.
    virtual void release(u32 slot, bool immediate) = 0;
    // Moves every fade on by the observers' summed travel since the last call.
    virtual void advance_fades(f32 travelled) = 0;
};

// What the world gives its scatter system to make each brush's units with. Installed by the
// world on its own system only, so that every brush's units are that world's.
class ScatterUnitSource {
public:
    // The units of a new brush of those settings, from allocator; null without memory. May spawn
    // units at once (a preheated pool), and so run their spawned events.
    virtual ScatterUnits* make_units(Allocator& allocator, const BrushSettings& settings) = 0;

protected:
    ~ScatterUnitSource() = default;
};

} // namespace korvalin

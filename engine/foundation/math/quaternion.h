// Quaternion: a rotation as four floats x, y, z, w (w the scalar part), shared by every
// subsystem.
//
// A plain value: copied freely, owned by whoever holds it, safe on any thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until the math helpers are built: the component layout only.
struct Quaternion {
    f32 x = 0, y = 0, z = 0, w = 1;
};

} // namespace korvalin

// Vector3: a point or direction of three floats, the plain value every subsystem passes.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct Vector3 {
    f32 x, y, z;
};

} // namespace korvalin

// Vector3: the three-component float vector shared by every subsystem and the script API.
//
// Plain data; any thread.
// Stands in until the math types are built: the layout only, no operations yet.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct Vector3 {
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 z = 0.0f;
};

} // namespace korvalin

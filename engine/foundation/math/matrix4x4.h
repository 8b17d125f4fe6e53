// Matrix4x4: sixteen floats in row-major order transforming row vectors; rows 0 to 2 are the
// scaled axes, row 3 the translation. Shared by every subsystem.
//
// A plain value: copied freely, owned by whoever holds it, safe on any thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until the math helpers are built: the component layout only.
struct Matrix4x4 {
    f32 v[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

} // namespace korvalin

// Vec4: four floats aligned as the vector field programs read their points and registers.
#pragma once

#include "foundation/types.h"

namespace korvalin::test {

struct alignas(16) Vec4 {
    f32 v[4];
};

} // namespace korvalin::test

// The sort key that the resource generator tests run their generators at: a layer's bits and
// nothing below them, so that the step bits a generator adds to its commands' keys show alone.
#pragma once

#include "foundation/types.h"

namespace korvalin::test {

inline constexpr u64 layer_key = u64(5) << 56;

} // namespace korvalin::test

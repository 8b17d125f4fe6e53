// The peers of the session tests: A, B, C, D and E are their ids, and a, b, c, d and e their
// places in a SessionRig made with the ids in that order. Constants only.
#pragma once

#include "foundation/types.h"
#include "network/peer_id.h"

namespace korvalin::test {

inline constexpr PeerId A = 0xA, B = 0xB, C = 0xC, D = 0xD, E = 0xE;
inline constexpr u32 a = 0, b = 1, c = 2, d = 3, e = 4;

} // namespace korvalin::test

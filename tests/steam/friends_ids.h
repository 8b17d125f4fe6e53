// Ids the Friends tests share: Cy, a hub user beside the fixture's two, and a lobby. Constants
// only.
#pragma once

#include "foundation/types.h"

namespace korvalin::test {

inline constexpr u64 clan_user = 0x0110000100000003;
inline constexpr u64 lobby_id = 0x0186000000000042;

} // namespace korvalin::test

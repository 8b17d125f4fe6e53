// The Steam ids of the users Ada, Bo and Cy that the hub tests add (in that order: ids 1, 2, 3 of
// one universe). Constants only.
#pragma once

#include <cstdint>

namespace korvalin::test {

inline constexpr uint64_t ada = 0x0110000100000001, bo = 0x0110000100000002,
                          cy = 0x0110000100000003;

} // namespace korvalin::test

// The loopback address 127.0.0.1, in the host byte order the transports take. A constant only.
#pragma once

#include "foundation/types.h"

namespace korvalin::test {

inline constexpr u32 loopback = 0x7F000001;

} // namespace korvalin::test

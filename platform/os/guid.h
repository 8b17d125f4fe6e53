// Stands in for CoCreateGuid: a version-4 (random) GUID, its random bits from the kernel's
// generator (getrandom), in the Win32 GUID layout.
//
// Callable from any thread. Fails only when the kernel gives no random bytes (a kernel without
// getrandom); the GUID is then all zero and the call returns false.
#pragma once

#include <cstdint>

namespace korvalin::os {

// In memory: data1 and the two 16-bit parts little-endian, then the eight bytes in order; the
// version is the high nibble of data3 and the variant the two high bits of data4[0].
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

bool create_guid(Guid& out);

} // namespace korvalin::os

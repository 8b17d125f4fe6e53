/*
 * Draws 16 random bytes and stamps the version and variant over them.
 */
#include "platform/os/guid.h"

#include "platform/os/random_bytes.h"

#include <cstring>

namespace korvalin::os {

bool create_guid(Guid& out) {
    std::memset(&out, 0, sizeof out);
    Guid drawn;
    if (!random_bytes(&drawn, sizeof drawn))
        return false;
    out = drawn;
    // For example, 0xABCD becomes 0x4BCD; below, 0xFF becomes 0xBF.
    out.data3 = uint16_t((out.data3 & 0x0FFF) | 0x4000);
    out.data4[0] = uint8_t((out.data4[0] & 0x3F) | 0x80);
    return true;
}

} // namespace korvalin::os

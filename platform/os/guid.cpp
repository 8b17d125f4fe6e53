#include "platform/os/guid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace korvalin::os {

bool create_guid(Guid& out) {
    std::memset(&out, 0, sizeof out);
    uint8_t bytes[sizeof out];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += size_t(got);
    }
    std::memcpy(&out, bytes, sizeof out);
    out.data3 = uint16_t((out.data3 & 0x0FFF) | 0x4000);
    out.data4[0] = uint8_t((out.data4[0] & 0x3F) | 0x80);
    return true;
}

} // namespace korvalin::os

/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "platform/os/random_bytes.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace korvalin::os {

bool random_bytes(void* bytes, size_t size) {
    auto* out = static_cast<uint8_t*>(bytes);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            // A signal arrived before any bytes were delivered; nothing is lost by asking again.
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += size_t(got);
    }
    return true;
}

} // namespace korvalin::os

// Values read from and written to byte addresses of any alignment (packed storage, wire buffers),
// in the machine's byte order.
//
// Pure functions over caller-owned memory; any thread. Nothing fails: the caller owns the bounds.
#pragma once

#include <cstring>

namespace korvalin {

template <class T> T load_unaligned(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T> void store_unaligned(void* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace korvalin

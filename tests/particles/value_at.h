// at: the value of type T at a byte offset of bytes a test took from the engine, which need not
// be aligned for T. Pure; safe on any thread.
#pragma once

#include "foundation/types.h"

#include <cstring>
#include <vector>

namespace korvalin::test {

template <class T> T at(const std::vector<u8>& bytes, u32 offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace korvalin::test

// address: a pointer as a number, for tests that check alignment and placement. Pure.
#pragma once

#include <cstdint>

namespace korvalin::test {

inline uintptr_t address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

} // namespace korvalin::test

// The 32-bit word at a byte offset of a writer's output, in the machine's byte order, for tests
// that read written blocks field by field. The offset must leave four bytes in the string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace korvalin::test {

inline uint32_t word(const std::string& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

} // namespace korvalin::test

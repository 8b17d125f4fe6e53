// Appending numbers to a byte string in a chosen byte order, as every compiled format is written.
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace korvalin::data_writer {

template <class T> void put(std::string& out, T value, ByteOrder order = ByteOrder::little) {
    for (uint32_t i = 0; i < sizeof(T); ++i) {
        uint32_t shift = order == ByteOrder::little ? i : uint32_t(sizeof(T)) - 1 - i;
        out.push_back(char(uint8_t(value >> (8 * shift))));
    }
}

inline uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline void put_f32(std::string& out, float value) {
    put(out, float_bits(value));
}

} // namespace korvalin::data_writer

// Appending numbers to a byte string in a chosen byte order, as every compiled format is written.
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace korvalin::data_writer {

inline uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Appends value's bytes; a float goes as the integer of its bits.
template <class T> void put(std::string& out, T value, ByteOrder order = ByteOrder::little) {
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4);
        put(out, float_bits(value), order);
    } else {
        for (uint32_t i = 0; i < sizeof(T); ++i) {
            uint32_t shift = order == ByteOrder::little ? i : uint32_t(sizeof(T)) - 1 - i;
            out.push_back(char(uint8_t(value >> (8 * shift))));
        }
    }
}

inline void put_f32(std::string& out, float value) {
    put(out, float_bits(value));
}

} // namespace korvalin::data_writer

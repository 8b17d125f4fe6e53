// Writing numbers in a chosen byte order, for the data writer's formats. Tool code; pure.
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace korvalin::data_writer {

// Appends value's bytes; a float goes as the integer of its bits.
template <class T> void put(std::string& out, T value, ByteOrder order = ByteOrder::little) {
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4);
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        put(out, bits, order);
    } else {
        for (uint32_t i = 0; i < sizeof(T); ++i) {
            uint32_t shift = order == ByteOrder::little ? i : uint32_t(sizeof(T)) - 1 - i;
            out.push_back(char(uint8_t(value >> (8 * shift))));
        }
    }
}

} // namespace korvalin::data_writer

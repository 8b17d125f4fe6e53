#include "foundation/math/half_float.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

u32 bits(f32 value) {
    return std::bit_cast<u32>(value);
}

TEST(HalfFloat, RoundsToNearestAwayFromZero) {
    struct Case {
        u32 input;
        u16 half;
    };
    const Case cases[] = {
        {bits(1.0f), 0x3C00},
        {bits(-2.0f), 0xC000},
        {bits(65504.0f), 0x7BFF},
        {bits(65520.0f), 0x7C00},               // rounds up past the largest half
        {bits(1.0f + 1.0f / 2048), 0x3C01},     // halfway between two halves: away from zero
        {bits(1.0f + 1.0f / 4096), 0x3C00},     // below halfway
        {bits(std::ldexp(1.0f, -24)), 0x0001},  // the smallest denormal
        {bits(std::ldexp(1.0f, -25)), 0x0001},  // half of it rounds up
        {bits(std::ldexp(-1.0f, -30)), 0x0000}, // too small: zero, the sign dropped
        {bits(std::ldexp(1.0f, -14)), 0x0400},  // the smallest normal
        {bits(INFINITY), 0x7C00},
        {0xFF800000u, 0xFC00}, // negative infinity
        {0x7F800001u, 0x7C01}, // a NaN whose top mantissa bits are 0
        {0x7FC00000u, 0x7E00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(float_to_half(c.input), c.half) << std::hex << c.input;
}

TEST(HalfFloat, TablePathAgreesWithFullConversion) {
    create_half_float_table();
    const u32 mantissas[] = {0,      1,        0x0FFF,   0x1000,   0x1FFF,  0x2000,
                             0x3000, 0x400000, 0x7FEFFF, 0x7FF000, 0x7FFFFF};
    for (u32 sign : {0u, 1u})
        for (u32 exponent = 102; exponent <= 143; ++exponent)
            for (u32 mantissa : mantissas) {
                u32 input = sign << 31 | exponent << 23 | mantissa;
                ASSERT_EQ(float_to_half_fast(input), float_to_half(input)) << std::hex << input;
            }
    destroy_half_float_table();
    EXPECT_EQ(float_to_half_fast(bits(1.5f)), 0x3E00); // without the table: full conversion
}

} // namespace
} // namespace korvalin

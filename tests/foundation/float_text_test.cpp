/*
 * Checks write_float_text against the "%.9g" form of printf, first on a table of fixed texts, then
 * on the floats around powers of ten.
 */
#include "foundation/text/float_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace korvalin {
namespace {

// The returned length bounds the string, so no terminator is needed in the buffer.
std::string text_of(f32 value) {
    char out[float_text_max];
    return std::string(out, write_float_text(value, out));
}

std::string printf_text(f32 value) {
    char out[64];
    std::snprintf(out, sizeof out, "%.9g", double(value));
    return out;
}

f32 from_bits(u32 bits) {
    f32 value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(FloatText, WritesWhatPrintfWrites) {
    struct Case {
        f32 value;
        const char* text;
    };
    // An exponent appears below 1e-4 and from 1e9 up: the float nearest 1e-4 lies just under it,
    // hence e-05, while 123456789 stays plain but rounds to a multiple of 8.
    const Case cases[] = {
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {-2.5f, "-2.5"},
        {0.1f, "0.100000001"},
        {123.45f, "123.449997"},
        {1e-4f, "9.99999975e-05"},
        {0.000123f, "0.000123000005"},
        {123456789.0f, "123456792"},
        {1e9f, "1e+09"},
        {3.4028235e38f, "3.40282347e+38"},
        {1.17549435e-38f, "1.17549435e-38"},
        {1.4e-45f, "1.40129846e-45"},
        {std::numeric_limits<f32>::infinity(), "inf"},
        {-std::numeric_limits<f32>::infinity(), "-inf"},
        {std::numeric_limits<f32>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(c.value), c.text) << printf_text(c.value);

    // Every power of ten and its neighbours, where the exponent and a carry of the rounding into
    // a tenth digit are decided. (The writers' tests compare random bit patterns.)
    for (int p = -44; p <= 38; ++p) {
        f32 power = f32(std::pow(10.0, p));
        u32 bits;
        std::memcpy(&bits, &power, sizeof bits);
        // Adjacent bit patterns of positive floats are adjacent values. At p = -44 the bits are 7,
        // so the walk covers 4 to 10 without wrapping below zero.
        for (u32 near = bits - 3; near != bits + 4; ++near)
            EXPECT_EQ(text_of(from_bits(near)), printf_text(from_bits(near))) << near;
    }
}

} // namespace
} // namespace korvalin

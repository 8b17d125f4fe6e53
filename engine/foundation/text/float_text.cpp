#include "foundation/text/float_text.h"

#include <charconv>
#include <cstring>

namespace korvalin {

namespace {

using u128 = unsigned __int128;

constexpr u32 digits = 9;
constexpr u32 above_nine_digits = 1000000000;

constexpr u64 power_of_ten_u64[] = {1,           10,           100,          1000,      10000,
                                    100000,      1000000,      10000000,     100000000, 1000000000,
                                    10000000000, 100000000000, 1000000000000};

u128 power_of_ten(u32 n) {
    u128 p = 1;
    for (u32 i = 0; i < n; ++i)
        p *= 10;
    return p;
}

// round(m * 2^e * 10^(8 - d)), ties to even, exactly. Values printed without an exponent take
// 64-bit integers only; the rest 128-bit ones, which the caller keeps from overflowing.
u64 scaled(u32 m, i32 e, i32 d) {
    i32 k = i32(digits - 1) - d;
    if (k >= 0 && k <= 12 && e < 0) {
        // m < 2^24 and 10^12 < 2^40: the product fits 64 bits.
        u64 n = m * power_of_ten_u64[k];
        u32 shift = u32(-e);
        u64 q = n >> shift, r = n & ((u64(1) << shift) - 1), half = u64(1) << (shift - 1);
        return q + (r > half || (r == half && (q & 1)));
    }
    u128 n = m;
    u128 divisor = 1;
    if (k >= 0)
        n *= power_of_ten(u32(k));
    else
        divisor = power_of_ten(u32(-k));
    if (e >= 0)
        n <<= e;
    else
        divisor <<= -e;
    u128 q = n / divisor, r = n % divisor;
    return u64(q + (2 * r > divisor || (2 * r == divisor && (q & 1))));
}

} // namespace

char* write_float_text(f32 value, char* out) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    u32 biased = (bits >> 23) & 0xff;
    u32 m = bits & 0x7fffff;
    // Zero, subnormals, infinities, NaNs and magnitudes below 2^-66 (whose scaling would not fit
    // 128 bits) take the library's path.
    if (biased < 60 || biased == 0xff)
        return std::to_chars(out, out + float_text_max, value, std::chars_format::general, 9).ptr;
    m |= 0x800000;
    i32 e = i32(biased) - 150;
    // 2^(e + 23) <= |value| < 2^(e + 24), and 646456993 / 2^31 is log10(2) close enough that this
    // is floor((e + 23) log10(2)) for every such e: the value's decimal exponent or one below. The
    // exponent printed is the first from there whose scaling stays within nine digits (rounding may
    // carry into a tenth).
    i32 d = i32((i64(e + 23) * 646456993) >> 31);
    u64 n = scaled(m, e, d);
    while (n >= above_nine_digits)
        n = scaled(m, e, ++d);
    if (bits >> 31)
        *out++ = '-';
    char text[digits];
    for (i32 i = digits - 1; i >= 0; --i, n /= 10)
        text[i] = char('0' + n % 10);
    u32 used = digits;
    while (used > 1 && text[used - 1] == '0')
        --used;
    if (d >= -4 && d < i32(digits)) {
        if (d < 0) {
            *out++ = '0';
            *out++ = '.';
            for (i32 i = -1; i > d; --i)
                *out++ = '0';
            std::memcpy(out, text, used);
            return out + used;
        }
        u32 whole = u32(d) + 1;
        std::memcpy(out, text, whole);
        out += whole;
        if (used > whole) {
            *out++ = '.';
            std::memcpy(out, text + whole, used - whole);
            out += used - whole;
        }
        return out;
    }
    *out++ = text[0];
    if (used > 1) {
        *out++ = '.';
        std::memcpy(out, text + 1, used - 1);
        out += used - 1;
    }
    *out++ = 'e';
    *out++ = d < 0 ? '-' : '+';
    u32 exponent = u32(d < 0 ? -d : d);
    if (exponent >= 10) {
        *out++ = char('0' + exponent / 10);
        exponent %= 10;
    } else {
        *out++ = '0';
    }
    *out++ = char('0' + exponent);
    return out;
}

} // namespace korvalin

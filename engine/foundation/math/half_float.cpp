/*
 * Converts f32 bits to half bits by rebiasing the exponent and rounding the mantissa to 10 bits.
 * The fast form looks up sign and exponent in a shared table; a zero entry, or no table, falls
 * back to the full conversion.
 */
#include "foundation/math/half_float.h"

#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin {

namespace {

u16* half_float_table = nullptr;

} // namespace

u16 float_to_half(u32 a) {
    u32 s = (a >> 16) & 0x8000;
    u32 e = (a >> 23) & 0xFF;
    u32 m = a & 0x7FFFFF;
    if (e <= 112) {
        if (e <= 101)
            return 0;
        // Below the normal half range the implicit 1 becomes explicit and is shifted into a
        // subnormal: 2^-24 has e = 103, so h is 0x2000 and the result 1.
        u32 h = (m | 0x800000) >> (113 - e);
        if (h & 0x1000)
            h += 0x2000;
        return u16((h >> 13) | s);
    }
    if (e == 255) {
        if (m == 0)
            return u16(s | 0x7C00);
        u32 payload = m >> 13;
        // A payload shifted down to 0 would read as infinity, so one bit is forced on.
        return u16(s | 0x7C00 | payload | (payload == 0 ? 1 : 0));
    }
    u32 exponent = e - 112;
    if (a & 0x1000) {
        m += 0x2000;
        if (m & 0x800000) {
            exponent = e - 111;
            m = 0;
        }
    }
    if (exponent > 30)
        return u16(s | 0x7C00);
    return u16((m >> 13) | (exponent << 10) | s);
}

u16 float_to_half_fast(u32 a) {
    u16 h = half_float_table ? half_float_table[a >> 23] : 0;
    if (h == 0)
        return float_to_half(a);
    // Adding lets a rounding carry run into the exponent: 0x3FFFFFFF gives 0x3C00 + 0x400 =
    // 0x4000, which is 2.
    return u16(h + (((a & 0x7FFFFF) + 0x1000) >> 13));
}

void create_half_float_table() {
    if (half_float_table)
        return;
    u16* table = static_cast<u16*>(static_allocator().allocate(512 * sizeof(u16), 4).pointer);
    if (!table)
        return;
    std::memset(table, 0, 512 * sizeof(u16));
    for (u32 e = 113; e <= 141; ++e) {
        table[e] = u16((e - 112) << 10);
        table[e | 0x100] = u16(0x8000 | ((e - 112) << 10));
    }
    half_float_table = table;
}

void destroy_half_float_table() {
    static_allocator().deallocate(half_float_table);
    half_float_table = nullptr;
}

} // namespace korvalin

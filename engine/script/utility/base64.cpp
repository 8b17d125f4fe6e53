/*
 * Converts bytes to padded base64 text and back, using caller-supplied buffers sized with the two
 * length functions. Both directions work on 24-bit groups, three bytes to four characters, and
 * treat the final group apart because it may be partial. No terminating NUL is written.
 */
#include "script/utility/base64.h"

namespace korvalin {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character; characters outside the alphabet, "=" among them, decode as 0.
struct SextetTable {
    u8 values[256] = {};
    // Built at compile time by inverting the alphabet.
    constexpr SextetTable() {
        for (u32 i = 0; i < 64; ++i)
            values[u8(alphabet[i])] = u8(i);
    }
};
constexpr SextetTable sextets;

u32 sextet(char c) {
    return sextets.values[u8(c)];
}

// Refuses empty text and text whose length is not a multiple of 4, so the readers of the last
// characters stay in bounds.
bool decodable(u32 n) {
    return n >= 4 && n % 4 == 0;
}

} // namespace

// For n = 4 this gives 8 characters, 2 of them padding.
u32 base64_encoded_length(u32 n, u32* padding) {
    if (padding)
        *padding = (3 - n % 3) % 3;
    return 4 * ((n + 2) / 3);
}

u32 base64_encode(const void* source, u32 n, char* destination) {
    const u8* bytes = static_cast<const u8*>(source);
    char* out = destination;
    u32 whole = n - n % 3;
    for (u32 i = 0; i < whole; i += 3, out += 4) {
        u32 group = u32(bytes[i]) << 16 | u32(bytes[i + 1]) << 8 | bytes[i + 2];
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[group >> 12 & 63];
        out[2] = alphabet[group >> 6 & 63];
        out[3] = alphabet[group & 63];
    }
    // One leftover byte 0x4D becomes "TQ==": two characters carry its bits, two are padding.
    if (u32 left = n - whole) {
        u32 group = u32(bytes[whole]) << 16 | (left > 1 ? u32(bytes[whole + 1]) << 8 : 0);
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[group >> 12 & 63];
        *out++ = left > 1 ? alphabet[group >> 6 & 63] : '=';
        *out++ = '=';
    }
    return u32(out - destination);
}

u32 base64_decoded_length(const char* text, u32 n) {
    if (!decodable(n))
        return 0;
    // For "TQ==" this is 3 - 1 - 1 = 1.
    return 3 * (n / 4) - (text[n - 1] == '=') - (text[n - 2] == '=');
}

u32 base64_decode(const char* source, u32 n, void* destination) {
    if (!decodable(n))
        return 0;
    u32 length = base64_decoded_length(source, n);
    u8* out = static_cast<u8*>(destination);
    // Every group but the last gives all three of its bytes.
    u32 last = n - 4;
    for (u32 i = 0; i < last; i += 4, out += 3) {
        u32 group = sextet(source[i]) << 18 | sextet(source[i + 1]) << 12 |
                    sextet(source[i + 2]) << 6 | sextet(source[i + 3]);
        out[0] = u8(group >> 16);
        out[1] = u8(group >> 8);
        out[2] = u8(group);
    }
    u32 group = sextet(source[last]) << 18 | sextet(source[last + 1]) << 12 |
                sextet(source[last + 2]) << 6 | sextet(source[last + 3]);
    u8 three[3] = {u8(group >> 16), u8(group >> 8), u8(group)};
    // Copies just the bytes the padding leaves, so nothing is written past the decoded length.
    for (u32 k = 0; k < length - 3 * (last / 4); ++k)
        out[k] = three[k];
    return length;
}

} // namespace korvalin

#include "script/utility/base64.h"

namespace korvalin {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

u32 sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return u32(c - 'A');
    if (c >= 'a' && c <= 'z')
        return u32(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return u32(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

bool decodable(u32 n) {
    return n >= 4 && n % 4 == 0;
}

} // namespace

u32 base64_encoded_length(u32 n, u32* padding) {
    if (padding)
        *padding = (3 - n % 3) % 3;
    return 4 * ((n + 2) / 3);
}

u32 base64_encode(const void* source, u32 n, char* destination) {
    const u8* bytes = static_cast<const u8*>(source);
    char* out = destination;
    for (u32 i = 0; i < n; i += 3) {
        u32 left = n - i;
        u32 group = u32(bytes[i]) << 16 | (left > 1 ? u32(bytes[i + 1]) << 8 : 0) |
                    (left > 2 ? bytes[i + 2] : 0);
        *out++ = alphabet[group >> 18 & 63];
        *out++ = alphabet[group >> 12 & 63];
        *out++ = left > 1 ? alphabet[group >> 6 & 63] : '=';
        *out++ = left > 2 ? alphabet[group & 63] : '=';
    }
    return u32(out - destination);
}

u32 base64_decoded_length(const char* text, u32 n) {
    if (!decodable(n))
        return 0;
    return 3 * (n / 4) - (text[n - 1] == '=') - (text[n - 2] == '=');
}

u32 base64_decode(const char* source, u32 n, void* destination) {
    if (!decodable(n))
        return 0;
    u32 length = base64_decoded_length(source, n);
    u8* out = static_cast<u8*>(destination);
    for (u32 i = 0, written = 0; i < n; i += 4) {
        u32 group = sextet(source[i]) << 18 | sextet(source[i + 1]) << 12 |
                    sextet(source[i + 2]) << 6 | sextet(source[i + 3]);
        u8 three[3] = {u8(group >> 16), u8(group >> 8), u8(group)};
        for (u32 k = 0; k < 3 && written < length; ++k)
            out[written++] = three[k];
    }
    return length;
}

} // namespace korvalin

/*
 * Computes MD5 digests over input that may arrive in pieces. The input is cut into 64-byte blocks,
 * each mixed into the four state words, and bytes short of a block wait in buffer_. The running
 * length_ both locates the next free byte there and supplies the final bit count. finish sends its
 * padding through the same update path, then writes the state out low byte first.
 */
#include "script/utility/md5.h"

#include <cstring>

namespace korvalin {

namespace {

// Per-round shifts and the sine-derived constants of the published algorithm.
constexpr u32 shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr u32 sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Needs n from 1 to 31, since a shift by 32 would be undefined; the shifts table stays within 4 to
// 23.
u32 rotate_left(u32 x, u32 n) {
    return x << n | x >> (32 - n);
}

u32 load_le(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

} // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::block(const u8* data) {
    u32 m[16];
    for (u32 i = 0; i < 16; ++i)
        m[i] = load_le(data + 4 * i);
    u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // One loop per round function, so no round branches on its index.
    auto step = [&](u32 f, u32 i, u32 g) {
        u32 rotated = rotate_left(a + f + sines[i] + m[g], shifts[i]);
        // c must take the old b before b changes.
        a = d, d = c, c = b, b = b + rotated;
    };
    for (u32 i = 0; i < 16; ++i)
        step((b & c) | (~b & d), i, i);
    // Later rounds visit the message words in another order: here i = 16 takes word 1 and i = 17
    // takes word 6.
    for (u32 i = 16; i < 32; ++i)
        step((d & b) | (~d & c), i, (5 * i + 1) & 15);
    for (u32 i = 32; i < 48; ++i)
        step(b ^ c ^ d, i, (3 * i + 5) & 15);
    for (u32 i = 48; i < 64; ++i)
        step(c ^ (b | ~d), i, (7 * i) & 15);
    state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
}

void Md5::update(const void* data, u64 size) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 held = u32(length_ & 63);
    length_ += size;
    // Tops up a partial block first: with 60 bytes held, a 10-byte input fills 4, runs the block
    // and leaves 6 for the buffer.
    if (held) {
        u64 take = size < 64 - held ? size : 64 - held;
        std::memcpy(buffer_ + held, bytes, take);
        bytes += take, size -= take, held += u32(take);
        if (held < 64)
            return;
        block(buffer_);
    }
    for (; size >= 64; bytes += 64, size -= 64)
        block(bytes);
    std::memcpy(buffer_, bytes, size);
}

void Md5::finish(u8 (&digest)[digest_size]) {
    // Taken before update, which adds the padding to length_.
    u64 bits = length_ * 8;
    u8 tail[72] = {0x80};
    u32 held = u32(length_ & 63);
    // Puts the 8 length bytes at the end of a block: 3 held gives pad 53 (3 + 53 + 8 = 64), 60
    // held gives 60 (128, two blocks). The longest tail, at 56 held, is 64 + 8 = 72 bytes.
    u32 pad = held < 56 ? 56 - held : 120 - held;
    for (u32 i = 0; i < 8; ++i)
        tail[pad + i] = u8(bits >> (8 * i));
    update(tail, pad + 8);
    for (u32 i = 0; i < 4; ++i)
        for (u32 k = 0; k < 4; ++k)
            digest[4 * i + k] = u8(state_[i] >> (8 * k));
}

void md5(const void* data, u64 size, u8 (&digest)[Md5::digest_size]) {
    Md5 context;
    context.update(data, size);
    context.finish(digest);
}

} // namespace korvalin

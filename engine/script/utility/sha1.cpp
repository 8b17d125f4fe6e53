/*
 * Computes SHA-1 digests over streamed input and builds HMAC-SHA1 on top of them. Sha1 mixes each
 * 64-byte block into five state words, keeps leftover bytes in buffer_ between updates, and runs
 * its padding through update as well. HmacSha1 primes an inner hash with the padded key in its
 * constructor; its finish then hashes the outer pad followed by the inner digest.
 */
#include "script/utility/sha1.h"

#include <cstring>

namespace korvalin {

namespace {

u32 rotate_left(u32 x, u32 n) {
    return x << n | x >> (32 - n);
}

u32 load_be(const u8* p) {
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
}

} // namespace

Sha1::Sha1() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::block(const u8* data) {
    u32 w[80];
    for (u32 i = 0; i < 16; ++i)
        w[i] = load_be(data + 4 * i);
    // Words are made in rising order because each depends on earlier ones: w[16] comes from w[13],
    // w[8], w[2] and w[0].
    for (u32 i = 16; i < 80; ++i)
        w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    // One loop per round function, so no round branches on its index.
    auto step = [&](u32 f, u32 k, u32 word) {
        u32 t = rotate_left(a, 5) + f + e + k + word;
        e = d, d = c, c = rotate_left(b, 30), b = a, a = t;
    };
    // Picks the bits of c where b is 1 and those of d where b is 0.
    for (u32 i = 0; i < 20; ++i)
        step(d ^ (b & (c ^ d)), 0x5a827999, w[i]);
    for (u32 i = 20; i < 40; ++i)
        step(b ^ c ^ d, 0x6ed9eba1, w[i]);
    for (u32 i = 40; i < 60; ++i)
        step((b & c) | (d & (b | c)), 0x8f1bbcdc, w[i]);
    for (u32 i = 60; i < 80; ++i)
        step(b ^ c ^ d, 0xca62c1d6, w[i]);
    state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d, state_[4] += e;
}

void Sha1::update(const void* data, u64 size) {
    const u8* bytes = static_cast<const u8*>(data);
    // The fill of buffer_ before this call, so it is read before length_ grows.
    u32 held = u32(length_ % block_size);
    length_ += size;
    if (held) {
        u64 take = size < block_size - held ? size : block_size - held;
        std::memcpy(buffer_ + held, bytes, take);
        bytes += take, size -= take, held += u32(take);
        if (held < block_size)
            return;
        block(buffer_);
    }
    for (; size >= block_size; bytes += block_size, size -= block_size)
        block(bytes);
    std::memcpy(buffer_, bytes, size);
}

void Sha1::finish(u8 (&digest)[digest_size]) {
    u64 bits = length_ * 8;
    u8 tail[72] = {0x80};
    u32 held = u32(length_ % block_size);
    // At 55 held bytes the pad is 1 and one block is enough; at 56 it is 64, which runs into a
    // second block.
    u32 pad = held < 56 ? 56 - held : 120 - held;
    // The bit count goes out high byte first, as do the state words below.
    for (u32 i = 0; i < 8; ++i)
        tail[pad + i] = u8(bits >> (56 - 8 * i));
    update(tail, pad + 8);
    for (u32 i = 0; i < 5; ++i)
        for (u32 k = 0; k < 4; ++k)
            digest[4 * i + k] = u8(state_[i] >> (24 - 8 * k));
}

void sha1(const void* data, u64 size, u8 (&digest)[Sha1::digest_size]) {
    Sha1 context;
    context.update(data, size);
    context.finish(digest);
}

HmacSha1::HmacSha1(const void* key, u64 key_size) {
    u8 block[Sha1::block_size] = {};
    // A key over 64 bytes is replaced by its 20-byte digest, and what remains of the block stays
    // zero; a key of exactly 64 bytes is used as it is.
    if (key_size > Sha1::block_size) {
        u8 digest[Sha1::digest_size];
        sha1(key, key_size, digest);
        std::memcpy(block, digest, sizeof digest);
    } else {
        std::memcpy(block, key, key_size);
    }
    u8 inner_pad[Sha1::block_size];
    for (u32 i = 0; i < Sha1::block_size; ++i) {
        inner_pad[i] = block[i] ^ 0x36;
        outer_pad_[i] = block[i] ^ 0x5c;
    }
    inner_.update(inner_pad, sizeof inner_pad);
}

// Finishes inner_ as well, so one object yields one digest.
void HmacSha1::finish(u8 (&digest)[Sha1::digest_size]) {
    u8 inner_digest[Sha1::digest_size];
    inner_.finish(inner_digest);
    Sha1 outer;
    outer.update(outer_pad_, sizeof outer_pad_);
    outer.update(inner_digest, sizeof inner_digest);
    outer.finish(digest);
}

} // namespace korvalin

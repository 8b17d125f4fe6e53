/*
 * Builds and parses the join packets in caller-owned buffers, and computes the password proof with
 * OpenSSL. Writers start with write_header, then place their fields at fixed offsets and return
 * the packet size. Readers check the size before touching a field but not the prefix or kind, so
 * packet_kind has to sort a packet first. For a password, the nonce and salt from read_challenge
 * feed derive_key and compute_proof on the client; the server computes the same proof and compares
 * it through proofs_equal.
 */
#include "steam/steam_join_protocol.h"

#include "network/lan/lan_wire.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace korvalin::join_protocol {

namespace {

constexpr u8 prefix[4] = {0x7F, 0xFF, 0xFF, 0xFF};

// scrypt's cost: 2^14 rounds of 1 KB blocks, 16 MB of memory per derivation.
constexpr u64 scrypt_n = 1u << 14;
// The scrypt parameters shape the derived key and are not part of the challenge, so both ends need
// the same values or their proofs differ.
constexpr u64 scrypt_r = 8;
constexpr u64 scrypt_p = 1;
// OpenSSL refuses a derivation above this ceiling. 128 * r * n = 128 * 8 * 16384 is 16 MB, which
// fits; n = 2^16 would need slightly over 64 MB and make derive_key fail.
constexpr u64 scrypt_max_memory = 64ull << 20;

// Copies the text, cut to size - 1 and NUL-padded to size.
void write_block(u8* out, const char* text, u32 size) {
    std::memset(out, 0, size);
    // Null text becomes an empty block. With size 32, a 40-character text keeps 31 characters and
    // the last byte stays NUL.
    size_t length = text ? strnlen(text, size - 1) : 0;
    std::memcpy(out, text, length);
}

void read_block(const u8* in, char* out, u32 size) {
    // A block that arrives without a NUL is cut to size - 1, leaving room for the terminator.
    size_t length = strnlen(reinterpret_cast<const char*>(in), size - 1);
    std::memcpy(out, in, length);
    out[length] = '\0';
}

} // namespace

const char* kind_name(u32 kind) {
    static const char* const names[] = {
        "REQUEST_JOIN_SERVER", "REQUEST_JOIN_ACCEPTED", "REQUEST_SERVER_FULL", "SERVER_LIST",
        "LEAVE_SERVER",        "JOIN_CHALLENGE",        "JOIN_PROOF"};
    // The table follows the order of Kind. The -1 of packet_kind, converted to u32, lies far past
    // its end and also gives "unknown".
    return kind < std::size(names) ? names[kind] : "unknown";
}

bool is_join_packet(const u8* bytes, u32 size) {
    return size >= sizeof prefix && std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

i32 packet_kind(const u8* bytes, u32 size) {
    // -1 cannot clash with a kind byte, which is 0 to 255. Bytes above 6 are returned as they are.
    return is_join_packet(bytes, size) && size >= header_size ? bytes[4] : -1;
}

u32 write_header(u8* out, Kind kind) {
    std::memcpy(out, prefix, sizeof prefix);
    out[4] = kind;
    return header_size;
}

u32 write_join_request(u8* out, const char* name) {
    write_header(out, request_join_server);
    u32 length = u32(strnlen(name, name_size - 1));
    // The length byte counts the NUL: "Ana" stores 4 and makes a packet of 5 + 1 + 3 + 1 = 10
    // bytes.
    out[header_size] = u8(length + 1);
    std::memcpy(out + header_size + 1, name, length);
    out[header_size + 1 + length] = 0;
    return header_size + 1 + length + 1;
}

u32 write_accepted(u8* out, const char* description, const char* server_name, const char* version) {
    u8* at = out + write_header(out, request_join_accepted);
    write_block(at, description, description_size);
    write_block(at + description_size, server_name, server_name_size);
    write_block(at + description_size + server_name_size, version, version_size);
    return accepted_size;
}

u32 write_server_list(u8* out, const PeerId* ids, u32 count) {
    write_header(out, server_list);
    // out must hold list_size(count) bytes, and the count field has 16 bits. With 149 ids the
    // packet takes 5 + 2 + 1192 = 1199 bytes.
    out[header_size] = u8(count >> 8);
    out[header_size + 1] = u8(count);
    for (u32 i = 0; i < count; ++i)
        write_u64_be(out + header_size + 2 + 8 * i, ids[i]);
    return list_size(count);
}

u32 write_challenge(u8* out, const u8* nonce, const u8* salt) {
    write_header(out, join_challenge);
    std::memcpy(out + header_size, nonce, nonce_size);
    std::memcpy(out + header_size + nonce_size, salt, salt_size);
    return challenge_size;
}

u32 write_proof(u8* out, const u8* proof) {
    write_header(out, join_proof);
    std::memcpy(out + header_size, proof, proof_size);
    return proof_packet_size;
}

bool read_join_request(const u8* bytes, u32 size, char (&name)[name_size]) {
    if (size < header_size + 1)
        return false;
    u32 field = bytes[header_size];
    // The first check guarantees six bytes, so this subtraction cannot wrap. A 10-byte packet has
    // room for a field of 4; a field of 5 is rejected.
    if (field > max_name_field || size - header_size - 1 < field)
        return false;
    const u8* text = bytes + header_size + 1;
    // The search stays inside the field even without a NUL, and a full 32-byte field is cut to 31
    // characters. An empty field gives an empty name.
    size_t length =
        std::min<size_t>(strnlen(reinterpret_cast<const char*>(text), field), name_size - 1);
    std::memcpy(name, text, length);
    name[length] = '\0';
    return true;
}

void read_accepted(const u8* bytes, u32 size, AcceptedTexts& texts) {
    texts.description[0] = texts.server_name[0] = texts.version[0] = '\0';
    struct Block {
        char* out;
        u32 size;
    } const blocks[] = {{texts.description, description_size},
                        {texts.server_name, server_name_size},
                        {texts.version, version_size}};
    u32 at = header_size;
    for (const Block& block : blocks) {
        // Testing size < at first keeps the subtraction from wrapping. A 300-byte packet yields
        // the description (5 to 260), then stops, since the 39 bytes left are fewer than 64.
        if (size < at || size - at < block.size)
            return;
        read_block(bytes + at, block.out, block.size);
        at += block.size;
    }
}

bool read_challenge(const u8* bytes, u32 size, u8 (&nonce)[nonce_size], u8 (&salt)[salt_size]) {
    // Extra bytes after the salt are ignored.
    if (size < challenge_size)
        return false;
    std::memcpy(nonce, bytes + header_size, nonce_size);
    std::memcpy(salt, bytes + header_size + nonce_size, salt_size);
    return true;
}

bool read_proof(const u8* bytes, u32 size, u8 (&proof)[proof_size]) {
    if (size < proof_packet_size)
        return false;
    std::memcpy(proof, bytes + header_size, proof_size);
    return true;
}

bool derive_key(const char* password, const u8* salt, u8 (&key)[key_size]) {
    return EVP_PBE_scrypt(password, std::strlen(password), salt, salt_size, scrypt_n, scrypt_r,
                          scrypt_p, scrypt_max_memory, key, key_size) == 1;
}

bool compute_proof(const u8* key, const u8* nonce, PeerId client, PeerId server,
                   u8 (&proof)[proof_size]) {
    // Both sides must lay out these 32 bytes identically. Including both ids ties the proof to one
    // client and one server, so it does not verify for another pair.
    u8 message[nonce_size + 16];
    std::memcpy(message, nonce, nonce_size);
    write_u64_be(message + nonce_size, client);
    write_u64_be(message + nonce_size + 8, server);
    unsigned length = proof_size;
    return HMAC(EVP_sha256(), key, key_size, message, sizeof message, proof, &length) &&
           length == proof_size;
}

bool proofs_equal(const u8* a, const u8* b) {
    // An ordinary memcmp may stop at the first difference, and its timing would then show how much
    // of a guess matched.
    return CRYPTO_memcmp(a, b, proof_size) == 0;
}

} // namespace korvalin::join_protocol

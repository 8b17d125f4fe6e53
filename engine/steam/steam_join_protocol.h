// The game-server join protocol: small request/answer packets on peer-to-peer channel 0, beside the
// connection's datagrams. Every packet starts with 7F FF FF FF and a kind byte; integers are
// big-endian.
//
//   kind 0 REQUEST_JOIN_SERVER   client to server  {n <= 32, name field: the name and its NUL}
//   kind 1 REQUEST_JOIN_ACCEPTED server to client  {description 256, server name 64, version 32}
//   kind 2 REQUEST_SERVER_FULL   server to client  nothing more
//   kind 3 SERVER_LIST           server to client  {u16 count, count u64 ids}
//   kind 4 LEAVE_SERVER          client to server  nothing more
//   kind 5 JOIN_CHALLENGE        server to client  {nonce 16, salt 16}
//   kind 6 JOIN_PROOF            client to server  {proof 32}
//
// A password-protected server answers a join request with a challenge: a fresh random nonce and
// the server's salt. The client proves it knows the password with HMAC-SHA-256 over (nonce, client
// id, server id), keyed by the scrypt hash of the password with that salt; the server compares in
// constant time and takes each nonce once, so a captured proof neither replays nor reveals the
// password to anything cheaper than scrypt per guess. No password crosses the wire.
//
// Plain functions over caller-owned bytes; any thread. Readers never read past the size they are
// given and report a packet that is too short as false.
#pragma once

#include "network/peer_id.h"

namespace korvalin::join_protocol {

enum Kind : u8 {
    request_join_server = 0,
    request_join_accepted = 1,
    request_server_full = 2,
    server_list = 3,
    leave_server = 4,
    join_challenge = 5,
    join_proof = 6,
};

inline constexpr u32 header_size = 5;
// The longest name field a request may carry, its NUL included.
inline constexpr u32 max_name_field = 32;
inline constexpr u32 name_size = 32;
inline constexpr u32 description_size = 256;
inline constexpr u32 server_name_size = 64;
inline constexpr u32 version_size = 32;
inline constexpr u32 accepted_size =
    header_size + description_size + server_name_size + version_size;
inline constexpr u32 nonce_size = 16;
inline constexpr u32 salt_size = 16;
inline constexpr u32 key_size = 32;
inline constexpr u32 proof_size = 32;
inline constexpr u32 challenge_size = header_size + nonce_size + salt_size;
inline constexpr u32 proof_packet_size = header_size + proof_size;
inline constexpr u32 request_size_max = header_size + 1 + max_name_field;
// The most members whose list still fits one 1200-byte datagram.
inline constexpr u32 max_list_members = 149;
inline constexpr u32 list_size(u32 count) {
    return header_size + 2 + 8 * count;
}

// The kind's name as logs show it; "unknown" for any other value.
const char* kind_name(u32 kind);
// At least the four prefix bytes.
bool is_join_packet(const u8* bytes, u32 size);
// The kind byte of a join packet; -1 for a bare prefix or a packet that is not one.
i32 packet_kind(const u8* bytes, u32 size);

// Writers fill out (which holds at least the packet's size) and return the size.
u32 write_header(u8* out, Kind kind);
// The name is cut to 31 characters.
u32 write_join_request(u8* out, const char* name);
// Each text is cut to its block and NUL-padded.
u32 write_accepted(u8* out, const char* description, const char* server_name, const char* version);
u32 write_server_list(u8* out, const PeerId* ids, u32 count);
u32 write_challenge(u8* out, const u8* nonce, const u8* salt);
u32 write_proof(u8* out, const u8* proof);

// A join request's name: false for a request cut short or with a name field over 32 bytes. The
// name is the field's text up to its first NUL, at most 31 characters.
bool read_join_request(const u8* bytes, u32 size, char (&name)[name_size]);

// The accept answer's texts, each taken only when the packet still holds its whole block, and none
// after the first missing one; the others are left empty. Always NUL-terminated.
struct AcceptedTexts {
    char description[description_size];
    char server_name[server_name_size];
    char version[version_size];
};
void read_accepted(const u8* bytes, u32 size, AcceptedTexts& texts);

// The ids a SERVER_LIST holds: calls add for each whole id, in order, up to its count; nothing for
// a packet too short for its count field.
template <class Add> void read_server_list(const u8* bytes, u32 size, Add add);

bool read_challenge(const u8* bytes, u32 size, u8 (&nonce)[nonce_size], u8 (&salt)[salt_size]);
bool read_proof(const u8* bytes, u32 size, u8 (&proof)[proof_size]);

// scrypt of the password with the salt (about 16 MB and tens of milliseconds: it is what makes
// guessing expensive). False when the library refuses.
bool derive_key(const char* password, const u8* salt, u8 (&key)[key_size]);
// HMAC-SHA-256 over nonce, client id and server id (big-endian), keyed by the derived key. False
// when the library refuses.
bool compute_proof(const u8* key, const u8* nonce, PeerId client, PeerId server,
                   u8 (&proof)[proof_size]);
// Constant-time comparison.
bool proofs_equal(const u8* a, const u8* b);

inline u64 read_u64_be(const u8* at) {
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i)
        value = value << 8 | at[i];
    return value;
}

template <class Add> void read_server_list(const u8* bytes, u32 size, Add add) {
    if (size < header_size + 2)
        return;
    u32 count = u32(bytes[header_size]) << 8 | bytes[header_size + 1];
    const u8* at = bytes + header_size + 2;
    u32 whole = (size - header_size - 2) / 8;
    for (u32 i = 0; i < count && i < whole; ++i)
        add(PeerId(read_u64_be(at + 8 * i)));
}

} // namespace korvalin::join_protocol

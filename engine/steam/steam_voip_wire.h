// The voice packets of peer-to-peer channel 2, as the voice chat's room, client and peer code
// write and read them. Byte 0: bit 0 the direction (1 towards a client or peer, 0 towards a
// room's host), bits 1 to 3 the kind; then the kind's fields, multi-byte values big-endian:
//   member list  (0, to a member):  u64 room, a byte whose bits 0 to 4 count the ids, u64 ids
//   host alive   (1, to a member):  u64 room
//   member alive (2, to the host):  u64 room, u64 hash of the member's list
//   voice ack    (3, to a peer):    u32 highest sequence of the peer's voice held decoded
//   voice data   (4, to a peer):    u32 the same acknowledgement (0xFFFFFFFF: none), u32 sequence,
//                                   compressed voice
// A packet is at most 1200 bytes.
//
// Plain functions over the caller's buffers; any thread. Readers check sizes before they read.
#pragma once

#include "foundation/text/murmur_hash.h"
#include "network/bit_stream.h"
#include "network/peer_id.h"

namespace korvalin {

enum class VoicePacketKind : u32 {
    member_list = 0,
    host_alive = 1,
    member_alive = 2,
    voice_ack = 3,
    voice_data = 4
};

constexpr u32 voice_to_member = 1;
constexpr u32 voice_to_host = 0;
constexpr u32 voice_packet_size = 1200;
constexpr u32 voice_payload_size = 1150;
constexpr u32 voice_data_header = 9;
constexpr u32 voice_no_acknowledgement = 0xFFFFFFFFu;
// The member count of a list has 5 bits.
constexpr u32 voice_max_members = 31;

inline u8 voice_packet_byte(u32 direction, VoicePacketKind kind) {
    u8 byte = 0;
    BitStream out;
    out.init(&byte, 1);
    out.write_bits(direction, 1);
    out.write_bits(u32(kind), 3);
    out.flush();
    return byte;
}

inline void store_voice_u32(u8* at, u32 value) {
    for (int i = 3; i >= 0; --i, value >>= 8)
        at[i] = u8(value);
}

inline void store_voice_u64(u8* at, u64 value) {
    for (int i = 7; i >= 0; --i, value >>= 8)
        at[i] = u8(value);
}

inline u32 load_voice_u32(const u8* at) {
    return u32(at[0]) << 24 | u32(at[1]) << 16 | u32(at[2]) << 8 | u32(at[3]);
}

inline u64 load_voice_u64(const u8* at) {
    return u64(load_voice_u32(at)) << 32 | load_voice_u32(at + 4);
}

// The hash host and members compare to tell whether a member's list is current: each id in
// ascending order, as 8 bytes least significant first, hashed with the previous value as seed;
// 0 for an empty list. Member is any record whose id field is the PeerId.
template <class Member> u64 voice_member_list_hash(const Member* members, u32 count) {
    u64 hash = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 bytes[8];
        u64 id = members[i].id;
        for (u8& byte : bytes) {
            byte = u8(id);
            id >>= 8;
        }
        hash = murmur_hash_64(bytes, 8, hash);
    }
    return hash;
}

} // namespace korvalin

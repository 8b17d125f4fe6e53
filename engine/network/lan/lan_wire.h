// The LAN lobby protocol's message types and the helpers both the lobbies and the browser use.
// One datagram per message, a type byte first, integers big-endian.
//
// Plain values and pure functions: any thread; nothing fails.
#pragma once

#include "network/peer_id.h"

namespace korvalin {

enum LanLobbyMessage : u8 {
    lan_join_request = 0,
    lan_join_answer = 1,
    lan_leaving = 2,
    lan_become_host = 3,
    lan_removed = 4,
    lan_lobby_query = 5,
    lan_lobby_answer = 6,
    lan_member_list = 7,
    lan_member_list_hash = 8,
    lan_lobby_data_chunk = 9,
    lan_lobby_data_hash = 10,
    lan_member_data_chunk = 11,
    lan_member_data_hash = 12,
};

// {type, u64 peer, u64 hash}: the acknowledgements 8, 10 and 12.
inline constexpr u32 lan_hash_answer_size = 17;

inline void write_u64_be(u8* out, u64 value) {
    for (u32 i = 0; i < 8; ++i)
        out[i] = u8(value >> (56 - 8 * i));
}

inline void write_hash_answer(u8* out, u8 type, PeerId peer, u64 hash) {
    out[0] = type;
    write_u64_be(out + 1, peer);
    write_u64_be(out + 9, hash);
}

} // namespace korvalin

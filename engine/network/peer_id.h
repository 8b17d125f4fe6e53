// PeerId: the identity of a peer in every network backend (a LAN client's chosen or random value,
// a Steam id), and the set of peers a frame still talks to.
//
// Plain values; any thread. Nothing fails.
#pragma once

#include "foundation/containers/hash_set.h"

namespace korvalin {

using PeerId = u64;
// The invalid id of every backend.
constexpr PeerId invalid_peer = 0xFFFFFFFFFFFFFFFFull;

// Peer ids are hashed whole: Steam ids differ in their high half.
struct PeerIdHash {
    static u32 hash(PeerId peer) { return key_bytes_hash(peer); }
};
using PeerIdSet = HashSet<PeerId, PeerIdHash>;

} // namespace korvalin

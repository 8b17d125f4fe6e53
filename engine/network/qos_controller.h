// Rate control of a connection: the token buckets that hold an endpoint to its rate, and the
// QosController that shares a total bandwidth among the peers and moves each peer's rate by the
// loss it reports.
//
// A peer's rate grows by 5 % every ten seconds while its loss is at most 0.1 and shrinks by the
// same factor otherwise, never above the total shared by the peers nor below the minimum; while
// a peer has no loss figure (five pings without a usable pong) its rate stays.
//
// Ownership: the connection owns the controller and each endpoint its buckets; the controller
// owns its map, through the allocator it is given. Threads: the controller runs on the main
// thread only; an endpoint's buckets are used by the main thread and by the one transmit task of
// that endpoint, never both at once (the main thread waits for the transmit job), so neither
// takes a lock.
// Failure: a peer the map has no memory for is not registered and gets the initial rate.
#pragma once

#include "foundation/containers/hash_map.h"
#include "network/peer_id.h"

namespace korvalin {

struct TokenBucket {
    f32 tokens = 0;
    f32 capacity = 0;
    f32 rate = 0; // bytes per second
};

// Whole bytes a send may spend with primary first: the primary's tokens and what the secondary
// holds above one datagram. Without buckets (null) a datagram's worth.
u32 bucket_allowance(const TokenBucket* primary, const TokenBucket* secondary);
// Takes n bytes from the primary's whole tokens, the rest from the secondary.
void bucket_charge(TokenBucket* primary, TokenBucket* secondary, u32 n);
// Gives n bytes back to one bucket.
void bucket_refund(TokenBucket* bucket, u32 n);
void bucket_refill(TokenBucket& bucket, f32 dt);

struct QosPeer {
    f32 timer = 0;   // seconds to the next adjustment
    f32 rate = 0;    // kbit/s
    bool loss_valid = false;
    f32 loss = 0;
};

class QosController {
public:
    static constexpr f32 adjust_seconds = 10;

    // Rates in kbit/s.
    QosController(Allocator& allocator, f32 min_rate, f32 initial_rate, f32 total_rate);

    void add_peer(PeerId peer);
    void remove_peer(PeerId peer);
    void report_loss(PeerId peer, bool valid, f32 loss);
    // The peer's rate in kbit/s; the initial rate for a peer not registered.
    f32 rate(PeerId peer) const;
    void update(f32 dt);

    u32 peer_count() const { return peers_.size(); }

private:
    void clamp_rates();

    HashMap<PeerId, QosPeer, PeerIdHash> peers_;
    f32 min_rate_;
    f32 initial_rate_;
    f32 total_rate_;
};

} // namespace korvalin

// LanJoinQueue: the joins under way at a LAN lobby host, from a joiner's first request until its
// transport answers the Connection's handshake and the lobby lists it as a member.
//
// A join asks (the lobby answers with its member list), acknowledges that list by its hash from
// the address it asked from, which shows that it receives there, and waits for a handshake place.
// Holding one, its transport address is recorded and the Connection shakes hands with it; once its
// transport answers, the lobby takes it from the queue and lists it. A request or an
// acknowledgement alone, which any process that can receive may send under any id, gets a join no
// further than a handshake place: nobody here is counted.
//
// Bounds: a source address holds one join, so that a socket spraying made-up ids holds one place
// (a new id from it takes the old one's place, keeping the places the address had). At most
// max_joins wait; when full, a new request pushes out the oldest join that asked only once, else
// the oldest that does not hold a place, so that a joiner that keeps asking keeps its place. At
// most max_handshakes hold a place at once, each for handshake_timeout at most. While a join waits
// and the places are full, a place whose transport has not answered for handshake_patience goes
// to the waiting join that has had the fewest places, the one that waited longest first: listeners
// that acknowledge but never shake hands take turns behind a joiner that has not had a place yet,
// and one whose transport answers gets in however many such listeners ask, each socket of them
// delaying it by a share of a second. A join that loses its place goes back to asking.
//
// Ownership: the queue owns its table, from the allocator given (which must outlive it); the
// Connection and the transport are the lobby's. Threads: the main thread. Failure: refusals are
// results; a table that cannot grow refuses the request.
#pragma once

#include "foundation/containers/array.h"
#include "network/lan/socket_address.h"
#include "network/peer_id.h"

namespace korvalin {

class Connection;
class LanTransport;

enum LanJoinStage : u8 {
    lan_join_asked,
    // It acknowledged the list it was sent, and waits for a handshake place.
    lan_join_waiting,
    // Its transport is recorded and the handshake under way.
    lan_join_handshaking,
};

struct LanJoin {
    PeerId peer;
    SocketAddress lobby_address;
    u16 transport_port;
    LanJoinStage stage;
    // Until it is forgotten (asking, waiting) or loses its place (handshaking).
    f32 time_left;
    // Seconds its place has been held.
    f32 held;
    u64 list_hash; // of the list last sent with an answer
    u32 requests;
    u32 places; // handshake places this source address has had
    u32 ticket; // the order of acknowledgement, while waiting
};

class LanJoinQueue {
public:
    static constexpr u32 max_handshakes = 16;
    static constexpr f32 handshake_timeout = 5.0f;
    static constexpr f32 handshake_patience = 1.0f;
    // A join that asked is forgotten when it has not asked again for this long.
    static constexpr f32 join_lifetime = 5.0f;
    static constexpr u32 max_joins = 128;

    struct Request {
        bool accepted;
        // A peer whose handshake place ended with the join it replaced (0: none): its transport
        // address is the lobby's to forget.
        PeerId released;
    };

    LanJoinQueue(Allocator& allocator, Connection& connection, LanTransport& transport);

    // A request from the address; admissible is the lobby's verdict on the peer and the address
    // (room left, an id and an address no member holds). list_hash is that of the list the
    // lobby answers it with.
    Request request(PeerId peer, SocketAddress from, u16 transport_port, bool admissible,
                    u64 list_hash);
    // An acknowledgement of a list: true when it is the join's at that address (it may then hold
    // a place at once); false when no join of that peer waits there, or, before it waits, the hash
    // is not that of the list it was sent.
    bool acknowledge(PeerId peer, SocketAddress from, u64 hash);
    // Ages the joins and gives places. Joins whose transport answered leave the queue into
    // answered; the peers whose place ended go into released.
    void advance(f32 dt, PodArray<LanJoin>& answered, PodArray<PeerId>& released);

    // A join holding a place for the peer: its transport address is recorded.
    bool holds_place(PeerId peer) const;
    // A join of that peer, or from that address.
    bool has(PeerId peer, SocketAddress from) const;
    void add_peers_in_use(PeerIdSet& peers) const;

private:
    i32 find(SocketAddress from) const;
    // Makes room for one more join, when the table is full.
    void make_room();
    u32 handshakes() const;
    // Gives the places that are free, or held past handshake_patience, to the waiting joins.
    void give_places(PodArray<PeerId>& released);
    void take_place(LanJoin& join);
    // Back to asking; its peer goes into released.
    void release(LanJoin& join, PodArray<PeerId>& released);

    Connection& connection_;
    LanTransport& transport_;
    PodArray<LanJoin> joins_;
    u32 next_ticket_ = 0;
};

} // namespace korvalin

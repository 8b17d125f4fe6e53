#include "network/lan/lan_join_queue.h"

#include "network/connection.h"
#include "network/lan/lan_transport.h"

namespace korvalin {

// A full table always holds a join without a place, to make room with.
static_assert(LanJoinQueue::max_handshakes < LanJoinQueue::max_joins);

LanJoinQueue::LanJoinQueue(Allocator& allocator, Connection& connection, LanTransport& transport)
    : connection_(connection), transport_(transport), joins_(allocator) {}

i32 LanJoinQueue::find(SocketAddress from) const {
    for (u32 i = 0; i < joins_.size(); ++i) {
        if (joins_[i].lobby_address == from)
            return i32(i);
    }
    return -1;
}

bool LanJoinQueue::holds_place(PeerId peer) const {
    for (const LanJoin& join : joins_) {
        if (join.stage == lan_join_handshaking && join.peer == peer)
            return true;
    }
    return false;
}

bool LanJoinQueue::has(PeerId peer, SocketAddress from) const {
    for (const LanJoin& join : joins_) {
        if (join.peer == peer || join.lobby_address == from)
            return true;
    }
    return false;
}

void LanJoinQueue::add_peers_in_use(PeerIdSet& peers) const {
    for (const LanJoin& join : joins_) {
        if (join.stage == lan_join_handshaking)
            peers.get_or_insert(join.peer);
    }
}

u32 LanJoinQueue::handshakes() const {
    u32 count = 0;
    for (const LanJoin& join : joins_)
        count += join.stage == lan_join_handshaking ? 1 : 0;
    return count;
}

LanJoinQueue::Request LanJoinQueue::request(PeerId peer, SocketAddress from, u16 transport_port,
                                            bool admissible, u64 list_hash) {
    Request result{false, 0};
    u32 places = 0;
    i32 at = find(from);
    // A new id from an address takes the old one's place; a lobby that filled up refuses the
    // waiting join's next request as well.
    if (at >= 0 && (joins_[u32(at)].peer != peer || !admissible)) {
        const LanJoin& old = joins_[u32(at)];
        if (old.stage == lan_join_handshaking)
            result.released = old.peer;
        places = old.places;
        joins_.erase(joins_.begin() + at);
        at = -1;
    }
    LanJoin join;
    if (at >= 0) {
        // A joiner asks until it is listed: each request makes it the newest join.
        join = joins_[u32(at)];
        joins_.erase(joins_.begin() + at);
    } else {
        bool taken = !admissible;
        for (const LanJoin& other : joins_)
            taken = taken || other.peer == peer;
        if (taken)
            return result;
        make_room();
        join = {peer, from, transport_port, lan_join_asked, 0, 0, 0, 0, places, 0};
    }
    if (join.stage != lan_join_handshaking) {
        join.transport_port = transport_port;
        join.time_left = join_lifetime;
    }
    ++join.requests;
    join.list_hash = list_hash;
    u32 before = joins_.size();
    joins_.push_back(join);
    result.accepted = joins_.size() > before;
    return result;
}

void LanJoinQueue::make_room() {
    if (joins_.size() < max_joins)
        return;
    // The oldest join that asked only once, else the oldest without a place: a joiner that keeps
    // asking, or shakes hands, stays.
    i32 victim = -1;
    for (u32 i = 0; i < joins_.size(); ++i) {
        const LanJoin& join = joins_[i];
        if (join.stage == lan_join_handshaking)
            continue;
        if (join.requests <= 1) {
            victim = i32(i);
            break;
        }
        if (victim < 0)
            victim = i32(i);
    }
    joins_.erase(joins_.begin() + victim);
}

bool LanJoinQueue::acknowledge(PeerId peer, SocketAddress from, u64 hash) {
    i32 at = find(from);
    if (at < 0 || joins_[u32(at)].peer != peer)
        return false;
    LanJoin& join = joins_[u32(at)];
    if (join.stage != lan_join_asked)
        return true;
    // The list it was sent, not some other bytes.
    if (hash != join.list_hash)
        return false;
    join.stage = lan_join_waiting;
    join.ticket = next_ticket_++;
    // A free place is taken at once; a held one changes hands in advance.
    if (handshakes() < max_handshakes)
        take_place(join);
    return true;
}

void LanJoinQueue::take_place(LanJoin& join) {
    join.stage = lan_join_handshaking;
    join.time_left = handshake_timeout;
    join.held = 0;
    ++join.places;
    transport_.set_peer_address(join.peer, {join.lobby_address.address, join.transport_port});
    connection_.ensure_endpoint(join.peer);
}

void LanJoinQueue::release(LanJoin& join, PodArray<PeerId>& released) {
    released.push_back(join.peer);
    join.stage = lan_join_asked;
    join.time_left = join_lifetime;
    join.held = 0;
}

void LanJoinQueue::advance(f32 dt, PodArray<LanJoin>& answered, PodArray<PeerId>& released) {
    for (u32 i = 0; i < joins_.size();) {
        LanJoin& join = joins_[i];
        join.time_left -= dt;
        if (join.stage != lan_join_handshaking) {
            if (join.time_left > 0)
                ++i;
            else
                joins_.erase(joins_.begin() + i);
            continue;
        }
        join.held += dt;
        // A handshake datagram from the joiner's transport, a request or a reply, sets the
        // peer's id byte: that transport lives where the lobby recorded it.
        const Endpoint* link = connection_.find(join.peer);
        if (link && !link->broken && link->peer_id_byte != 0) {
            answered.push_back(join);
            joins_.erase(joins_.begin() + i);
            continue;
        }
        if (join.time_left <= 0 || (link && link->broken))
            release(join, released);
        ++i;
    }
    give_places(released);
}

void LanJoinQueue::give_places(PodArray<PeerId>& released) {
    for (;;) {
        i32 next = -1;
        for (u32 i = 0; i < joins_.size(); ++i) {
            const LanJoin& join = joins_[i];
            if (join.stage != lan_join_waiting)
                continue;
            if (next < 0 || join.places < joins_[u32(next)].places ||
                (join.places == joins_[u32(next)].places &&
                 i32(join.ticket - joins_[u32(next)].ticket) < 0))
                next = i32(i);
        }
        if (next < 0)
            return;
        if (handshakes() >= max_handshakes) {
            // The place held longest without an answer, once past the patience.
            i32 longest = -1;
            for (u32 i = 0; i < joins_.size(); ++i) {
                const LanJoin& join = joins_[i];
                if (join.stage == lan_join_handshaking && join.held >= handshake_patience &&
                    (longest < 0 || join.held > joins_[u32(longest)].held))
                    longest = i32(i);
            }
            if (longest < 0)
                return;
            release(joins_[u32(longest)], released);
        }
        take_place(joins_[u32(next)]);
    }
}

} // namespace korvalin

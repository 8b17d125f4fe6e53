#include "network/lan/lan_lobby.h"

#include "foundation/text/murmur_hash.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/lan/lan_transport.h"
#include "network/lan/lan_wire.h"
#include "network/session_wire.h"

#include <cstring>

namespace korvalin {
namespace {

constexpr u32 loopback = 0x7F000001;
constexpr u32 member_record_size = 16;

} // namespace

bool LanLobby::Channel::due(f32 dt) {
    timer -= dt;
    if (!dirty && (in_sync || timer > 0))
        return false;
    timer = 1.0f;
    dirty = false;
    return true;
}

LanLobby::LanLobby(Allocator& backing, Connection& connection, LanTransport& transport, PeerId own)
    : allocator_("lan_lobby", backing), own_(own), connection_(connection), transport_(transport),
      lobby_data_(allocator_), own_data_(allocator_), members_(allocator_), queries_(allocator_),
      joins_(allocator_, connection, transport), departures_(allocator_) {}

LanLobby::~LanLobby() {
    if (is_host()) {
        i32 next = successor();
        if (next >= 0) {
            u8 message = lan_become_host;
            send(&message, 1, members_[u32(next)].lobby_address);
        }
    } else if (!members_.empty() || awaiting_listing()) {
        // A joiner too: the host may hold it before it hears that it is in. The leave goes on
        // from this socket, the address the host knows, until the host confirms it.
        SocketAddress host = members_.empty() ? join_address_ : members_[0].lobby_address;
        if (socket_.is_open())
            transport_.lobby_leaves().leave(socket_, host, own_);
    }
}

void LanLobby::create(u32 port, u32 max_members) {
    socket_.open(Socket::datagram);
    // The lobbies of one machine share a fixed lobby port on purpose, so that a browser's
    // broadcast reaches each; a port the system picks must be this lobby's alone.
    if (port != 0) {
        transport_.lobby_leaves().release_port(port);
        socket_.set_address_reuse(true);
    }
    socket_.set_blocking(false);
    max_members_ = max_members < max_members_limit ? max_members : max_members_limit;
    state_ = joined;
    listed_ = true;
    set_all_dirty();
    if (!socket_.bind({0, port})) {
        state_ = failed;
        return;
    }
    if (!members_.resize(1)) {
        state_ = failed;
        return;
    }
    LanLobbyMember& self = members_[0];
    self.peer = own_;
    self.lobby_address = {loopback, socket_.local_address().port};
    self.transport_port = u16(transport_.port());
    transport_.set_peer_address(own_, {loopback, transport_.port()});
}

void LanLobby::join(u32 local_port, SocketAddress host) {
    socket_.open(Socket::datagram);
    if (local_port != 0) {
        // Back at the address of a lobby it left: the leave from there must not remove it.
        transport_.lobby_leaves().release_port(local_port);
        socket_.set_address_reuse(true);
    }
    socket_.set_blocking(false);
    state_ = joining;
    if (!socket_.bind({0, local_port})) {
        state_ = failed;
        return;
    }
    join_address_ = host;
    join_time_left_ = join_timeout;
    send_join_request();
}

void LanLobby::send_join_request() {
    join_resend_timer_ = join_resend_interval;
    u8 request[11] = {lan_join_request};
    write_u64_be(request + 1, own_);
    request[9] = u8(transport_.port() >> 8);
    request[10] = u8(transport_.port());
    send(request, sizeof request, join_address_);
}

void LanLobby::update(float dt) {
    if (is_host()) {
        drop_lost_member(dt);
        advance_joins(dt);
        send_member_list(dt);
        if (data_channel_.due(dt))
            send_lobby_data();
    } else {
        if (state_ == joined && listed_ && !members_.empty())
            watch_host(dt);
        // Only a lobby host that is the lost game-session host is replaced: once the successor
        // leads, the next successor must not take over from it in turn.
        if (state_ == joined && game_session_host_ != 0 &&
            connection_.is_broken(game_session_host_)) {
            if (members_.size() <= 1)
                state_ = failed;
            else if (members_[0].peer == game_session_host_ && successor() >= 0 &&
                     members_[u32(successor())].peer == own_)
                become_host();
        }
    }
    if (own_data_channel_.due(dt))
        send_own_data();
    expire_departures(dt);
    if (awaiting_listing()) {
        // A request, its answer or the pending join itself may be lost: ask again until listed,
        // for a while.
        join_time_left_ -= dt;
        join_resend_timer_ -= dt;
        if (join_time_left_ <= 0)
            state_ = failed;
        else if (join_resend_timer_ <= 0)
            send_join_request();
    }

    for (u32 i = 0; i < max_datagrams_per_update && state_ != failed; ++i) {
        SocketAddress from;
        int size = socket_.receive_from(send_buffer_, sizeof send_buffer_, from);
        if (size == net::receive_nothing || (size < 0 && size != net::receive_oversize))
            break;
        if (size < 1) {
            ++drops_;
            continue;
        }
        receive(u32(size), from);
    }
}

void LanLobby::add_peers_in_use(PeerIdSet& peers) {
    for (const LanLobbyMember& member : members_)
        peers.get_or_insert(member.peer);
    for (const Departure& departure : departures_)
        peers.get_or_insert(departure.peer);
    joins_.add_peers_in_use(peers);
}

void LanLobby::watch_host(f32 dt) {
    host_silence_ += dt;
    PeerId host = members_[0].peer;
    // A host whose lobby is quiet but whose endpoint answers pings is alive (its lobby datagrams
    // may be lost, or it sends no keep-alives).
    const Endpoint* link = connection_.find(host);
    bool answers = link && !link->broken && link->since_pong < host_silence_timeout;
    if (host_silence_ < host_silence_timeout || answers)
        return;
    if (!connection_.is_broken(host)) {
        connection_.ensure_endpoint(host);
        connection_.mark_broken(host);
    }
    // The successor takes over from a lost game-session host only; nobody else leads then, and
    // a successor that never sends its list is given up as well.
    takeover_wait_ += dt;
    if (game_session_host_ != host || takeover_wait_ >= host_silence_timeout)
        state_ = failed;
}

void LanLobby::drop_lost_member(f32 dt) {
    for (u32 i = 1; i < members_.size(); ++i)
        members_[i].silence += dt;
    for (u32 i = 1; i < members_.size(); ++i) {
        const LanLobbyMember& member = members_[i];
        // Lobby datagrams may be lost where the game's get through: a member whose endpoint
        // answers pings is alive, however quiet its lobby.
        const Endpoint* link = connection_.find(member.peer);
        bool answers = link && !link->broken && link->since_pong < member_silence_timeout;
        if (connection_.is_broken(member.peer) ||
            (member.silence >= member_silence_timeout && !answers)) {
            remove_member(i, true);
            return;
        }
    }
}

void LanLobby::expire_departures(f32 dt) {
    for (u32 i = 0; i < departures_.size();) {
        Departure& departure = departures_[i];
        departure.time_left -= dt;
        departure.notice -= dt;
        if (departure.told && departure.notice <= 0 && !is_back(departure) && is_host()) {
            tell_removed(departure.lobby_address);
            departure.notice = list_resend_interval;
        }
        if (departure.time_left > 0) {
            ++i;
            continue;
        }
        PeerId peer = departure.peer;
        departures_.erase(departures_.begin() + i);
        // One that came back keeps its address.
        forget_address(peer);
    }
}

bool LanLobby::is_back(const Departure& departure) const {
    bool back =
        member_index(departure.peer) >= 0 || joins_.has(departure.peer, departure.lobby_address);
    for (const LanLobbyMember& member : members_)
        back = back || member.lobby_address == departure.lobby_address;
    return back;
}

bool LanLobby::departed(PeerId peer, SocketAddress from) const {
    for (const Departure& departure : departures_) {
        if (departure.peer == peer && departure.lobby_address == from)
            return !is_back(departure);
    }
    return false;
}

void LanLobby::forget_address(PeerId peer) {
    if (member_index(peer) >= 0)
        return;
    for (const Departure& departure : departures_) {
        if (departure.peer == peer)
            return;
    }
    if (joins_.holds_place(peer))
        return;
    // A peer out of the lobby may still play (its game session keeps the endpoint in use): the
    // Connection drops the address with the endpoint once nothing uses it.
    if (connection_.find(peer))
        return;
    transport_.remove_peer(peer);
}

void LanLobby::set_data(const char* key, const char* value) {
    if (lobby_data_.set(key, value))
        data_channel_.dirty = true;
}

void LanLobby::set_member_data(const char* key, const char* value) {
    if (own_data_.set(key, value))
        own_data_channel_.dirty = true;
}

const char* LanLobby::member_data(PeerId peer, const char* key) const {
    if (peer == own_)
        return own_data_.find(key);
    i32 index = member_index(peer);
    return index < 0 ? "" : members_[u32(index)].data.find(key);
}

void LanLobby::set_game_session_host(PeerId peer) {
    game_session_host_ = peer;
    list_dirty_ = true;
}

void LanLobby::kick(PeerId peer) {
    i32 index = member_index(peer);
    if (index < 0)
        return;
    remove_member(u32(index), true);
}

i32 LanLobby::member_index(PeerId peer) const {
    for (u32 i = 0; i < members_.size(); ++i) {
        if (members_[i].peer == peer)
            return i32(i);
    }
    return -1;
}

i32 LanLobby::successor() const {
    i32 best = -1;
    for (u32 i = 1; i < members_.size(); ++i) {
        PeerId peer = members_[i].peer;
        if (peer != own_ && connection_.is_broken(peer))
            continue;
        if (best < 0 || peer > members_[u32(best)].peer)
            best = i32(i);
    }
    return best;
}

void LanLobby::remove_member(u32 index, bool told) {
    PeerId peer = members_[index].peer;
    SocketAddress address = members_[index].lobby_address;
    if (told)
        tell_removed(address);
    members_.erase(members_.begin() + index);
    list_dirty_ = true;
    departures_.push_back({peer, address, departure_grace, list_resend_interval, told});
}

void LanLobby::tell_removed(SocketAddress to) {
    u8 message = lan_removed;
    send(&message, 1, to);
}

void LanLobby::become_host() {
    i32 index = member_index(own_);
    if (index <= 0)
        return;
    // The own record moves to the front, the old host's record goes.
    LanLobbyMember& self = members_[u32(index)];
    LanLobbyMember& old = members_[0];
    std::swap(self.peer, old.peer);
    std::swap(self.lobby_address, old.lobby_address);
    std::swap(self.transport_port, old.transport_port);
    remove_member(u32(index), false);
    members_[0].lobby_address = {loopback, socket_.local_address().port};
    for (LanLobbyMember& member : members_)
        member.list_hash = 0;
    max_members_ = max_members_limit;
    set_all_dirty();
    send_member_list(0);
}

void LanLobby::set_all_dirty() {
    list_dirty_ = data_channel_.dirty = own_data_channel_.dirty = true;
}

void LanLobby::send(const void* bytes, u32 size, SocketAddress to) {
    socket_.send_to(bytes, size, to);
}

u32 LanLobby::write_member_list(u8* list, u32 capacity) const {
    BitStream out;
    out.init(list, capacity);
    out.write_u8(lan_member_list);
    out.write_u16(u16(members_.size()));
    for (const LanLobbyMember& member : members_) {
        write_aligned_u64(out, member.peer);
        write_aligned_u32(out, member.lobby_address.address);
        out.write_u16(u16(member.lobby_address.port));
        out.write_u16(member.transport_port);
    }
    write_aligned_u64(out, game_session_host_);
    return out.bytes_used();
}

void LanLobby::send_member_list(f32 dt) {
    bool changed = list_dirty_;
    bool due = changed;
    for (LanLobbyMember& member : members_) {
        if (member.peer == own_)
            continue;
        member.keepalive -= dt;
        due = due || member.keepalive <= 0;
    }
    if (!due)
        return;
    list_dirty_ = false;
    u8 list[1200];
    u32 size = write_member_list(list, sizeof list);
    list_hash_ = murmur_hash_64(list, i32(size), 0);
    // Each member's timer is its own: resending to one that does not answer must not leave the
    // others without word from their host, nor send to those that answered.
    for (LanLobbyMember& member : members_) {
        if (member.peer == own_)
            continue;
        if (!(changed && member.list_hash != list_hash_) && member.keepalive > 0)
            continue;
        send(list, size, member.lobby_address);
        member.keepalive = list_resend_interval;
    }
}

void LanLobby::receive_list_acknowledgement(LanLobbyMember& member, u64 hash) {
    member.list_hash = hash;
    // The list as it stands arrived: the next goes at the keep-alive.
    if (hash == list_hash_ && !list_dirty_)
        member.keepalive = keepalive_interval;
}

void LanLobby::send_lobby_data() {
    u64 hash = lobby_data_.hash();
    u8 chunk[LanDataBlock::chunk_header + LanDataBlock::chunk_size];
    auto send_all = [&](SocketAddress to) {
        for (u32 i = 0; i < lobby_data_.chunk_count(); ++i)
            send(chunk, lobby_data_.write_chunk(lan_lobby_data_chunk, i, chunk), to);
    };
    bool sent = false;
    for (const LanLobbyMember& member : members_) {
        if (member.peer != own_ && member.data_hash != hash) {
            send_all(member.lobby_address);
            sent = true;
        }
    }
    // A query's sender is not known to be who it claims: it gets the data once per query, so
    // that a forged one sends no more than it asked for. A browser that lost some asks again.
    for (const LobbyQuery& query : queries_) {
        if (query.hash != hash)
            send_all(query.address);
    }
    queries_.clear();
    data_channel_.in_sync = !sent;
}

void LanLobby::send_own_data() {
    u64 hash = own_data_.hash();
    u8 chunk[LanDataBlock::chunk_header + LanDataBlock::chunk_size];
    bool sent = false;
    for (const LanLobbyMember& member : members_) {
        if (member.peer == own_ || member.member_data_hash == hash)
            continue;
        for (u32 i = 0; i < own_data_.chunk_count(); ++i)
            send(chunk, own_data_.write_chunk(lan_member_data_chunk, i, chunk),
                 member.lobby_address);
        sent = true;
    }
    own_data_channel_.in_sync = !sent;
}

bool LanLobby::from_host(SocketAddress from) const {
    return !members_.empty() && !is_host() && members_[0].lobby_address == from;
}

bool LanLobby::from_member(PeerId peer, SocketAddress from) const {
    i32 index = member_index(peer);
    return index >= 0 && peer != own_ && members_[u32(index)].lobby_address == from;
}

void LanLobby::receive(u32 size, SocketAddress from) {
    if (from_host(from))
        host_silence_ = takeover_wait_ = 0;
    if (is_host()) {
        for (u32 i = 1; i < members_.size(); ++i) {
            if (members_[i].lobby_address == from)
                members_[i].silence = 0;
        }
    }
    u64 hash = murmur_hash_64(send_buffer_, i32(size), 0);
    // A copy: the sends below reuse the buffer.
    u8 datagram[1200];
    std::memcpy(datagram, send_buffer_, size);
    BitStream body;
    body.init(datagram, size);
    u8 type = body.read_u8();
    bool handled = true;
    switch (type) {
    case lan_join_request:
        receive_join(body, from);
        break;
    case lan_join_answer: {
        u8 accepted = body.read_u8();
        // The answers to the requests sent until listed come too.
        if (!awaiting_listing() || from != join_address_ || body.overflowed()) {
            handled = false;
            break;
        }
        state_ = accepted ? joined : failed;
        break;
    }
    case lan_leaving: {
        // Confirmed to the address it came from, again for each leave while the departure is
        // held, so that the leaver stops sending it.
        PeerId peer = read_aligned_u64(body);
        if (body.overflowed()) {
            handled = false;
        } else if (from_member(peer, from)) {
            remove_member(u32(member_index(peer)), false);
            if (is_host())
                tell_removed(from);
        } else if (is_host() && departed(peer, from)) {
            tell_removed(from);
        } else {
            handled = false;
        }
        break;
    }
    case lan_become_host:
        if (!from_host(from)) {
            handled = false;
            break;
        }
        become_host();
        break;
    case lan_removed:
        if (!from_host(from)) {
            handled = false;
            break;
        }
        state_ = failed;
        break;
    case lan_lobby_query: {
        u8 answer = lan_lobby_answer;
        send(&answer, 1, from);
        data_channel_.dirty = true;
        for (LobbyQuery& query : queries_) {
            if (query.address == from) {
                query.hash = 0;
                return;
            }
        }
        if (queries_.size() >= max_queries)
            queries_.erase(queries_.begin());
        queries_.push_back({from, 0});
        break;
    }
    case lan_member_list: {
        // From the host, from the member due to take over, or, before any list, from the lobby
        // this side joined.
        i32 next = successor();
        bool from_successor = next >= 0 && members_[u32(next)].lobby_address == from &&
                              members_[u32(next)].peer != own_;
        bool first_list = members_.empty() && state_ == joined && from == join_address_;
        if (is_host() || !(from_host(from) || from_successor || first_list)) {
            handled = false;
            break;
        }
        receive_member_list(body, from, hash);
        return;
    }
    case lan_member_list_hash:
    case lan_member_data_hash: {
        PeerId peer = read_aligned_u64(body);
        u64 acknowledged = read_aligned_u64(body);
        if (!body.overflowed() && type == lan_member_list_hash && is_host() &&
            joins_.acknowledge(peer, from, acknowledged))
            break;
        if (body.overflowed() || !from_member(peer, from)) {
            handled = false;
            break;
        }
        LanLobbyMember& member = members_[u32(member_index(peer))];
        if (type == lan_member_list_hash)
            receive_list_acknowledgement(member, acknowledged);
        else
            member.member_data_hash = acknowledged;
        break;
    }
    case lan_lobby_data_chunk: {
        i32 next = successor();
        bool from_successor = next >= 0 && members_[u32(next)].lobby_address == from &&
                              members_[u32(next)].peer != own_;
        if (!(from_host(from) || from_successor) || !lobby_data_.store_chunk(body)) {
            handled = false;
            break;
        }
        u8 answer[lan_hash_answer_size];
        write_hash_answer(answer, lan_lobby_data_hash, own_, lobby_data_.hash());
        send(answer, sizeof answer, from);
        break;
    }
    case lan_lobby_data_hash: {
        PeerId peer = read_aligned_u64(body);
        u64 acknowledged = read_aligned_u64(body);
        if (body.overflowed()) {
            handled = false;
            break;
        }
        if (member_index(peer) >= 0) {
            if (!from_member(peer, from)) {
                handled = false;
                break;
            }
            members_[u32(member_index(peer))].data_hash = acknowledged;
            break;
        }
        for (LobbyQuery& query : queries_) {
            if (query.address == from) {
                query.hash = acknowledged;
            }
        }
        break;
    }
    case lan_member_data_chunk: {
        handled = false;
        for (LanLobbyMember& member : members_) {
            if (member.peer == own_ || member.lobby_address != from)
                continue;
            BitStream chunk = body;
            if (!member.data.store_chunk(chunk))
                break;
            u8 answer[lan_hash_answer_size];
            write_hash_answer(answer, lan_member_data_hash, own_, member.data.hash());
            send(answer, sizeof answer, from);
            handled = true;
        }
        break;
    }
    default:
        handled = false;
        break;
    }
    if (!handled)
        ++drops_;
}

void LanLobby::send_join_answer(SocketAddress to, bool accepted) {
    u8 answer[2] = {lan_join_answer, u8(accepted ? 1 : 0)};
    send(answer, sizeof answer, to);
}

void LanLobby::receive_join(BitStream& body, SocketAddress from) {
    PeerId peer = read_aligned_u64(body);
    u16 transport_port = body.read_u16();
    if (body.overflowed() || !is_host()) {
        ++drops_;
        return;
    }
    u8 list[1200];
    u32 size = write_member_list(list, sizeof list);
    u64 hash = murmur_hash_64(list, i32(size), 0);
    i32 index = member_index(peer);
    if (index > 0 && members_[u32(index)].lobby_address == from) {
        // A member whose answer, or the list naming it, went missing.
        send_join_answer(from, true);
        if (members_[u32(index)].list_hash != hash)
            send(list, size, from);
        return;
    }
    // An id or an address a member holds is refused, and so is everyone once the lobby is full:
    // a member's place changes only the ways a member leaves.
    bool admissible =
        members_.size() < max_members_ && index < 0 && peer != invalid_peer && peer != 0;
    for (u32 i = 1; i < members_.size(); ++i)
        admissible = admissible && members_[i].lobby_address != from;
    LanJoinQueue::Request request = joins_.request(peer, from, transport_port, admissible, hash);
    if (request.released != 0)
        forget_address(request.released);
    send_join_answer(from, request.accepted);
    // A waiting joiner learns where the others are, and answers the list to go on. It goes with
    // the answer, once per request (a joiner whose list is lost asks again), so that the joiner
    // can acknowledge it before many more requests arrive.
    if (request.accepted)
        send(list, size, from);
}

void LanLobby::advance_joins(f32 dt) {
    PodArray<LanJoin> answered(allocator_);
    PodArray<PeerId> released(allocator_);
    joins_.advance(dt, answered, released);
    for (PeerId peer : released)
        forget_address(peer);
    for (const LanJoin& join : answered) {
        // Others filled the lobby meanwhile: this one is told it is out.
        if (members_.size() >= max_members_ || member_index(join.peer) >= 0 ||
            !members_.resize(members_.size() + 1)) {
            tell_removed(join.lobby_address);
            forget_address(join.peer);
            continue;
        }
        LanLobbyMember& member = members_[members_.size() - 1];
        member.peer = join.peer;
        member.lobby_address = join.lobby_address;
        member.transport_port = join.transport_port;
        set_all_dirty();
    }
}

void LanLobby::receive_member_list(BitStream& body, SocketAddress from, u64 hash) {
    u32 count = body.read_u16();
    if (body.overflowed() || count == 0 || count > max_members_limit ||
        body.bytes_left() != count * member_record_size + 8) {
        ++drops_;
        return;
    }
    Array<LanLobbyMember> list(allocator_);
    if (!list.resize(count)) {
        ++drops_;
        return;
    }
    // A list naming one peer twice would give that peer two records: refused whole, before any
    // record takes a known member's data or a transport address.
    BitStream scan = body;
    for (u32 i = 0; i < count; ++i) {
        list[i].peer = read_aligned_u64(scan);
        read_aligned_u32(scan);
        scan.read_u16();
        scan.read_u16();
        for (u32 j = 0; j < i; ++j) {
            if (list[j].peer == list[i].peer) {
                ++drops_;
                return;
            }
        }
    }
    bool fresh = false;
    for (u32 i = 0; i < count; ++i) {
        LanLobbyMember& record = list[i];
        PeerId peer = read_aligned_u64(body);
        SocketAddress address{read_aligned_u32(body), body.read_u16()};
        u16 transport_port = body.read_u16();
        if (i == 0)
            address = from;
        i32 known = member_index(peer);
        if (known >= 0) {
            std::swap(record.data, members_[u32(known)].data);
            record.list_hash = members_[u32(known)].list_hash;
            record.data_hash = members_[u32(known)].data_hash;
            record.member_data_hash = members_[u32(known)].member_data_hash;
        } else {
            transport_.set_peer_address(peer, {address.address, transport_port});
            fresh = true;
        }
        record.peer = peer;
        record.lobby_address = address;
        record.transport_port = transport_port;
    }
    game_session_host_ = read_aligned_u64(body);
    members_.swap(list);
    host_silence_ = takeover_wait_ = 0;
    // A list without this side, once listed, says it was dropped.
    if (listed_ && member_index(own_) < 0)
        state_ = failed;
    listed_ = listed_ || member_index(own_) >= 0;
    if (fresh)
        set_all_dirty();
    u8 answer[lan_hash_answer_size];
    write_hash_answer(answer, lan_member_list_hash, own_, hash);
    send(answer, sizeof answer, from);
}

} // namespace korvalin

// LanLobby: players gathered on a local network before or during a game. The side that creates
// it is the lobby host: it admits joiners, keeps the member list and the lobby data (key/value
// texts) and sends both to every member until each acknowledges their hash; every member sends its
// own member data the same way. Members learn from the list where the others' transports live
// and record it in the LanTransport, so the Connection can reach them. The lobby data can name
// the game-session host. Lobbies talk over a UDP socket of their own, one datagram per message
// (lan_wire.h), not over the Connection.
//
// A joiner is admitted through the join queue (lan_join_queue.h): it is sent the member list
// with each answer, acknowledges it from the address it asked from, and is listed once its
// transport answers the Connection's handshake. Listed, it is a member on the host at once (the
// host holds it before the joiner hears that it is in) and leaves only the ways a member leaves:
// its own leave, a kick, a broken endpoint or silence, each told to it. A member's own game must
// therefore be ready for the session before it asks to join. A removed member's transport address
// stays a few seconds, so that the game's notice reaches it; a member the host removed is told so
// again every second meanwhile, so that a lost notice does not leave its lobby going on as joined.
// A member's own leave must not be lost either, as its game may play on and answer pings: its
// lobby's socket goes to the transport's leaves (lan_lobby_leaves.h), which send the leave again
// from there until the host confirms it with the removal message (sent for each leave from the
// member's address while its departure is held) or a grace passes.
//
// Every member hears the host at least every keepalive_interval (the list goes to each member on
// its own timer), answers each list, and is sent the list again every second until it answers.
// The host drops a member it has not heard from for member_silence_timeout only when the
// member's endpoint is broken or has had no pong that long too: a member whose lobby datagrams are
// lost but whose game answers is alive. A member whose host has been quiet that long and whose
// endpoint to the host has had no pong that long gives that endpoint up (marks it broken, as the
// pong timeout would much later): when the host led the game session too, its successor takes the
// lobby over, otherwise the lobby is FAILED.
//
// Senders are checked against what the lobby knows: answers only from the host's lobby socket
// (or, for the list and the data, from the member that is due to take over), acknowledgements and
// member data only from the member they name. The host hands the lobby over when it leaves, and
// the successor (the live non-host member with the greatest id) takes it over itself when the
// game-session host's endpoint breaks (the game session's own silence bound breaks it as well).
// A lobby holds at most max_members_limit members, so that its list fits one datagram.
//
// Ownership: the lobby owns its socket, its member list and its data, from its own "lan_lobby"
// allocator over the one given, which must outlive it; the Connection and the transport are the
// Network's and outlive it. Destroying the lobby leaves it (a member's socket goes to the
// transport). Threads: the main thread (the Network's receive step). Failure: a state (FAILED
// when the socket cannot be bound, the join is refused, this side is removed, or the host is lost
// with nobody to take over); datagrams that are refused, cut short or cannot be stored are
// dropped and counted (drops()).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/lan/lan_data_block.h"
#include "network/lan/lan_join_queue.h"
#include "network/lan/socket.h"
#include "network/network_lobby.h"

namespace korvalin {

class BitStream;
class Connection;
class LanTransport;

struct LanLobbyMember {
    explicit LanLobbyMember(Allocator& allocator) : data(allocator) {}
    PeerId peer = 0;
    SocketAddress lobby_address;
    u16 transport_port = 0;
    LanDataBlock data;
    u64 list_hash = 0;
    u64 data_hash = 0;
    u64 member_data_hash = 0;
    // On the host: seconds until the list goes to this member again (sooner while it has not
    // answered the last one), and since anything came from it.
    f32 keepalive = 0;
    f32 silence = 0;
};

// A browser's query waiting for the lobby data, which goes out once.
struct LobbyQuery {
    SocketAddress address;
    u64 hash = 0;
};

class LanLobby final : public NetworkLobby {
public:
    enum State : u32 { creating = 0, joining = 1, joined = 2, failed = 3 };
    static constexpr u32 max_members_limit = 74;
    static constexpr u32 max_queries = 64;
    // Datagrams read per update at most: a sender spraying the socket cannot fill it, nor hold
    // the frame.
    static constexpr u32 max_datagrams_per_update = 64;
    // A join request is sent again this often until this side is in the host's list, and the join
    // fails when join_timeout passes before.
    static constexpr f32 join_resend_interval = 1.0f;
    static constexpr f32 join_timeout = 10.0f;
    // A removed member's transport address is kept this long, so that what the game tells it
    // on removal (the session's notice) still goes out.
    static constexpr f32 departure_grace = 5.0f;
    // The list goes to every member at least every keepalive_interval, each on its own timer, and
    // again every list_resend_interval until the member answers it. The host drops a member it has
    // not heard from for member_silence_timeout, and a member gives up a host quiet for
    // host_silence_timeout, both in lobby datagrams and in pongs.
    static constexpr f32 keepalive_interval = 6.0f;
    static constexpr f32 list_resend_interval = 1.0f;
    static constexpr f32 member_silence_timeout = 20.0f;
    static constexpr f32 host_silence_timeout = 20.0f;
    static constexpr PeerId invalid_peer = 0xFFFFFFFFFFFFFFFFull;

    LanLobby(Allocator& backing, Connection& connection, LanTransport& transport, PeerId own);
    // Leaves: a member, or a joiner, hands its socket to the transport's leaves, which tell the
    // host until it confirms; a host hands the lobby to its successor.
    ~LanLobby() override;
    LanLobby(const LanLobby&) = delete;
    LanLobby& operator=(const LanLobby&) = delete;

    // As the host, at the port (0: the system picks); max_members is capped at
    // max_members_limit.
    void create(u32 port, u32 max_members);
    // Sends a join request to the host's lobby socket from a socket at local_port (0: any), again
    // every join_resend_interval until the host lists this side; FAILED when join_timeout passes
    // before.
    void join(u32 local_port, SocketAddress host);

    void update(float dt) override;
    // Every member's peer, this side's included, and the removed ones whose notice may still be
    // under way.
    void add_peers_in_use(PeerIdSet& peers) override;

    void set_data(const char* key, const char* value);
    const char* data(const char* key) const { return lobby_data_.find(key); }
    void set_member_data(const char* key, const char* value);
    const char* own_data(const char* key) const { return own_data_.find(key); }
    // "" for a peer that is not a member, null for a missing key.
    const char* member_data(PeerId peer, const char* key) const;
    PeerId lobby_host() const { return members_.empty() ? 0 : members_[0].peer; }
    void set_game_session_host(PeerId peer);
    PeerId game_session_host() const { return game_session_host_; }
    // Removes the member and tells it so; nothing for a peer that is not a member.
    void kick(PeerId peer);
    // JOINING until the host lists this side, though it accepted the request.
    State state() const { return awaiting_listing() ? joining : state_; }

    u32 num_members() const { return members_.size(); }
    const LanLobbyMember& member(u32 index) const { return members_[index]; }
    u32 port() const { return socket_.local_address().port; }
    u32 drops() const { return drops_; }

private:
    struct Channel {
        f32 timer = 0;
        bool dirty = true;
        bool in_sync = false;
        // Whether the channel is due to send now; restarts its timer when it is.
        bool due(f32 dt);
    };
    struct Departure {
        PeerId peer;
        SocketAddress lobby_address;
        f32 time_left;
        // Until it is told again that it was removed; told only when the host removed it.
        f32 notice;
        bool told;
    };

    bool is_host() const { return !members_.empty() && members_[0].peer == own_; }
    i32 member_index(PeerId peer) const;
    // The member due to take over: the live non-host member with the greatest id; -1 when none.
    i32 successor() const;
    // Drops the member; its transport address goes after departure_grace, or with its endpoint
    // when one is still there (the game may go on without the lobby). A member the host
    // removes (told) is told so now and again every second meanwhile.
    void remove_member(u32 index, bool told);
    void tell_removed(SocketAddress to);
    // The first member the host no longer keeps: broken endpoint, or silent too long in its lobby
    // datagrams and its pongs.
    void drop_lost_member(f32 dt);
    void expire_departures(f32 dt);
    // The departed peer, or another, is a member or a joiner at its address again: what is told
    // to that address is no longer the departed one's to hear.
    bool is_back(const Departure& departure) const;
    // A departure of the peer from that lobby address is held, and it is not back.
    bool departed(PeerId peer, SocketAddress from) const;
    // Removes the peer's transport address unless a member, a departure or a join still uses it.
    void forget_address(PeerId peer);
    // A member's watch over its host: gives the host up once it has been silent too long.
    void watch_host(f32 dt);
    void become_host();
    void set_all_dirty();
    void send(const void* bytes, u32 size, SocketAddress to);
    void send_join_request();
    // The list datagram; returns its size.
    u32 write_member_list(u8* list, u32 capacity) const;
    // At once to every member behind a changed list; to every member whose timer is due.
    void send_member_list(f32 dt);
    // A joiner that has not yet found itself in its host's list.
    bool awaiting_listing() const { return state_ == joining || (state_ == joined && !listed_); }
    void send_lobby_data();
    void send_own_data();
    void receive(u32 size, SocketAddress from);
    void receive_join(BitStream& body, SocketAddress from);
    void receive_list_acknowledgement(LanLobbyMember& member, u64 hash);
    // Joins whose transport answered are listed; the transport addresses of the others that lost
    // their place go.
    void advance_joins(f32 dt);
    void send_join_answer(SocketAddress to, bool accepted);
    void receive_member_list(BitStream& body, SocketAddress from, u64 hash);
    bool from_host(SocketAddress from) const;
    bool from_member(PeerId peer, SocketAddress from) const;

    ProxyAllocator allocator_;
    PeerId own_;
    Connection& connection_;
    LanTransport& transport_;
    Socket socket_;
    u32 max_members_ = 0;
    State state_ = creating;
    PeerId game_session_host_ = 0;
    LanDataBlock lobby_data_;
    LanDataBlock own_data_;
    u8 send_buffer_[1200];
    Array<LanLobbyMember> members_;
    PodArray<LobbyQuery> queries_;
    Channel data_channel_, own_data_channel_;
    SocketAddress join_address_;
    LanJoinQueue joins_;
    // The list changed since it last went out; the hash of the list last sent.
    bool list_dirty_ = true;
    u64 list_hash_ = 0;
    PodArray<Departure> departures_;
    f32 host_silence_ = 0;
    // Since this side gave its host up and waits for the successor's list.
    f32 takeover_wait_ = 0;
    f32 join_resend_timer_ = 0;
    f32 join_time_left_ = 0;
    // This side has been in the lobby's list (a host from the start).
    bool listed_ = false;
    u32 drops_ = 0;
};

} // namespace korvalin

// GameSession: one multiplayer session seen from one peer. The host makes the session, admits and
// removes members and distributes the member list; every member keeps that list, the host's id and
// the session id, exchanges session messages with the others as reliable messages of the
// Connection, and holds replicated game objects (game_object.h). The engine never elects a host:
// the script learns that the host is unreachable (host_error) and calls migrate_game_session_host
// on the peer that is to take over. A member whose host answers no ping for
// session_host_silence_timeout gives the host's endpoint up at once (Connection::mark_broken), as
// the pong timeout would much later, so that host_error tells the script; the session goes on.
// In session mode 1 (the host relays object traffic) the peer that takes over, plainly or under a
// new id, relays every object it holds from then on, and it and the members send each other the
// creations the new roles owe, each as the receiver's queue has room (as to a member that joins),
// so that a session of any size survives the change. What the lost host may have taken with it
// is told again: a member tells the new host of the ends it keeps and of every migration it read
// (a member that takes over tells every member every end it knows, and each member it admits
// while the takeover settles), and the new host sends each owner of a migrated object its
// migration. The new host hears what is told again from the members of the takeover, and those
// it admits while it settles, for told_again_window; from then on it is a host that never
// changed. Without relaying, what a peer kept from a non-member counts once that peer becomes a
// member, however it became one (a new host admits a joiner of the lost host). Who may tell this
// peer what about an object, and why, is gathered in game_session_tellers.cpp; what each member
// is sent reliably, and in which order, and whether an object's field update may go to it yet,
// is its PeerOutbox's (peer_outbox.h).
//
// Wire (every message starts on a byte boundary with its SessionMessageType byte; bit fields least
// significant bit first, aligned numbers big-endian): PEER_LIST {u16 session id low byte first,
// count in 4 bits, per member u64 id and a byte with the slot in its low 4 bits}; REMOVED,
// SESSION_ENDED and LEAVE_REQUEST the type alone; BROKEN_CONNECTION a u64 id; the object messages
// as game_session_objects.cpp writes them. Each section the Connection delivers (a block) is read
// message after message by dispatch; types 10 to 249 end a block, 250 to 255 go back to the
// Connection.
//
// Peers are outside input: every length, id, slot and type index of a message is checked before
// use, and a message a peer may not send marks that peer's endpoint broken (Connection::
// mark_broken), which ends its block and every later one. A session holds at most 15 members (the
// member count travels in 4 bits).
//
// Ownership: made by create_game_session_object from the default allocator and freed by
// destroy_game_session_object; the session owns two proxy allocators ("game_session" for its lists,
// rings, queues and listeners, "game_session_objects" for object storage, interpolators and the
// members' replication tables), its listeners and its UnitSynchronizer. The Network, Connection,
// JobDispatcher and NetworkConfig are the caller's and outlive it; the session registers itself as
// the Connection's PacketWriter while active. Threads: the main thread; the PacketWriter calls come
// from the Connection's transmit tasks, one member each, while the main thread waits. Clock: the
// frame steps the engine's tick source (foundation/stopwatch.h) measures, summed in f64 (a
// RunningClock), so tests step it and it keeps time however long the session runs; every time the
// session keeps is f64 seconds of that clock. Failure: trouble is a state (broken endpoints,
// counted drops), never an error result.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/queue.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/running_clock.h"
#include "foundation/threads/job_decl.h"
#include "foundation/wrapping_counter.h"
#include "network/connection.h"
#include "network/game_object.h"
#include "network/network_config.h"
#include "network/peer_outbox.h"
#include "network/receive_callback.h"

namespace korvalin {

class BitStream;
class JobDispatcher;
class Network;
class TimeOrderedBuffer;
class UnitSynchronizer;

enum SessionMessageType : u8 {
    session_remote_call = 0,
    session_peer_list = 1,
    session_removed = 2,
    session_ended = 3,
    session_leave_request = 4,
    session_object_created = 5,
    session_object_destroyed = 6,
    session_object_fields = 7,
    session_object_migrated = 8,
    session_broken_connection = 9,
};

enum GameSessionEvent : u32 {
    game_object_created = 0,        // peer: the owner
    game_object_destroyed = 1,      // peer: the owner
    game_object_migrated_to_me = 2, // peer: the previous owner
    game_object_migrated_away = 3,  // peer: the new owner
    game_object_sync_done = 4,      // object 0, peer: the member
    game_session_disconnect = 5,    // object 0, peer: the host
};

// What a creation of an object held already is (game_session_tellers.cpp).
enum HeldCreation : u8 {
    held_announced_again, // read past
    held_later_owner,     // the migration this peer missed
    held_late_creation,   // of an object that has migrated since: read past
    held_fault,
};

// What the end of a held object is (game_session_tellers.cpp).
enum HeldEnd : u8 {
    end_by_owner,
    end_by_later_owner, // the sender owns it by a migration this peer has yet to hear of
    end_older,          // older than a migration: the object lives on
    end_fault,
};

// Migration counters (GameObject::migration_counter): 0 is an object that never migrated, before
// every migration; each migration takes the next counter over the 16-bit wrap, passing 0 by, and
// two migrations of an object compare over the wrap (game_session_tellers.cpp says how far apart
// they may be).
inline u16 next_migration(u16 counter) {
    return next_counter_past_zero(counter);
}
inline bool migration_after(u16 a, u16 b) {
    return counter_past_zero_after(a, b);
}
inline bool migration_before(u16 a, u16 b) {
    return migration_after(b, a);
}

// Object versions (GameObject::version, its field stamps, a member's acknowledged version): 0 is
// nothing acknowledged, before every version; each accepted change takes the next version over the
// 32-bit wrap, passing 0 by (an object whose 64 fields change at 240 Hz wraps in three days). Two
// versions compare over the wrap: an acknowledgement trails the object's version by the updates
// in flight, far under half the range. A field left unchanged for 2^31 later changes reads as
// changed again for a while, which only sends it again.
inline u32 next_version(u32 version) {
    return next_counter_past_zero(version);
}
inline bool version_after(u32 a, u32 b) {
    return counter_past_zero_after(a, b);
}
inline u32 later_version(u32 a, u32 b) {
    return version_after(b, a) ? b : a;
}

// The session events go to the top of a stack of these (a function and 24 bytes of the
// installer's context), pushed by the operations that can raise events.
struct EventReceiver {
    using Function = void (*)(void* context, u32 object, GameSessionEvent event, PeerId peer);
    Function function = nullptr;
    alignas(8) u8 context[24] = {};
};

// Told of objects that arrive, leave, and change owner. event: 0 created, 1 destroyed, 2 migrated
// to me, 3 migrated away; peer as for the matching GameSessionEvent.
class GameSessionListener {
public:
    virtual ~GameSessionListener() = default;
    virtual void on_game_object_event(u32 object, u32 event, PeerId peer) = 0;
    virtual void update(f32 dt) = 0;
    virtual void apply_received(f32 dt, const u32* objects, u32 count) = 0;
};

// SessionPeer::tells_again.
enum TellsAgain : u8 {
    tells_nothing_again = 0,
    admitted_while_settling = 1, // may have joined through the lost host, unheard here
    member_at_takeover = 2,
};

struct SessionPeer {
    PeerId id;
    u32 slot;
    u8 wants_to_leave;
    f64 last_report_time;
    PeerObjectState*
        objects; // max_object_ids records parallel to the replicated list; null for self
    TimeOrderedBuffer* unreliable_queue; // made on the first unreliable send
    u8 synchronizing;
    // Every reliable message to it goes through this, in order; null for self.
    PeerOutbox* outbox;
    u32 dropped_calls;       // queued unreliable calls dropped at the end of a packet
    u32 overwritten_updates; // in-flight updates forgotten when a ninth took pair 0
    // TellsAgain. On a host that took over: it was a member then, or was admitted while the
    // takeover settled (told_again_window), so it may hold objects from the lost host and tell
    // this peer again of what the lost host told some members only (game_session_tellers.cpp).
    // Cleared once the takeover settled: from then on it is judged as in a session that never
    // changed host.
    u8 tells_again;
};

constexpr u32 max_session_members = 15;
constexpr u32 max_peer_slots = 16;
constexpr u32 max_broken_reports = 64;
// The ends a member keeps to tell again after a takeover, one per id: every id of its slot, and as
// many of other slots.
constexpr u32 max_told_ends = 2 * max_object_ids;
constexpr u32 session_message_size = 1200;
// Non-members whose messages are kept at once; a further sender's messages are dropped (counted).
constexpr u32 max_pending_senders = 32;
constexpr f32 pending_message_lifetime = 30.0f;
// A removed member's endpoint is kept in use until it acknowledged its notice, at most this long,
// so that the notice outlives a short loss of the link.
constexpr f32 removal_notice_lifetime = 5.0f;
constexpr f32 broken_report_interval = 5.0f;
// A member whose host answered none of its pings for this long gives the host's endpoint up
// (marks it broken), well before the Connection would (its pong timeout), so that the script
// learns it through host_error and can migrate the session.
constexpr f32 session_host_silence_timeout = 20.0f;
// A takeover has settled this long after it: what the members from before it tell the new host
// again, each as it reads the new host's list and the creations and migrations the new host sends
// it then, has been read (a member whose messages take longer has met the Connection's pong
// timeout, as long). From then on the tolerances for what is told again are closed.
constexpr f32 told_again_window = 60.0f;

// Messages a session read and did nothing with.
struct GameSessionDrops {
    u32 pending_senders = 0; // from non-members beyond max_pending_senders
    u32 pending_expired = 0; // kept messages whose sender never joined
    u32 relay_full = 0; // creations the host could not relay: its replicated list could not grow
    // Members given up because they could not be owed more (peer_outbox.h; each logged).
    u32 members_given_up = 0;
    // Ends told again after a takeover that were let go of unsent: more ids ended than are kept.
    u32 told_ends_forgotten = 0;
};

// The session operations, in the order the script layer and the Network rely on.
class GameSessionInterface {
public:
    virtual ~GameSessionInterface() = default;
    virtual const NetworkConfig* config() = 0;
    // False (logged) on a peer that is in no session.
    virtual bool force_migrate_game_session_host(PeerId new_id) = 0;
    virtual void force_migrate_game_object(u32 object, PeerId owner) = 0;
    virtual bool make_game_session_host() = 0;
    virtual void shutdown_game_session_host() = 0;
    virtual bool host_error() = 0;
    // False (logged) on a peer that is in no session.
    virtual bool migrate_game_session_host() = 0;
    virtual void disconnect_from_host() = 0;
    virtual void add_peer(PeerId peer) = 0;
    virtual void remove_peer(PeerId peer, const EventReceiver& receiver) = 0;
    virtual void leave() = 0;
    virtual PeerId own_peer_id() = 0;
    virtual u32 num_peers() = 0;
    virtual PeerId peer(u32 index) = 0;
    virtual bool in_session(PeerId peer) = 0;
    virtual bool in_session() = 0;
    virtual u32 session_id() = 0;
    virtual PeerId game_session_host() = 0;
    virtual bool is_synchronizing(PeerId peer) = 0;
    virtual u32 broken_connections(PeerId* out, u32 capacity) = 0;
    virtual u32 peers_wanting_to_leave(PeerId* out, u32 capacity) = 0;
    virtual void collect_peers_in_use(PeerIdSet& peers) = 0;
    virtual u32 create_game_object(u32 type, const u8* initial_values) = 0;
    // Null when the id is not held.
    virtual u8* game_object_storage(u32 object, u32* type) = 0;
    virtual bool game_object_exists(u32 object) = 0;
    virtual bool game_object_updated(u32 object) = 0;
    virtual void set_game_object_field(u32 object, u32 field, const void* value) = 0;
    virtual void destroy_game_object(u32 object) = 0;
    virtual void migrate_game_object(u32 object, PeerId owner, const EventReceiver& receiver) = 0;
    virtual void set_game_object_priority(u32 object, PeerId member, f32 factor) = 0;
    virtual void objects_owned_by(PeerId owner, PodArray<u32>& out) = 0;
    virtual bool game_object_owned(u32 object) = 0;
    virtual PeerId game_object_owner(u32 object) = 0;
    // Reliable: the Connection's message id, owed_message_taken when the call waits in a member's
    // outbox (behind what it is owed, or for room in its queue), 0 refused; unreliable: 1 queued,
    // 0 refused. Payloads over session_message_size - 1 bytes, and unreliable calls to
    // non-members, are refused.
    virtual u32 send_rpc_payload(PeerId peer, const u8* payload, u32 size, bool reliable,
                                 f32 priority) = 0;
    virtual void update_receive(f32 dt, const RpcReceiver& rpc, const EventReceiver& events) = 0;
    virtual void update_transmit() = 0;
    virtual UnitSynchronizer* unit_synchronizer() = 0;
    virtual void set_interpolation_lag_compensation(f32 seconds) = 0;
};

class GameSession final : public GameSessionInterface, public PacketWriter, private OutboxWriter {
public:
    GameSession(Network* network, Connection& connection, JobDispatcher& dispatcher,
                const NetworkConfig& config, PeerId own);
    ~GameSession() override;
    GameSession(const GameSession&) = delete;
    GameSession& operator=(const GameSession&) = delete;

    const NetworkConfig* config() override { return config_; }
    bool force_migrate_game_session_host(PeerId new_id) override;
    void force_migrate_game_object(u32 object, PeerId owner) override;
    // False (logged) when this peer is a member already or every slot is taken.
    bool make_game_session_host() override;
    void shutdown_game_session_host() override;
    bool host_error() override;
    bool migrate_game_session_host() override;
    void disconnect_from_host() override { disconnect_pending_ = 1; }
    // Nothing for self or a member; refused (logged) on a peer that is not the host and with
    // max_session_members members.
    void add_peer(PeerId peer) override;
    // Nothing for self or a non-member; refused (logged) on a peer that is not the host.
    void remove_peer(PeerId peer, const EventReceiver& receiver) override;
    void leave() override;
    PeerId own_peer_id() override { return own_; }
    u32 num_peers() override { return members_.size(); }
    // 0 past the end.
    PeerId peer(u32 index) override { return index < members_.size() ? members_[index].id : 0; }
    bool in_session(PeerId peer) override { return member_index(peer) >= 0; }
    bool in_session() override { return host_ != 0 && member_index(own_) >= 0; }
    u32 session_id() override { return session_id_; }
    PeerId game_session_host() override { return host_; }
    bool is_synchronizing(PeerId peer) override;
    u32 broken_connections(PeerId* out, u32 capacity) override;
    u32 peers_wanting_to_leave(PeerId* out, u32 capacity) override;
    // The members, and removed members whose notice is still under way.
    void collect_peers_in_use(PeerIdSet& peers) override;
    // The new id; no_game_object when this peer is not a member, the type is unknown, every id
    // of its slot or every place of the replicated list is taken, or the creation would not fit
    // in one reliable message (logged).
    u32 create_game_object(u32 type, const u8* initial_values) override;
    u8* game_object_storage(u32 object, u32* type) override;
    bool game_object_exists(u32 object) override { return find_object(object) != nullptr; }
    bool game_object_updated(u32 object) override;
    void set_game_object_field(u32 object, u32 field, const void* value) override;
    // Ids not held do nothing; destroy and priority touch replicated objects only.
    void destroy_game_object(u32 object) override;
    // Refused (logged) when the full migration would not fit in one reliable message. Meant for
    // the host: elsewhere the own sender check fails and the members mark this peer broken.
    void migrate_game_object(u32 object, PeerId owner, const EventReceiver& receiver) override;
    void set_game_object_priority(u32 object, PeerId member, f32 factor) override;
    void objects_owned_by(PeerId owner, PodArray<u32>& out) override;
    bool game_object_owned(u32 object) override;
    // 0 when the id is not held.
    PeerId game_object_owner(u32 object) override;
    u32 send_rpc_payload(PeerId peer, const u8* payload, u32 size, bool reliable,
                         f32 priority) override;
    void update_receive(f32 dt, const RpcReceiver& rpc, const EventReceiver& events) override;
    void update_transmit() override;
    UnitSynchronizer* unit_synchronizer() override { return synchronizer_; }
    void set_interpolation_lag_compensation(f32 seconds) override { lag_compensation_ = seconds; }

    // PacketWriter: the Connection asks for each member's unreliable bytes.
    void* begin(Allocator& temporary, PeerId peer) override;
    bool has_data(void* handle, PeerId peer) override;
    u32 write(PeerId peer, void* handle, u32 packet, u8* destination, u32 most) override;
    void end_packet(PeerId peer) override;

    // Reads one delivered block from sender (the Connection's receive callback).
    void dispatch(PeerId sender, u32 sequence, const u8* bytes, u32 size, f32 delay);

    // The session-id generator's seed; without one it is seeded from random_seed() on first use.
    void set_session_id_seed(u32 seed) {
        id_state_ = seed;
        id_seeded_ = true;
    }
    // Starts the session's clock at seconds instead of 0; only before the session has kept any
    // time. A session started so behaves as one that has run that long.
    void start_clock_at(f64 seconds) { clock_.now = seconds; }

    // Ended inside a step that is still using the session (Network::shutdown_game_session): it
    // reads no more blocks, raises no more events and leaves the Connection's packets; the
    // destruction that follows frees it.
    void retire();

    // For tests, the fuzz target and the script layer.
    bool active() const { return active_ != 0; }
    bool retired() const { return retired_; }
    f64 session_time() const { return clock_.now; }
    u32 own_slot() const { return own_slot_; }
    const PodArray<SessionPeer>& members() const { return members_; }
    const Queue<u16>& free_object_ids() const { return free_ids_; }
    const Queue<u8>& free_peer_slots() const { return free_slots_; }
    const PodArray<u32>& replicated_objects() const { return replicated_; }
    u32 broken_report_count() const { return report_count_; }
    u32 pending_sender_count() const { return pending_.size(); }
    const GameSessionDrops& drops() const { return drops_; }
    GameObject* find_object(u32 id);
    // Where the process's object serials go on from, as a process that made that many objects
    // leaves them.
    static void set_next_object_serial(u32 serial);
    // Members unique and at most 15, slots unique, the free rings disjoint from what is in use,
    // the replicated list, its map and the object table in agreement.
    bool verify() const;

private:
    struct BrokenReport {
        PeerId reporter;
        PeerId reported;
        f64 time;
    };
    struct PendingMessages {
        explicit PendingMessages(Allocator& allocator) : bytes(allocator) {}
        PodArray<u8> bytes; // records {u32 sequence, u32 length, message}, big-endian
        u32 limit = 0;      // bytes the records may take
        f64 expiry = 0;
    };
    struct ParsedMember {
        PeerId id;
        u32 slot;
    };

    i32 member_index(PeerId peer) const;
    // This peer is a member; else logs that function has no session to host.
    bool in_a_session(const char* function) const;
    bool is_host() const { return host_ == own_; }
    bool mode0() const { return config_->session_mode == 0; }
    // On a host that took over: the takeover has yet to settle (told_again_until_).
    bool settling() const { return clock_.now < told_again_until_; }
    void push_receivers(const RpcReceiver* rpc, const EventReceiver* events);
    void raise(u32 object, GameSessionEvent event, PeerId peer);
    void notify(u32 object, u32 event, PeerId peer);
    u32 next_session_id();
    void fill_free_rings();
    void rebuild_free_slots();
    PeerObjectState* new_object_table();
    void free_member(SessionPeer& member);
    void send_to(PeerId peer, const u8* bytes, u32 size);
    // The Connection's message id; 0 when it refused the message.
    u32 send_single(PeerId peer, SessionMessageType type);
    void expire_removal_notices(f32 dt);
    // host_changed: the list hands the session over, so it waits behind what each member is owed;
    // one that only adds or removes members need not where the host does not relay.
    void send_peer_list(bool host_changed);
    void reset();
    void end_session_from_host();
    void report_broken_connections();
    // A member whose host has not answered a ping for session_host_silence_timeout.
    bool host_silent();
    void give_up_silent_host();
    void expire_pending();
    void keep_pending(PeerId sender, u32 sequence, const u8* bytes, u32 size);
    void replay_pending(PeerId sender);
    // What was kept from senders that are members now, however they became members.
    void replay_pending_of_members();
    // The free-id ring of own_slot_: every number this peer holds no object of.
    void rebuild_free_ids();
    void check_synchronization();
    void interpolation_step(f32 dt);
    void run_object_update_job();
    static void object_update_task(const JobDecl* slice);
    void acknowledge_updates(SessionPeer& member, GameObject* const* objects, u32 count);
    // OBJECT_FIELDS of the fields changed since acked_version, from the object's joined bits
    // where quantize_updates made them; 0 when it does not fit in most.
    u32 write_object_fields(u32 id, const GameObject& object, u32 acked_version, const u64* joined,
                            u8* destination, u32 most) const;
    // Before a transmit: each replicated object a member is owed an update of, quantised once
    // for every member it goes to, in a run per type.
    void quantize_updates();
    static void receive_block(void* context, PeerId sender, u32 sequence, const u8* bytes, u32 size,
                              float delay);

    // Message handlers; each marks the sender broken (and the stream overrun) on a fault.
    void mark_broken(PeerId sender, BitStream& reader);
    void receive_peer_list(PeerId sender, BitStream& reader, PodArray<PeerId>& joined);
    void receive_leave_request(PeerId sender, BitStream& reader);
    void receive_broken_connection(PeerId sender, BitStream& reader);
    void receive_object_created(PeerId sender, BitStream& reader);
    void receive_object_destroyed(PeerId sender, BitStream& reader);
    void receive_object_fields(PeerId sender, u32 sequence, f32 delay, BitStream& reader);
    void receive_object_migrated(PeerId sender, BitStream& reader);
    // Reads a non-member's message of type 5 to 9; false when the block cannot be read on.
    bool skip_object_message(u8 type, BitStream& reader);

    // The object table (game_session_objects.cpp).
    u32 read_type_index(BitStream& reader);
    void write_type_index(u32 type, BitStream& writer);
    bool receives(const SessionPeer& member, const GameObject& object) const;
    GameObject* add_object(u32 id, u32 type, PeerId owner);
    void free_object(GameObject* object);
    void drop_object(u32 id, GameObject* object);
    void remove_replicated(u32 id);
    void remove_replicated_unordered(u32 id);
    bool append_replicated(u32 id);
    void destroy_objects_of(PeerId owner);
    void collect_newest_first(PodArray<u32>& ids, PeerId owner, bool all);
    // The creation goes through the member's outbox (held: the member may hold the object
    // already, so a destruction follows it even while it waits).
    void send_creation(u32 member, u32 position, bool held);
    OwedMessage owed_object_message(u32 id, const GameObject& object, OwedKind kind) const;
    // OutboxWriter: an object message as the object is when it goes.
    bool send_object_message(PeerId member, const OwedMessage& message) override;
    void given_up(PeerId) override { ++drops_.members_given_up; }
    // The object's values changed: a creation that did not fit may now.
    void changed(GameObject& object);
    // What any member is owed about the object, which this peer no longer replicates: its new
    // owner tells the members of it from now on.
    void drop_owed_about(u32 id, u32 serial);
    // Each member's owed messages, in order, while its queue has room; then the records left not
    // sent, once more.
    void send_owed();
    void retry_unsent();
    // The record's creation goes again, from the next receive step on.
    void send_again(PeerObjectState& record);
    // Whether the member is to be told that the replicated object at position is gone: not when
    // its creation was never sent, nor when it waits as a new object's (it and what follows it
    // about the object are dropped); yes when the member may hold the object.
    bool destruction_due(SessionPeer& member, u32 position, u32 id, const GameObject& object);
    // A member's replication table and outbox; false (nothing kept) without memory.
    bool init_member_state(SessionPeer& member);
    void write_field_values(const GameObject& object, BitStream& writer);
    u32 write_object_created(u32 id, const GameObject& object);
    u32 write_object_migrated(u32 id, const GameObject& object, u32 form, PeerId owner,
                              u16 counter);
    void seed_interpolator(GameObject& object);
    bool take_free_id(u32 number);
    void return_free_id(u32 id);
    void apply_migration(PeerId sender, BitStream& reader);
    // This peer announced the object again to a new host, which ended it meanwhile and holds it
    // again from the announcement: as it ends here by the host's word (an end, or its owner
    // leaving the list), the host is told of its end.
    void tell_end_of_announced(u32 id, const GameObject& object, u16 counter);
    // On a host that took over: the end of an object it does not hold, which members from before
    // may hold from the lost host, goes to them, and to members admitted since (not of ids of
    // their slot: their own objects); news of the object at that counter is late from now on.
    void pass_on_unheld_end(PeerId sender, u32 id, u16 counter);
    // The held object ends here at counter as owner's: the listeners are told, and where this peer
    // relays, every member that may hold it.
    void end_object(u32 id, GameObject* object, PeerId owner, u16 counter);
    // Where the host relays, on a member whose host took over: the host told of the object at an
    // earlier migration than held, which it missed from the lost host; it is sent what is held.
    void tell_host_what_is_held(PeerId sender, u32 id, const GameObject& held);
    // Where the host relays, on a member whose host took over: the host states another migration
    // of an object whose end this peer read from a host than the end states. A later one: the new
    // host may have taken it unheard of its end, and this peer read past the creation that brought
    // it back; the host reads the end as older than what it holds, and sends this peer the object
    // again. An earlier one: the new host holds it from before the lost host took it or ended it,
    // unheard of the end; the host reads the end as stating a later migration, and ends the object.
    void tell_host_of_end(PeerId sender, u32 id, u16 counter);
    // On a host that took over: a member's full migration (told_migration), taken as the host's
    // own and passed on.
    void take_told_migration(PeerId sender, u32 id, PeerId owner, u16 counter, BitStream& reader);
    // The held object changes owner to owner at counter: what this peer gains or loses with it.
    void take_migration(u32 id, GameObject* object, PeerId owner, u16 counter);
    void apply_own_migration(const u8* bytes, u32 size);
    // This peer's object goes to the host with every field in its next update.
    void send_whole_to_host(u32 id, GameObject& object);
    // Who may tell this peer what about an object (game_session_tellers.cpp, where the rules are
    // listed with their reasons).
    bool may_announce(PeerId sender, u32 id, PeerId owner, u16 counter) const;
    HeldCreation creation_of_held(PeerId sender, const GameObject& held, u32 type, PeerId owner,
                                  u16 counter) const;
    HeldEnd may_end(PeerId sender, const GameObject& held, u16 counter) const;
    bool may_end_unheld(PeerId sender, u32 id) const;
    // Where the host relays, a sender that may tell this peer of the end of an object it never
    // held, as an end told again after a takeover.
    bool told_again_after_takeover(PeerId sender) const;
    // On a host that took over, while the takeover settles: the member may still tell again what
    // the lost host told some members only (SessionPeer::tells_again).
    bool tells_again(PeerId sender) const;
    bool tells_again(const SessionPeer& member) const;
    // This peer took the host's place: the members may tell it again until told_again_window on.
    void open_told_again_window();
    // Closes the window once its time is up: the marks, and the ends kept for members admitted.
    void settle_takeover();
    bool may_migrate(PeerId sender, PeerId owner) const;
    bool told_migration(PeerId sender) const;
    bool may_write(PeerId sender, const GameObject& held) const;
    // The id's object ended here at this migration counter or a later one (dropped_counters_): a
    // message that brings it at the counter is late news.
    bool ended_here(u32 id, u16 counter) const;
    // Received updates of other owners' objects come in a new sender's packet order.
    void restart_packet_order();
    // Session mode 1, on a member that took the host's place (was_member), or a host under a new
    // id: every held object joins the replicated list, and each member is owed the creations of
    // what it may not have had from the old host, sent as its queue has room.
    void start_relaying(bool was_member);
    // Keeps the end of the id's object to tell again after a takeover (told_ends_).
    void remember_end(u32 id, u16 counter, bool own);
    // The ends kept go to the member again: those of this peer's own objects and its slot's, or
    // all; none of ids of except_slot (a member's own slot: its own objects).
    void tell_ends_again(SessionPeer& member, bool all, u32 except_slot);
    // Lets go of the oldest current end of told_end_queues_[kind]; false when it holds none.
    bool forget_oldest_end(u32 kind);

    ProxyAllocator allocator_;
    ProxyAllocator object_allocator_;
    Network* network_;
    Connection* connection_;
    JobDispatcher* dispatcher_;
    const NetworkConfig* config_;
    PeerId own_;
    bool retired_ = false;
    u8 active_ = 1;
    f32 lag_compensation_ = 0.015f;
    PeerId host_ = 0;
    PodArray<SessionPeer> members_;
    u32 own_slot_ = 0;
    u8 message_[session_message_size];
    u64 last_reading_ = 0;
    PodArray<RpcReceiver> rpc_receivers_;
    PodArray<EventReceiver> event_receivers_;
    HashMap<u32, GameObject*> objects_;
    HashMap<u32, u32> unheld_types_;
    // The migration counter each id's object had when this peer dropped it, until a new object
    // of the id comes: a creation of a migrated object, or a full migration, at that counter or an
    // earlier one is late news of what ended here (game_session_tellers.cpp says why).
    HashMap<u32, u16> dropped_counters_;
    PodArray<u32> interpolating_;
    // Removed members whose notice is not yet acknowledged.
    struct RemovalNotice {
        PeerId peer;
        u32 message;
        f32 time_left;
    };
    PodArray<RemovalNotice> removal_notices_;
    // Other peers' objects whose fields without interpolation changed in this receive.
    PodArray<u32> received_;
    PodArray<u32> replicated_;
    HashMap<u32, u32> replicated_positions_;
    JobDecl object_update_job_;
    PodArray<GameObject*> update_objects_; // the replicated objects, for the update job
    u32 update_object_count_ = 0;
    // The joined bits of the replicated objects quantize_updates quantised, read by the transmit
    // tasks while joined_ready_: position j's at joined_[joined_at_[j]], no_joined where none.
    PodArray<u64> joined_;
    PodArray<u32> joined_at_;
    PodArray<const GameObject*> run_objects_; // of each position, for the runs
    PodArray<const u8*> run_storages_;
    PodArray<u64*> run_joined_;
    bool joined_ready_ = false;
    Queue<u16> free_ids_;
    Queue<u8> free_slots_;
    u8 type_index_width_ = 0;
    BrokenReport reports_[max_broken_reports];
    u32 report_count_ = 0;
    RunningClock clock_;
    u32 session_id_ = 0;
    PodArray<GameSessionListener*> listeners_;
    UnitSynchronizer* synchronizer_ = nullptr;
    u8 disconnect_pending_ = 0;
    HashMap<PeerId, PendingMessages, PeerIdHash> pending_;
    PodArray<u8> scratch_; // one received field value
    // A record was left not sent where its object goes (a creation that did not fit): the next
    // receive step tries the records left so.
    bool retry_unsent_ = false;
    // Where the host relays, on a member: the ends of objects of ids it holds nothing of now, its
    // own objects' and those it read from its host (also those that ended with an owner a list
    // dropped), one per id, at most max_told_ends (the oldest read from a host is let go of first,
    // and counted). A host that is lost may have taken one with it, or passed it on to some
    // members only (it acknowledged it all the same): a member tells the next host again of the
    // ends of its own objects and of those of its slot (the host may have taken one and ended it:
    // the new host may hold it as this peer's), and a member that takes over tells every member of
    // every end it knows. A host that took over keeps them, with the ends it sees since, and tells
    // each member it admits while the takeover settles: one the lost host admitted may hold what
    // ended unheard by it. A new object of the id here drops its entry: the end came before it,
    // and a member that holds the live object must not read it again.
    struct ToldEnd {
        u64 order; // larger is later; 64 bits never wrap
        u16 counter;
        u8 own; // an object of this peer's, or of its slot: told to a new host too
    };
    struct ToldOrder {
        u32 id;
        u64 order; // the entry's, while it is current
    };
    HashMap<u32, ToldEnd> told_ends_;
    // Oldest first: ends read from a host [0], this peer's own [1].
    Queue<ToldOrder> told_end_queues_[2];
    u64 told_end_order_ = 0;
    // Where the host relays: on a member, its host changed since it joined; on a host, it took the
    // host's place, or hosts under a new id.
    bool took_over_ = false;
    // On a host that took over, the session time at which the takeover has settled (0: settled):
    // until then the members marked tells_again may tell it again.
    f64 told_again_until_ = 0;

    u32 id_state_ = 0;
    bool id_seeded_ = false;
    GameSessionDrops drops_;
};

GameSession* create_game_session_object(Network* network, Connection& connection,
                                        JobDispatcher& dispatcher, const NetworkConfig& config,
                                        PeerId own);
void destroy_game_session_object(GameSession* session);

} // namespace korvalin

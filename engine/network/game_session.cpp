/*
 * Keeps one peer's side of a game session: who its members are, which of them is host, and the
 * per-frame order in which messages and replicated objects are handled. Membership changes go
 * through the host, which sends the full peer list after each one; a migration makes this peer
 * host and sends the list anew. update_receive runs first in a frame, with the caller's receivers
 * on top of their stacks while messages are dispatched, and update_transmit then lets the
 * Connection call back for packet contents. Member object tables run parallel to replicated_, and
 * reset returns the session to its empty state.
 */
#include "network/game_session.h"

#include "foundation/log.h"
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "foundation/time_ordered_buffer.h"
#include "network/bit_stream.h"
#include "network/endpoint.h"
#include "network/field_interpolator.h"
#include "network/session_wire.h"
#include "network/unit_synchronizer.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Bits that hold an object type index: ceil(log2(n)), 0 for at most one type.
u8 type_index_width(u32 types) {
    // Tries widths from 0 up until 1 << width reaches the number of types: 4 types stop at 2 bits,
    // while 5 types need 3.
    u8 width = 0;
    while (types > 1 && (1u << width) < types)
        ++width;
    return width;
}

// The unreliable queue of a member: bytes and records.
constexpr u32 unreliable_queue_bytes = 256;
constexpr u32 unreliable_queue_records = 20;

} // namespace

// Network, connection, dispatcher and configuration are kept as pointers, so they must outlive the
// session. The session registers as packet writer here, before it has a host or members.
GameSession::GameSession(Network* network, Connection& connection, JobDispatcher& dispatcher,
                         const NetworkConfig& config, PeerId own)
    : allocator_("game_session", default_allocator()),
      object_allocator_("game_session_objects", default_allocator()), network_(network),
      connection_(&connection), dispatcher_(&dispatcher), config_(&config), own_(own),
      members_(allocator_), rpc_receivers_(allocator_), event_receivers_(allocator_),
      objects_(allocator_), unheld_types_(allocator_), dropped_counters_(allocator_),
      interpolating_(allocator_), removal_notices_(allocator_), received_(allocator_),
      replicated_(allocator_), replicated_positions_(allocator_), update_objects_(allocator_),
      joined_(allocator_), joined_at_(allocator_), run_objects_(allocator_),
      run_storages_(allocator_), run_joined_(allocator_), free_ids_(allocator_),
      free_slots_(allocator_), listeners_(allocator_), pending_(allocator_), scratch_(allocator_),
      told_ends_(allocator_), told_end_queues_{Queue<ToldOrder>(allocator_),
                                               Queue<ToldOrder>(allocator_)} {
    fill_free_rings();
    type_index_width_ = type_index_width(config.object_types.size());
    u32 largest = 0;
    for (const NetworkFieldType& type : config.types) {
        // A type whose size comes back as 0xFFFFFFFF is left out of the maximum; counted, it would
        // ask for 4 GiB of scratch space.
        u32 size = config.value_size(type);
        if (size != 0xFFFFFFFFu && size > largest)
            largest = size;
    }
    scratch_.resize(largest < 16 ? 16 : largest);
    object_update_job_.init("server_object_update");
    // The synchronizer is owned through listeners_ like every other listener, so the destructor
    // frees it with that list and must not delete it a second time.
    synchronizer_ = make_object<UnitSynchronizer>(allocator_, *this);
    listeners_.push_back(synchronizer_);
    last_reading_ = tick_source().ticks();
    connection_->set_packet_writer(this);
}

GameSession::~GameSession() {
    // Objects and members are released while the listeners still exist; the listeners go
    // afterwards.
    reset();
    for (GameSessionListener* listener : listeners_)
        delete_object(allocator_, listener);
}

GameSession* create_game_session_object(Network* network, Connection& connection,
                                        JobDispatcher& dispatcher, const NetworkConfig& config,
                                        PeerId own) {
    return make_object<GameSession>(default_allocator(), network, connection, dispatcher, config,
                                    own);
}

void destroy_game_session_object(GameSession* session) {
    if (session)
        delete_object(default_allocator(), session);
}

// A linear scan, giving -1 for a peer that is no member, so callers test the sign before casting
// to u32. An index is good only until members_ changes: remove_peer shifts the later records and a
// host migration swaps two of them.
i32 GameSession::member_index(PeerId peer) const {
    for (u32 i = 0; i < members_.size(); ++i) {
        if (members_[i].id == peer)
            return i32(i);
    }
    return -1;
}

// The receivers form stacks, of which raise() uses the top. Whoever pushes must pop the same ones
// on every way out: update_receive pushes both kinds, remove_peer an event receiver alone.
void GameSession::push_receivers(const RpcReceiver* rpc, const EventReceiver* events) {
    if (rpc)
        rpc_receivers_.push_back(*rpc);
    if (events)
        event_receivers_.push_back(*events);
}

// Silences the session without freeing anything: raise() and notify() do nothing from here on. It
// can happen in the middle of update_receive, which therefore looks at retired_ right after
// receiving.
void GameSession::retire() {
    if (active_ && !retired_)
        connection_->set_packet_writer(nullptr);
    retired_ = true;
}

// Goes to the innermost receiver alone, whereas notify() tells every listener. Without a receiver
// on the stack the event is dropped, not kept for later.
void GameSession::raise(u32 object, GameSessionEvent event, PeerId peer) {
    if (retired_ || event_receivers_.empty())
        return;
    EventReceiver& top = event_receivers_.back();
    if (top.function)
        top.function(top.context, object, event, peer);
}

void GameSession::notify(u32 object, u32 event, PeerId peer) {
    if (retired_)
        return;
    for (GameSessionListener* listener : listeners_)
        listener->on_game_object_event(object, event, peer);
}

u32 GameSession::next_session_id() {
    // The state is seeded at the first id and then stepped by a linear congruence modulo 2^32, of
    // which the low 16 bits are used. Id 0 is passed over because reset() leaves it to mean no
    // session. The increment is odd, so a state whose low bits are 0 is followed by one whose low
    // bits are not, and the loop runs at most twice.
    if (!id_seeded_) {
        id_state_ = random_seed();
        id_seeded_ = true;
    }
    u32 id;
    do {
        id_state_ = id_state_ * 1664525u + 1013904223u;
        id = id_state_ & 0xFFFF;
    } while (id == 0);
    return id;
}

// Makes every object number and slot free again, in ascending order, so it belongs where this peer
// has no objects or members: in the constructor and at the end of reset().
void GameSession::fill_free_rings() {
    free_ids_.clear();
    free_ids_.reserve(max_object_ids);
    for (u32 i = 0; i < max_object_ids; ++i)
        free_ids_.push_back(u16(i));
    free_slots_.clear();
    free_slots_.reserve(max_peer_slots);
    for (u32 i = 0; i < max_peer_slots; ++i)
        free_slots_.push_back(u8(i));
}

void GameSession::rebuild_free_ids() {
    // An object's key is its creator's slot times 4096 plus its number, so number 5 of slot 3 is
    // 12293. Numbers whose key is still in objects_ stay out of the ring; handing one out again
    // would give two objects the same id.
    free_ids_.clear();
    for (u32 number = 0; number < max_object_ids; ++number) {
        if (!objects_.get(own_slot_ * max_object_ids + number))
            free_ids_.push_back(u16(number));
    }
}

// The slots no member uses, in the ring's order.
void GameSession::rebuild_free_slots() {
    // Empties the ring into kept and puts back the slots that no member has. It removes slots but
    // adds none that were absent. A peer that was not host needs this before it admits anyone,
    // because its ring did not follow the host's admissions.
    u8 kept[max_peer_slots];
    u32 count = 0;
    while (!free_slots_.empty()) {
        u8 slot = free_slots_.pop_front();
        bool used = false;
        for (const SessionPeer& member : members_)
            used = used || member.slot == slot;
        if (!used)
            kept[count++] = slot;
    }
    for (u32 i = 0; i < count; ++i)
        free_slots_.push_back(kept[i]);
}

// All or nothing: on failure the table is released again and both pointers are null, so the caller
// can drop the record. This peer's own record goes without either, a rule verify() checks.
bool GameSession::init_member_state(SessionPeer& member) {
    member.objects = new_object_table();
    OutboxWriter& writer = *this;
    member.outbox = member.objects ? make_object<PeerOutbox>(allocator_, allocator_, *connection_,
                                                             writer, member.id, !mode0())
                                   : nullptr;
    if (member.outbox)
        return true;
    free_member(member);
    return false;
}

PeerObjectState* GameSession::new_object_table() {
    // One record for each possible position in replicated_, 96 bytes apiece on x86-64, which makes
    // 384 KiB per member. Entries beyond replicated_.size() are left uninitialized, so an object's
    // entry must be set in every table when it joins the replicated list.
    auto* table = static_cast<PeerObjectState*>(
        object_allocator_
            .allocate(u64(max_object_ids) * sizeof(PeerObjectState), alignof(PeerObjectState))
            .pointer);
    if (!table)
        return nullptr;
    for (u32 i = 0; i < replicated_.size(); ++i)
        table[i] = fresh_object_state(object_not_sent);
    return table;
}

// Releases what the record points to but leaves the record in members_. The pointers are nulled,
// so a second call does nothing. Records are copied by value when they are swapped, so at any time
// just one copy may be passed here.
void GameSession::free_member(SessionPeer& member) {
    if (member.outbox)
        delete_object(allocator_, member.outbox);
    member.outbox = nullptr;
    if (member.objects)
        object_allocator_.deallocate(member.objects);
    member.objects = nullptr;
    if (member.unreliable_queue)
        delete_object(allocator_, member.unreliable_queue);
    member.unreliable_queue = nullptr;
}

void GameSession::send_to(PeerId peer, const u8* bytes, u32 size) {
    connection_->send_reliable(peer, bytes, size);
}

// Returns the Connection's message number, which remove_peer keeps to follow the delivery; it
// takes 0 as nothing to follow.
u32 GameSession::send_single(PeerId peer, SessionMessageType type) {
    u8 byte = type;
    return connection_->send_reliable(peer, &byte, 1);
}

// Writes the type byte, 16 bits of session id, 4 bits of member count, then a 64-bit id and a slot
// byte per member. The list follows the order of members_, so a migrating host moves its own
// record to the front before calling this. message_ is shared with the remote calls and
// broken-connection reports and holds this list just until one of them is built.
void GameSession::send_peer_list(bool host_changed) {
    BitStream writer;
    writer.init(message_, sizeof message_);
    writer.write_u8(session_peer_list);
    writer.write_bits(session_id_ & 0xFFFF, 16);
    writer.write_bits(members_.size() & 15, 4);
    for (const SessionPeer& member : members_) {
        write_aligned_u64(writer, member.id);
        writer.write_u8(u8(member.slot & 15));
    }
    writer.flush();
    u32 size = writer.bytes_used();
    // Where the host relays, a member owed object messages reads the list after them: they were
    // made under the members it names before, and the objects of a member it drops may be named
    // in them. Without relaying only a new host's list hands anything over; one that only adds or
    // removes members goes at once, so that a member learns of a joiner as soon as the joiner
    // learns of it.
    bool keep_order = host_changed || !mode0();
    for (SessionPeer& member : members_) {
        if (member.outbox)
            member.outbox->send_bytes(owed_peer_list, message_, size, keep_order);
    }
}

// Both refusals come before the first change, so a failed call leaves the session as it was. In a
// session without members the own record becomes the first one.
bool GameSession::make_game_session_host() {
    if (member_index(own_) >= 0) {
        log_info("network", "make_game_session_host: %llx is a member of session %u already",
                 (unsigned long long)own_, session_id_);
        return false;
    }
    if (members_.size() >= max_session_members || free_slots_.empty()) {
        log_info("network", "make_game_session_host: the session has no room for another member");
        return false;
    }
    session_id_ = next_session_id();
    own_slot_ = free_slots_.pop_front();
    host_ = own_;
    members_.push_back({own_, own_slot_, 0, 0.0f, nullptr, nullptr, 1, nullptr, 0, 0, 0});
    active_ = 1;
    // A reset unregistered the writer: a later session must send its objects again.
    connection_->set_packet_writer(this);
    return true;
}

// The members are told before reset(), which empties the list they are read from.
void GameSession::shutdown_game_session_host() {
    for (const SessionPeer& member : members_) {
        if (member.id != own_)
            send_single(member.id, session_ended);
    }
    reset();
}

// False while there is no host, and on the host itself, which has no connection to lose.
bool GameSession::host_error() {
    return host_ != 0 && host_ != own_ && connection_->is_broken(host_);
}

bool GameSession::in_a_session(const char* function) const {
    if (member_index(own_) >= 0)
        return true;
    // It never read a list that names it, or was dropped: a list it sent would leave it out.
    log_info("network", "%s: %llx is in no session to host", function, (unsigned long long)own_);
    return false;
}

bool GameSession::migrate_game_session_host() {
    if (!in_a_session("migrate_game_session_host"))
        return false;
    // Read before host_ changes. A peer that was host already just sends the list again; the
    // takeover steps at the end are for a new host.
    bool was_host = is_host();
    host_ = own_;
    rebuild_free_slots();
    // The own record trades places with the first one. Tables and outboxes move with their records
    // and each member keeps its slot, so object ids built from slots stay valid. The index cannot
    // be negative after in_a_session().
    i32 own = member_index(own_);
    if (own > 0) {
        SessionPeer swap = members_[0];
        members_[0] = members_[u32(own)];
        members_[u32(own)] = swap;
    }
    send_peer_list(true);
    // The creations go after the list, which tells the members who relays them.
    if (!was_host && mode0())
        open_told_again_window();
    else if (!was_host)
        start_relaying(true);
    return true;
}

// Like migrate_game_session_host, but this peer also takes a new id. The own record, the owner of
// its objects and own_ must all change before the list is sent, or the members would get a mixture
// of old and new id.
bool GameSession::force_migrate_game_session_host(PeerId new_id) {
    if (!in_a_session("force_migrate_game_session_host"))
        return false;
    bool was_host = is_host();
    PeerId old_id = own_;
    rebuild_free_slots();
    u32 own = u32(member_index(own_));
    members_[own].id = new_id;
    SessionPeer swap = members_[0];
    members_[0] = members_[own];
    members_[own] = swap;
    // The objects this peer owned stay its own under the new id.
    for (auto& entry : objects_) {
        // Compares with the old id, so this loop has to run before own_ is replaced.
        if (entry.value->owner == own_)
            entry.value->owner = new_id;
    }
    own_ = new_id;
    host_ = new_id;
    send_peer_list(true);
    if (mode0()) {
        if (!was_host)
            open_told_again_window();
        return true;
    }
    // The members drop the objects of an id that left their list: the own ones are created again.
    if (new_id != old_id) {
        // Marks the own objects as not sent in every member's table, by position in replicated_.
        // An entry left as established would claim that the member still holds an object it has
        // dropped.
        for (u32 position = 0; position < replicated_.size(); ++position) {
            const GameObject* object = find_object(replicated_[position]);
            if (!object || object->owner != own_)
                continue;
            for (SessionPeer& member : members_) {
                if (member.objects)
                    member.objects[position] = fresh_object_state(object_not_sent);
            }
        }
    }
    // The argument tells whether this peer has just become host or merely changed its id.
    if (!was_host || new_id != old_id)
        start_relaying(!was_host);
    return true;
}

// Admits a peer as host: its state is allocated, its slot taken, the list sent and then the
// existing objects created for it. A peer that is a member already, or is this one, is passed over
// without a message.
void GameSession::add_peer(PeerId peer) {
    if (peer == own_ || member_index(peer) >= 0)
        return;
    // Only the host's free-slot ring is current, and only its lists are taken by every member.
    if (!is_host()) {
        log_info("network", "add_peer: only the host admits members");
        return;
    }
    if (members_.size() >= max_session_members || free_slots_.empty()) {
        log_info("network", "add_peer: session %u is full, %llx is not admitted", session_id_,
                 (unsigned long long)peer);
        return;
    }
    SessionPeer record{peer, 0, 0, 0.0f, nullptr, nullptr, 1, nullptr, 0, 0, 0};
    // Comes before the slot is taken from the ring, so a failed allocation costs no slot.
    if (!init_member_state(record))
        return;
    record.slot = free_slots_.pop_front();
    // While a takeover settles a peer admitted may have been a member under the lost host.
    if (settling())
        record.tells_again = admitted_while_settling;
    members_.push_back(record);
    send_peer_list(false);
    u32 index = members_.size() - 1;
    // Ahead of the creations: no object of those ids lives here.
    if (settling() && !mode0())
        tell_ends_again(members_[index], true, record.slot);
    // Runs after the list was sent, so the newcomer is named as a member before objects arrive for
    // it. The table made by init_member_state holds a fresh entry for each of these positions.
    for (u32 position = 0; position < replicated_.size(); ++position) {
        GameObject* object = find_object(replicated_[position]);
        if (object && receives(members_[index], *object))
            send_creation(index, position, false);
    }
}

void GameSession::remove_peer(PeerId peer, const EventReceiver& receiver) {
    i32 index = member_index(peer);
    if (peer == own_ || index < 0)
        return;
    if (!is_host()) {
        log_info("network", "remove_peer: only the host removes members");
        return;
    }
    // Pushed so that events raised while the peer's objects are destroyed reach the caller's
    // receiver; popped on the last line.
    push_receivers(nullptr, &receiver);
    SessionPeer& member = members_[u32(index)];
    // The slot is read and the state freed while the reference is good; the erase below moves
    // later records into its place. By the time the peer's objects are destroyed it is no longer
    // in members_.
    free_slots_.push_back(u8(member.slot));
    free_member(member);
    members_.erase(members_.begin() + index);
    destroy_objects_of(peer);
    // The last report fills the gap, and i stays where it is so that the moved report is checked
    // as well.
    for (u32 i = 0; i < report_count_;) {
        if (reports_[i].reporter == peer || reports_[i].reported == peer)
            reports_[i] = reports_[--report_count_];
        else
            ++i;
    }
    // Nothing uses the peer's endpoint now, which would go after a short linger, notice or not.
    if (u32 message = send_single(peer, session_removed))
        removal_notices_.push_back({peer, message, removal_notice_lifetime});
    send_peer_list(false);
    event_receivers_.pop_back();
}

// Sends a request and changes nothing here; the session goes on until the host acts on it. The
// host itself has nobody to ask, so the call does nothing there.
void GameSession::leave() {
    if (host_ != 0 && host_ != own_)
        send_single(host_, session_leave_request);
}

bool GameSession::is_synchronizing(PeerId peer) {
    i32 index = member_index(peer);
    return index >= 0 && members_[u32(index)].synchronizing;
}

// Writes at most capacity ids and returns how many. The first part lists members whose connection
// is broken as seen from here, which outside mode0() on a peer that is not host means the host
// alone. The second adds one peer judged from the reports, once the first report has aged by
// broken_report_interval and others had time to arrive.
u32 GameSession::broken_connections(PeerId* out, u32 capacity) {
    u32 count = 0;
    for (const SessionPeer& member : members_) {
        if (count == capacity)
            return count;
        if (member.id == own_ || !connection_->is_broken(member.id))
            continue;
        if (mode0() || is_host() || member.id == host_)
            out[count++] = member.id;
    }
    if (count == capacity || report_count_ == 0 ||
        clock_.since(reports_[0].time) < broken_report_interval)
        return count;
    // The verdict: the first report's two peers, scored over every report; ties go against the
    // reporter's word.
    PeerId r = reports_[0].reporter, s = reports_[0].reported;
    // Each report adds 1.1 to its sender and 1.0 to the peer it names. A lone report by r about s
    // gives r 1.1 and s 1.0, so r is named; when a third peer also reports s, s has 2.0 and is
    // named instead.
    f32 score_r = 0, score_s = 0;
    for (u32 i = 0; i < report_count_; ++i) {
        if (reports_[i].reporter == r)
            score_r += 1.1f;
        if (reports_[i].reported == r)
            score_r += 1.0f;
        if (reports_[i].reporter == s)
            score_s += 1.1f;
        if (reports_[i].reported == s)
            score_s += 1.0f;
    }
    out[count++] = score_s <= score_r ? r : s;
    return count;
}

u32 GameSession::peers_wanting_to_leave(PeerId* out, u32 capacity) {
    u32 count = 0;
    for (const SessionPeer& member : members_) {
        if (count < capacity && member.wants_to_leave)
            out[count++] = member.id;
    }
    return count;
}

// Adds removed peers whose notice is still on its way to the members, so that their connections
// count as used until it is delivered or given up.
void GameSession::collect_peers_in_use(PeerIdSet& peers) {
    for (const SessionPeer& member : members_)
        peers.get_or_insert(member.id);
    for (const RemovalNotice& notice : removal_notices_)
        peers.get_or_insert(notice.peer);
}

void GameSession::expire_removal_notices(f32 dt) {
    // A notice is kept while it has time left and its message is still queued or sent; any other
    // status ends the wait. The index stands still after an erase, because the next notice moves
    // into that position.
    for (u32 i = 0; i < removal_notices_.size();) {
        RemovalNotice& notice = removal_notices_[i];
        notice.time_left -= dt;
        u32 status = connection_->message_status(notice.peer, notice.message);
        if (notice.time_left > 0 && (status == message_queued || status == message_sent))
            ++i;
        else
            removal_notices_.erase(removal_notices_.begin() + i);
    }
}

u32 GameSession::send_rpc_payload(PeerId peer, const u8* payload, u32 size, bool reliable,
                                  f32 priority) {
    // One byte of the message is taken by its type, so the payload may fill the rest of
    // session_message_size.
    if (size > session_message_size - 1) {
        log_info("network", "send_rpc_payload: %u bytes are more than a message carries", size);
        return 0;
    }
    message_[0] = session_remote_call;
    if (size)
        std::memcpy(message_ + 1, payload, size);
    i32 index = member_index(peer);
    if (reliable) {
        // A call may name an object whose creation a member is still owed: it goes after it.
        if (index < 0 || !members_[u32(index)].outbox)
            return connection_->send_reliable(peer, message_, size + 1);
        // What goes through an outbox must fit a reliable section with its type byte; a larger
        // call is refused with 0.
        if (size + 1 > max_reliable_section)
            return 0;
        return members_[u32(index)].outbox->send_bytes(owed_call, message_, size + 1);
    }
    // Unreliable calls need a member record to hold their queue, so calls to strangers and to this
    // peer itself are refused.
    if (index < 0 || peer == own_)
        return 0;
    SessionPeer& member = members_[u32(index)];
    // Made at the member's first unreliable call and released by free_member. A result of 1 means
    // that the call was queued, not that it was sent.
    if (!member.unreliable_queue) {
        member.unreliable_queue = make_object<TimeOrderedBuffer>(
            allocator_, allocator_, unreliable_queue_bytes, unreliable_queue_records, true);
    }
    return member.unreliable_queue->insert(message_, size + 1, priority) ? 1 : 0;
}

void GameSession::reset() {
    if (!active_)
        return;
    // Cleared first, so a second reset() returns at once.
    active_ = 0;
    // A retired session left the Connection already, which may have a newer session's writer.
    if (!retired_)
        connection_->set_packet_writer(nullptr);
    // Objects and member state are freed before the containers are cleared, since those hold the
    // pointers to them. The removal notices are kept, so peers removed earlier can still get
    // theirs.
    for (auto& entry : objects_)
        free_object(entry.value);
    for (SessionPeer& member : members_)
        free_member(member);
    session_id_ = 0;
    host_ = 0;
    own_slot_ = 0;
    members_.clear();
    objects_.clear();
    unheld_types_.clear();
    dropped_counters_.clear();
    replicated_.clear();
    replicated_positions_.clear();
    told_ends_.clear();
    for (Queue<ToldOrder>& queue : told_end_queues_)
        queue.clear();
    took_over_ = false;
    told_again_until_ = 0;
    report_count_ = 0;
    fill_free_rings();
}

void GameSession::end_session_from_host() {
    raise(0, game_session_disconnect, host_);
    // The ids are copied out first, so the walk does not depend on objects_ while handlers run.
    // For every object of another owner the listeners hear before the script, and both while the
    // record still exists: reset() frees it afterwards. This peer's own objects raise no event.
    PodArray<u32> ids(allocator_);
    collect_newest_first(ids, 0, true);
    for (u32 id : ids) {
        GameObject* object = find_object(id);
        if (object->owner == own_)
            continue;
        notify(id, 1, object->owner);
        raise(id, game_object_destroyed, object->owner);
    }
    reset();
}

bool GameSession::host_silent() {
    if (host_ == 0 || host_ == own_)
        return false;
    // The Connection pings a peer that has not answered for a second: a live host answers.
    const Endpoint* host = connection_->find(host_);
    // A host without an endpoint does not count as silent.
    return host && host->since_pong >= session_host_silence_timeout;
}

void GameSession::give_up_silent_host() {
    // The engine never elects a host, nor ends the session for a silence: the script reads
    // host_error (and broken_connections) and migrates. Nothing else breaks the host's endpoint
    // before the pong timeout, a minute on.
    if (host_silent() && !connection_->is_broken(host_))
        connection_->mark_broken(host_);
}

// Tells the host about members that this peer cannot reach, at most once per interval for each.
// The host is left out because the report would have to travel over that very connection.
void GameSession::report_broken_connections() {
    if (!mode0())
        return;
    for (SessionPeer& member : members_) {
        if (member.id == own_ || member.id == host_ || !connection_->is_broken(member.id))
            continue;
        if (clock_.since(member.last_report_time) <= broken_report_interval)
            continue;
        member.last_report_time = clock_.now;
        BitStream writer;
        writer.init(message_, sizeof message_);
        writer.write_u8(session_broken_connection);
        write_aligned_u64(writer, member.id);
        send_to(host_, message_, writer.bytes_used());
    }
}

// Raises game_object_sync_done once for each admitted member, as the flag is set with its record
// and cleared here. With no replicated objects done stays true, and the event comes at the first
// check.
void GameSession::check_synchronization() {
    for (u32 m = 0; m < members_.size(); ++m) {
        SessionPeer& member = members_[m];
        if (member.id == own_ || !member.objects || !member.synchronizing)
            continue;
        // The member holds an object once it acknowledged it: a creation sent to a peer that
        // never answers proves nothing. Objects the member is not to receive (its own, relayed by
        // the host) never leave NOT_SENT and are not waited for.
        bool done = true;
        for (u32 i = 0; i < replicated_.size() && done; ++i) {
            const GameObject* object = find_object(replicated_[i]);
            done = member.objects[i].state == object_established || !object ||
                   !receives(member, *object);
        }
        if (done) {
            member.synchronizing = 0;
            raise(0, game_object_sync_done, member.id);
        }
    }
}

// Steps every listed object toward its received values and sorts the ids into arrived and moving.
// An arrived object loses its flag at once and its place in the list at the end, which keeps the
// rule in verify() that a flagged object is listed.
void GameSession::interpolation_step(f32 dt) {
    PodArray<u32> arrived(allocator_);
    PodArray<u32> moving(allocator_);
    for (u32 id : interpolating_) {
        GameObject* object = find_object(id);
        // Gone, or an id left over from an object of a reset session.
        if (!object || !object->interpolating)
            continue;
        if (!object->interpolator) {
            object->interpolating = 0;
            continue;
        }
        if (object->interpolator->step(object->storage, clock_.now, dt)) {
            object->interpolating = 0;
            arrived.push_back(id);
        } else {
            moving.push_back(id);
        }
    }
    // The listeners get every stepped id: those that arrived, then those still moving; then
    // those whose fields without interpolation changed.
    for (u32 id : moving)
        arrived.push_back(id);
    // The number of stepped ids is fixed here, and the search below covers just that part of the
    // array, so an object that was both stepped and received is not passed twice. Ids whose object
    // has gone since are left out.
    u32 stepped = arrived.size();
    for (u32 id : received_) {
        if (find_object(id) &&
            std::find(arrived.begin(), arrived.begin() + stepped, id) == arrived.begin() + stepped)
            arrived.push_back(id);
    }
    received_.clear();
    for (GameSessionListener* listener : listeners_)
        listener->apply_received(dt, arrived.data(), arrived.size());
    // Rebuilt after the listeners ran, from the objects that have not arrived yet.
    interpolating_.clear();
    for (u32 id : moving)
        interpolating_.push_back(id);
}

void GameSession::receive_block(void* context, PeerId sender, u32 sequence, const u8* bytes,
                                u32 size, float delay) {
    // The context buffer contains the bytes of the session pointer, put there by update_receive,
    // and not the session itself. They are copied out because the buffer need not be aligned for a
    // pointer.
    GameSession* self;
    std::memcpy(&self, context, sizeof self);
    self->dispatch(sender, sequence, bytes, size, delay);
}

// The frame time passed in is ignored; the step is measured from the tick source since the last
// reading, so time spent outside this call counts too. The clock advances before anything below
// compares times with it.
void GameSession::update_receive(f32, const RpcReceiver& rpc, const EventReceiver& events) {
    push_receivers(&rpc, &events);
    u64 reading = tick_source().ticks();
    f64 seconds = f64(reading - last_reading_) / f64(tick_source().ticks_per_second());
    clock_.step(seconds);
    f32 delta = f32(seconds);
    last_reading_ = reading;
    settle_takeover();

    // Clears the marks on objects of other owners before new messages come in, so a mark seen
    // later stems from this update. Marks on this peer's own objects are left alone.
    for (auto& entry : objects_) {
        if (entry.value->owner != own_)
            entry.value->updated = 0;
    }
    for (GameSessionListener* listener : listeners_)
        listener->update(delta);
    if (!replicated_.empty())
        run_object_update_job();

    connection_->update(delta);
    ReceiveCallback callback;
    callback.function = &GameSession::receive_block;
    GameSession* self = this;
    std::memcpy(callback.context, &self, sizeof self);
    // Ahead of what the senders send now: what was kept from them is older.
    if (mode0())
        replay_pending_of_members();
    connection_->receive(callback);
    // A handler run during receive() may have retired the session. The rest of the update is
    // skipped then, but the receivers still have to be popped.
    if (retired_) {
        rpc_receivers_.pop_back();
        event_receivers_.pop_back();
        return;
    }

    // From here on the order matters: objects are stepped with what has just arrived, owed
    // messages go out before unsent ones are tried again, and the synchronization check follows
    // both.
    interpolation_step(delta);
    expire_removal_notices(delta);
    send_owed();
    retry_unsent();
    check_synchronization();
    // A disconnect noted earlier is acted on here, after message handling and the walks above,
    // because reset() frees the objects and members they use. The calls below then find an empty
    // member list and no host.
    if (disconnect_pending_)
        end_session_from_host();
    give_up_silent_host();
    if (host_ != own_)
        report_broken_connections();
    if (mode0())
        expire_pending();
    rpc_receivers_.pop_back();
    event_receivers_.pop_back();
}

void GameSession::update_transmit() {
    // Has to finish before joined_ready_ is raised. transmit() calls back into this session as
    // packet writer, and the flag is true during that call alone, so a packet written at another
    // time does not take these values for current ones.
    quantize_updates();
    joined_ready_ = true;
    connection_->transmit();
    joined_ready_ = false;
}

} // namespace korvalin

namespace korvalin {

// Checks the rules that tie the session's containers together and returns false at the first one
// broken. It changes nothing and searches lists inside loops, so its cost grows with the square of
// their sizes.
bool GameSession::verify() const {
    if (members_.size() > max_session_members)
        return false;
    for (u32 i = 0; i < members_.size(); ++i) {
        const SessionPeer& member = members_[i];
        bool other = member.id != own_;
        // Every member but this peer has both an object table and an outbox; this peer has
        // neither. Ids and slots are also unique, since a slot is part of the ids of the objects
        // its member creates.
        if (member.slot >= max_peer_slots || other != (member.objects != nullptr) ||
            other != (member.outbox != nullptr))
            return false;
        for (u32 k = 0; k < i; ++k) {
            if (members_[k].id == member.id || members_[k].slot == member.slot)
                return false;
        }
    }
    // The free-slot ring is current on the host only; elsewhere it is rebuilt on migration.
    bool slot_seen[max_peer_slots] = {};
    for (u32 i = 0; i < free_slots_.size(); ++i) {
        u8 slot = free_slots_[i];
        if (slot >= max_peer_slots || slot_seen[slot])
            return false;
        slot_seen[slot] = true;
        for (const SessionPeer& member : members_) {
            if (host_ == own_ && member.slot == slot)
                return false;
        }
    }
    bool id_seen[max_object_ids] = {};
    // Each number may be in the ring once. The marks are used again below to find a number that is
    // both free and taken by an object of this peer.
    for (u32 i = 0; i < free_ids_.size(); ++i) {
        u16 number = free_ids_[i];
        if (number >= max_object_ids || id_seen[number])
            return false;
        id_seen[number] = true;
    }
    for (const auto& entry : objects_) {
        const GameObject* object = entry.value;
        if (entry.key > 0xFFFF || object->type >= config_->object_types.size())
            return false;
        // A number this peer holds an object of is not free.
        if (object_id_slot(entry.key) == own_slot_ && id_seen[object_id_number(entry.key)])
            return false;
        // A flagged object is in the interpolating list (the step drops it from both).
        if (object->interpolating && std::find(interpolating_.begin(), interpolating_.end(),
                                               entry.key) == interpolating_.end())
            return false;
    }
    // The list and the position map must be exact inverses: sizes agree and every id maps back to
    // its own index. An id listed twice would need two positions and fails. The size limit is also
    // the length of each member's object table.
    if (replicated_.size() > max_object_ids || replicated_.size() != replicated_positions_.size())
        return false;
    for (u32 i = 0; i < replicated_.size(); ++i) {
        const u32* position = replicated_positions_.get(replicated_[i]);
        if (!position || *position != i || !objects_.get(replicated_[i]))
            return false;
    }
    return true;
}

} // namespace korvalin

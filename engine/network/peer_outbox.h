// PeerOutbox: what one member of a game session is sent reliably, and in which order. Every
// creation, destruction, migration, peer list and reliable call to the member goes through it, and
// it answers whether a field update of an object may go to the member.
//
// The rules:
// - Nothing overtakes what the member is owed, and nothing fills its reliable queue past
//   owed_wait_fill: a message that finds either is owed, every later message to the member waits
//   behind it, and the owed ones go in the order they were made, on the main thread, while the
//   queue is at or under owed_wait_fill. A burst (a level that makes thousands of objects at
//   once, a member owed every object as it joins) reaches the member as its queue drains, never
//   in one that would overflow the queue and break its endpoint.
// - An object message is written when it goes (OutboxWriter), from the object as it is then; what
//   it states of the object's identity (serial, owner, counter) is what held when it was owed.
//   Nothing about an id goes before the creation of its object, nor ahead of the owed destruction
//   of the id's previous object.
// - A creation that does not fit in one message when it is to go does not go, nor does anything
//   owed about the object after it: the record goes back to object_not_sent and the creation is
//   owed again, stating the object as it is then, once the object changes.
// - The destruction of an object whose creation still waits as a new object's costs nothing: the
//   creation and everything owed about the object after it are dropped. A creation the member may
//   hold already (held) is followed by the destruction instead.
// - A peer list that does not need its order against object messages (one that only adds or
//   removes members, without relaying) goes at once, unless an earlier list waits or the queue is
//   past owed_overtake_fill; any other list waits behind what is owed, because the objects it ends
//   or hands over were stated under the members it replaces.
// - Field updates travel unreliable and can arrive before the reliable message they follow. Where
//   the host relays, an update carries no type, and a member that does not hold the object cannot
//   read past it: an update goes only once the member acknowledged the creation, or the full
//   migration, that brought it the object (its record is object_established). Without relaying
//   an update may follow a creation that went and is not yet acknowledged: the receiver reads past
//   an object it does not hold, and the acknowledged creation makes the next update carry every
//   field.
// - A member owed more than max_owed_messages messages, or more than max_owed_bytes of lists and
//   calls, acknowledges nothing: its endpoint is given up (Connection::mark_broken), what it was
//   owed is dropped, since a gap would leave it reading a session that is not this one, and the
//   writer is told (the session counts it; the outbox logs the member and the bound). A broken
//   endpoint sends nothing, so the member finds its host silent and gives it up in turn. A broken
//   endpoint is owed nothing.
//
// A member's record of an object (PeerObjectState) follows what its outbox did with the messages
// that bring it the object:
// - object_not_sent: nothing brings it the object: it is the object's owner where the host relays,
//   or the creation did not fit (tried again once the object changes), or, relaying, the member
//   dropped the object and is sent it again.
// - object_create_owed: the creation, or a full migration that brings the object, waits here
//   (send_creation); the record stays so, whatever migrations are owed behind it, until it went.
// - object_create_sent: it went (the writer keeps its message id) and is not yet acknowledged.
// - object_migrate_owed, object_migrate_sent: without relaying, this peer's full migration of its
//   own object to a member that holds it waits here, or went; where the host relays, the short
//   migration to the object's previous owner, which may have written the object until it read it,
//   waits here or went: no update goes to it meanwhile, and the first after it carries every field.
// - object_established: the member acknowledged what brought it the object, however late.
//
// What a member may tell this peer about an object, and why, is gathered in
// game_session_tellers.cpp.
//
// Ownership: the session makes one per member that has a replication table, from
// "game_session", and frees it with the member; what is owed lives in memory made on the first
// message owed and freed whenever nothing is. The Connection and the writer outlive it. Threads:
// the main thread; may_update is read by the transmit tasks too, while the main thread waits.
// Failure: a member that cannot be owed more is given up; nothing returns an error.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/queue.h"
#include "network/game_object.h"

namespace korvalin {

class Allocator;
class Connection;

enum OwedKind : u8 {
    owed_creation = 0,
    owed_destruction = 1,
    owed_migration = 2,      // the short form
    owed_full_migration = 3, // to the new owner, with the values the object has when it goes
    owed_peer_list = 4,
    owed_call = 5,
};

// A message as the outbox keeps it: an object message names the object; a list or a call keeps
// its bytes in the outbox, and its length here.
struct OwedMessage {
    u32 id;       // the object; for a list or a call, its length in bytes
    u32 serial;   // the object's, which tells it from a later object of the same id
    PeerId owner; // creation and destruction: the owner; migration: the new owner
    u32 type;
    u16 counter;
    u8 kind; // OwedKind
    // Creation: the member may hold the object already. Short migration: to the object's
    // previous owner, where the host relays.
    u8 held;
};

// Above this a member's messages wait.
constexpr f32 owed_wait_fill = 0.8f;
// A peer list that may overtake what is owed goes at once up to this: it is small, and the room
// left above it is far more than one.
constexpr f32 owed_overtake_fill = 0.9f;
// More than a session of full lists can owe a member: a creation, a migration and a destruction
// for every place of the replicated list, and again after a host change.
constexpr u32 max_owed_messages = 6 * max_object_ids;
// Lists and calls a member may be owed, in bytes: far more than a reliable queue holds.
constexpr u32 max_owed_bytes = 4u << 20;
// What send_bytes returns for a message that waits: taken, with no message id yet.
constexpr u32 owed_message_taken = 0xFFFFFFFFu;

// Writes and sends an object message as its object is when it goes, and moves the member's record
// of the object on. The game session implements it.
class OutboxWriter {
public:
    virtual ~OutboxWriter() = default;
    // False when a creation did not fit in one message: nothing went, and the record is
    // object_not_sent again.
    virtual bool send_object_message(PeerId member, const OwedMessage& message) = 0;
    // The member could not be owed more and was given up (logged by the outbox).
    virtual void given_up(PeerId member) = 0;
};

class PeerOutbox {
public:
    // relaying: the session's host passes object traffic on (session mode 1).
    PeerOutbox(Allocator& allocator, Connection& connection, OutboxWriter& writer, PeerId member,
               bool relaying);
    ~PeerOutbox();
    PeerOutbox(const PeerOutbox&) = delete;
    PeerOutbox& operator=(const PeerOutbox&) = delete;

    // Goes now (through the writer) when nothing is owed and the member's queue has room; else it
    // is owed.
    void send_object(const OwedMessage& message);
    // A creation, or a full migration that brings the member the object: the record is
    // object_create_owed until it goes.
    void send_creation(PeerObjectState& record, const OwedMessage& message);
    // A list or a reliable call of size bytes (at most a reliable section). keep_order false: a
    // list that may overtake owed object messages (not owed lists). The Connection's message id
    // when it went now, owed_message_taken when it waits, 0 when nothing was taken.
    u32 send_bytes(OwedKind kind, const u8* bytes, u32 size, bool keep_order = true);
    // Owed messages, in order, while the member's queue has room; everything is dropped once its
    // endpoint is broken.
    void drain();

    bool owes() const { return owed_ != nullptr; }
    u32 owed_count() const;
    // Whether a field update of an object may go to the member, by its record of the object.
    bool may_update(const PeerObjectState& record) const;
    // The member is about to be told of the destruction of the object, whose record says its
    // creation or a migration that brings it waits here: false when the member is never to hear
    // of it (a new object's creation still waits: it and everything owed about the object after
    // it are dropped), true when the destruction is due.
    bool destruction_due(u32 id, u32 serial);
    // Drops what is owed about the object: its new owner tells the member of it from now on.
    void drop_about(u32 id, u32 serial);
    // Drops everything owed.
    void clear();

private:
    struct Owed {
        explicit Owed(Allocator& allocator) : queue(allocator), bytes(allocator) {}
        Queue<OwedMessage> queue;
        PodArray<u8> bytes; // the lists' and calls' bytes, in queue order, from read on
        u32 read = 0;
        u32 lists = 0; // lists in the queue
    };

    // Queues an object message; false when it was not kept (the member is broken or given up).
    bool owe(const OwedMessage& message);
    // Queues a list or a call with its bytes.
    void owe_bytes(const OwedMessage& message, const u8* bytes);
    // False when a creation did not fit (what is owed about its object after it is dropped).
    bool send_now(const OwedMessage& message, const u8* bytes);
    bool has_room(f32 fill = owed_wait_fill) const;
    // Logs the bound the member reached (bound of what); a bound of 0: memory ran out.
    void give_up(const char* what, u32 bound);

    Allocator* allocator_;
    Connection* connection_;
    OutboxWriter* writer_;
    PeerId member_;
    bool relaying_;
    Owed* owed_ = nullptr;
};

} // namespace korvalin

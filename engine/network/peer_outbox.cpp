/*
 * Decides, message by message, whether something for one member goes out at once or joins a queue
 * that keeps the order. Sends go straight through while nothing is owed and the reliable buffer
 * has room; otherwise the message is queued, with the bytes of lists and calls in a store beside
 * it. Draining pops from the front until the buffer fills, so it has to be called repeatedly for
 * owed messages to leave. Reaching a bound or running out of memory ends in giving the member up.
 */
#include "network/peer_outbox.h"

#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "network/connection.h"

#include <cstring>

namespace korvalin {

namespace {

bool carries_bytes(u8 kind) {
    return kind == owed_peer_list || kind == owed_call;
}

// The kind is tested first because a list or call keeps its byte length in id: a 40-byte call must
// not pass for object 40.
bool names(const OwedMessage& message, u32 id, u32 serial) {
    return !carries_bytes(message.kind) && message.id == id && message.serial == serial;
}

} // namespace

PeerOutbox::PeerOutbox(Allocator& allocator, Connection& connection, OutboxWriter& writer,
                       PeerId member, bool relaying)
    : allocator_(&allocator), connection_(&connection), writer_(&writer), member_(member),
      relaying_(relaying) {}

PeerOutbox::~PeerOutbox() {
    clear();
}

// A broken endpoint never has room, so new object messages fall through to owe, which drops them,
// and the drain loop stops.
bool PeerOutbox::has_room(f32 fill) const {
    return !connection_->is_broken(member_) && connection_->reliable_buffer_fill(member_) <= fill;
}

void PeerOutbox::send_object(const OwedMessage& message) {
    if (owed_ || !has_room())
        owe(message);
    else
        writer_->send_object_message(member_, message);
}

// The record is set before sending, since the writer may move it on within the call; setting it
// afterwards would overwrite that newer state.
void PeerOutbox::send_creation(PeerObjectState& record, const OwedMessage& message) {
    record = fresh_object_state(object_create_owed);
    record.brought_counter = message.counter;
    send_object(message);
}

u32 PeerOutbox::send_bytes(OwedKind kind, const u8* bytes, u32 size, bool keep_order) {
    // With the buffer at 0.85, nothing owed and no list waiting, an ordered message waits (above
    // 0.8) while a list that may overtake goes (not above 0.9).
    bool waits = keep_order ? owed_ || !has_room()
                            : (owed_ && owed_->lists > 0) || !has_room(owed_overtake_fill);
    if (!waits)
        return connection_->send_reliable(member_, bytes, size);
    owe_bytes({size, 0, 0, 0, 0, kind, 0}, bytes);
    // Giving up frees owed_, so a null pointer here means the message was not kept.
    return owed_ ? owed_message_taken : 0;
}

bool PeerOutbox::send_now(const OwedMessage& message, const u8* bytes) {
    if (carries_bytes(message.kind)) {
        connection_->send_reliable(member_, bytes, message.id);
        return true;
    }
    return writer_->send_object_message(member_, message);
}

bool PeerOutbox::owe(const OwedMessage& message) {
    // A broken endpoint takes nothing more: nothing is kept for it.
    if (connection_->is_broken(member_))
        return false;
    if (!owed_)
        owed_ = make_object<Owed>(*allocator_, *allocator_);
    if (owed_ && owed_->queue.size() >= max_owed_messages) {
        give_up("messages", max_owed_messages);
        return false;
    }
    if (owed_ && owed_->queue.push_back(message))
        return true;
    // What is not kept would leave a gap in what the member reads: it is given up.
    give_up(nullptr, 0);
    return false;
}

void PeerOutbox::owe_bytes(const OwedMessage& message, const u8* bytes) {
    if (!owe(message))
        return;
    // The queue entry is already in place, so the failure paths below must remove it or drop
    // everything; an entry without its bytes would shift every later read of the store.
    PodArray<u8>& store = owed_->bytes;
    // What went already is let go of once it is most of the store.
    if (owed_->read > 0 && owed_->read * 2 >= store.size()) {
        // With 600 of 1000 bytes sent, the remaining 400 move to the front and read returns to 0.
        // Waiting for half keeps the bytes moved no larger than the bytes already sent.
        std::memmove(store.data(), store.data() + owed_->read, store.size() - owed_->read);
        store.resize(store.size() - owed_->read);
        owed_->read = 0;
    }
    u32 at = store.size();
    // Only unsent bytes count against the bound.
    if (at - owed_->read + message.id > max_owed_bytes) {
        give_up("bytes of lists and calls", max_owed_bytes);
        return;
    }
    if (!store.resize(at + message.id)) {
        owed_->queue.pop_back();
        give_up(nullptr, 0);
        return;
    }
    std::memcpy(store.data() + at, bytes, message.id);
    owed_->lists += message.kind == owed_peer_list;
}

void PeerOutbox::give_up(const char* what, u32 bound) {
    if (bound)
        log_info("network", "member %llx given up: it would be owed more than %u %s",
                 (unsigned long long)member_, bound, what);
    else
        log_info("network", "member %llx given up: no memory for what it is owed",
                 (unsigned long long)member_);
    // Broken first, then cleared, then reported: by the time the writer hears of it, the outbox
    // holds nothing and accepts nothing for this member.
    connection_->mark_broken(member_);
    clear();
    writer_->given_up(member_);
}

void PeerOutbox::drain() {
    // Both owed_ and the room are tested again each round: a send uses up buffer, and drop_about
    // may free owed_ altogether.
    while (owed_ && !owed_->queue.empty() && has_room()) {
        OwedMessage message = owed_->queue.pop_front();
        const u8* bytes = nullptr;
        if (carries_bytes(message.kind)) {
            // The store follows queue order, so the front message's bytes start at read; advancing
            // read leaves them in place for the send below.
            bytes = owed_->bytes.data() + owed_->read;
            owed_->read += message.id;
            owed_->lists -= message.kind == owed_peer_list;
        }
        // A creation that did not fit is owed again as the object is then: nothing owed about
        // the object after it may go ahead of it.
        if (!send_now(message, bytes))
            drop_about(message.id, message.serial);
    }
    if (owed_ && (owed_->queue.empty() || connection_->is_broken(member_)))
        clear();
}

u32 PeerOutbox::owed_count() const {
    return owed_ ? owed_->queue.size() : 0;
}

bool PeerOutbox::may_update(const PeerObjectState& record) const {
    if (relaying_)
        return record.state == object_established;
    return record.state == object_create_sent || record.state == object_established;
}

bool PeerOutbox::destruction_due(u32 id, u32 serial) {
    if (!owed_)
        return true;
    Queue<OwedMessage>& queue = owed_->queue;
    for (u32 i = queue.size(); i-- > 0;) {
        if (!names(queue[i], id, serial) || queue[i].kind != owed_creation)
            continue;
        // One that may hold the object reads its creation and then the destruction.
        if (queue[i].held)
            return true;
        // Walking backwards keeps the unvisited indices valid across erases. From creation A,
        // call, migration A, creation B, the call and creation B remain, in order.
        for (u32 k = queue.size(); k-- > i;) {
            if (names(queue[k], id, serial))
                queue.erase(k);
        }
        if (queue.empty())
            clear();
        return false;
    }
    return true;
}

void PeerOutbox::drop_about(u32 id, u32 serial) {
    if (!owed_)
        return;
    Queue<OwedMessage>& queue = owed_->queue;
    for (u32 i = queue.size(); i-- > 0;) {
        if (names(queue[i], id, serial))
            queue.erase(i);
    }
    if (queue.empty())
        clear();
}

void PeerOutbox::clear() {
    if (owed_)
        delete_object(*allocator_, owed_);
    // Null is what tells the senders that nothing waits, so an emptied queue must not linger, or
    // later messages would be queued behind nothing.
    owed_ = nullptr;
}

} // namespace korvalin

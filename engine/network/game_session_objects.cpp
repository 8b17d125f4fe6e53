// The session's object table: objects held and replicated, the free-id ring, the unheld types, the
// object messages read from members and the creations and migrations written to them.
#include "foundation/log.h"
#include "network/bit_stream.h"
#include "network/endpoint.h"
#include "network/field_encoding.h"
#include "network/field_interpolator.h"
#include "network/game_session.h"
#include "network/session_wire.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace korvalin {

namespace {

// Orders objects by creation across every session of the process. It wraps after 2^32 creations,
// days of a busy server, so serials are compared as ages (collect_newest_first).
std::atomic<u32> object_serial{0};

bool interpolates(const NetworkFieldType& type) {
    return type.interpolated && type.kind <= field_quaternion;
}

u64 read_field_mask(u32 count, BitStream& reader) {
    if (count == 0)
        return 0;
    if (count <= 32)
        return reader.read_bits(count);
    u64 low = reader.read_bits(32);
    return low | u64(reader.read_bits(count - 32)) << 32;
}

} // namespace

void GameSession::set_next_object_serial(u32 serial) {
    object_serial.store(serial, std::memory_order_relaxed);
}

GameObject* GameSession::find_object(u32 id) {
    GameObject** object = objects_.get(id);
    return object ? *object : nullptr;
}

u32 GameSession::read_type_index(BitStream& reader) {
    return type_index_width_ ? reader.read_bits(type_index_width_) : 0;
}

void GameSession::write_type_index(u32 type, BitStream& writer) {
    if (type_index_width_)
        writer.write_bits(type, type_index_width_);
}

bool GameSession::receives(const SessionPeer& member, const GameObject& object) const {
    if (member.id == own_)
        return false;
    if (mode0())
        return true;
    if (!is_host())
        return member.id == host_;
    return object.owner == own_ || member.id != object.owner;
}

GameObject* GameSession::add_object(u32 id, u32 type, PeerId owner) {
    const GameObjectType& object_type = config_->object_types[type];
    GameObject* object = korvalin::make_object<GameObject>(object_allocator_);
    if (!object)
        return nullptr;
    std::memset(object, 0, sizeof *object);
    object->serial = object_serial.fetch_add(1, std::memory_order_relaxed);
    object->type = type;
    object->owner = owner;
    object->storage_size = object_type.storage_size;
    object->last_packet = -1;
    if (object_type.storage_size) {
        object->storage =
            static_cast<u8*>(object_allocator_.allocate(object_type.storage_size, 16).pointer);
        if (!object->storage) {
            delete_object(object_allocator_, object);
            return nullptr;
        }
        std::memcpy(object->storage, config_->default_fields(object_type),
                    object_type.storage_size);
    }
    if (!objects_.set(id, object)) {
        free_object(object);
        return nullptr;
    }
    // A new object of the id: what ended before says nothing of it, and a member that holds it
    // must not read the earlier end again.
    dropped_counters_.erase(id);
    told_ends_.erase(id);
    return object;
}

void GameSession::free_object(GameObject* object) {
    if (object->storage)
        object_allocator_.deallocate(object->storage);
    if (object->interpolator)
        delete_object(object_allocator_, object->interpolator);
    delete_object(object_allocator_, object);
}

void GameSession::drop_object(u32 id, GameObject* object) {
    unheld_types_.set(id, object->type);
    dropped_counters_.set(id, object->migration_counter);
    objects_.erase(id);
    free_object(object);
}

bool GameSession::take_free_id(u32 number) {
    for (u32 i = 0; i < free_ids_.size(); ++i) {
        if (free_ids_[i] == number) {
            free_ids_.erase(i);
            return true;
        }
    }
    return false;
}

void GameSession::return_free_id(u32 id) {
    if (object_id_slot(id) != own_slot_)
        return;
    u32 number = object_id_number(id);
    for (u32 i = 0; i < free_ids_.size(); ++i) {
        if (free_ids_[i] == number)
            return;
    }
    free_ids_.push_back(u16(number));
}

// Keeps the order: later entries, their positions and every member's records move down by one.
void GameSession::remove_replicated(u32 id) {
    const u32* at = replicated_positions_.get(id);
    if (!at)
        return;
    u32 position = *at;
    replicated_positions_.erase(id);
    u32 last = replicated_.size() - 1;
    replicated_.erase(replicated_.begin() + position);
    for (u32 k = position; k < replicated_.size(); ++k)
        replicated_positions_.set(replicated_[k], k);
    for (SessionPeer& member : members_) {
        if (member.objects && position < last)
            std::memmove(member.objects + position, member.objects + position + 1,
                         (last - position) * sizeof(PeerObjectState));
    }
}

// Moves the last entry into the vacated position.
void GameSession::remove_replicated_unordered(u32 id) {
    const u32* at = replicated_positions_.get(id);
    if (!at)
        return;
    u32 position = *at;
    replicated_positions_.erase(id);
    u32 last = replicated_.size() - 1;
    if (position != last) {
        replicated_[position] = replicated_[last];
        replicated_positions_.set(replicated_[position], position);
        for (SessionPeer& member : members_) {
            if (member.objects)
                member.objects[position] = member.objects[last];
        }
    }
    replicated_.pop_back();
}

bool GameSession::append_replicated(u32 id) {
    if (replicated_.size() >= max_object_ids)
        return false;
    u32 size = replicated_.size();
    replicated_.push_back(id);
    if (replicated_.size() == size)
        return false;
    if (!replicated_positions_.set(id, size)) {
        replicated_.pop_back();
        return false;
    }
    return true;
}

void GameSession::collect_newest_first(PodArray<u32>& ids, PeerId owner, bool all) {
    for (auto& entry : objects_) {
        if (all || entry.value->owner == owner)
            ids.push_back(entry.key);
    }
    // Newest first is youngest first: an age is the serials handed out since the object's, exact
    // across the serial's wrap for every object made within the process's last 2^32 creations.
    u32 next = object_serial.load(std::memory_order_relaxed);
    std::sort(ids.begin(), ids.end(), [this, next](u32 a, u32 b) {
        return u32(next - find_object(a)->serial) < u32(next - find_object(b)->serial);
    });
}

void GameSession::destroy_objects_of(PeerId owner) {
    PodArray<u32> ids(allocator_);
    collect_newest_first(ids, owner, false);
    for (u32 id : ids) {
        GameObject* object = find_object(id);
        tell_end_of_announced(id, *object, object->migration_counter);
        // A lost host may have passed the list that ends it on to some members only.
        if (!mode0() && (!is_host() || settling()))
            remember_end(id, object->migration_counter, object_id_slot(id) == own_slot_);
        notify(id, 1, owner);
        raise(id, game_object_destroyed, owner);
        remove_replicated(id);
        drop_object(id, object);
    }
}

void GameSession::tell_end_of_announced(u32 id, const GameObject& object, u16 counter) {
    i32 host = member_index(host_);
    if (object.announced_again && !mode0() && !is_host() && host >= 0 && members_[u32(host)].outbox)
        members_[u32(host)].outbox->send_object(
            {id, no_game_object, own_, 0, counter, owed_destruction, 0});
}

void GameSession::write_field_values(const GameObject& object, BitStream& writer) {
    korvalin::write_object_fields(*config_, config_->object_types[object.type], object.storage,
                                  writer, ~u64(0), object.interpolator);
}

u32 GameSession::write_object_created(u32 id, const GameObject& object) {
    BitStream writer;
    writer.init(message_, sizeof message_);
    writer.write_u8(session_object_created);
    write_type_index(object.type, writer);
    writer.write_bits(id, 16);
    write_aligned_u16(writer, object.migration_counter);
    write_aligned_u64(writer, object.owner);
    write_field_values(object, writer);
    return writer.overflowed() ? 0 : writer.bytes_used();
}

u32 GameSession::write_object_migrated(u32 id, const GameObject& object, u32 form, PeerId owner,
                                       u16 counter) {
    BitStream writer;
    writer.init(message_, sizeof message_);
    writer.write_u8(session_object_migrated);
    writer.write_bits(id, 16);
    writer.write_bits(form, 1);
    write_aligned_u64(writer, owner);
    write_aligned_u16(writer, counter);
    if (form) {
        write_type_index(object.type, writer);
        write_aligned_u32(writer, object.version);
        write_field_values(object, writer);
    }
    return writer.overflowed() ? 0 : writer.bytes_used();
}

void GameSession::send_creation(u32 member, u32 position, bool held) {
    SessionPeer& peer = members_[member];
    u32 id = replicated_[position];
    OwedMessage creation = owed_object_message(id, *find_object(id), owed_creation);
    creation.held = held;
    peer.outbox->send_creation(peer.objects[position], creation);
}

OwedMessage GameSession::owed_object_message(u32 id, const GameObject& object,
                                             OwedKind kind) const {
    return {id, object.serial, object.owner, object.type, object.migration_counter, kind, 0};
}

void GameSession::drop_owed_about(u32 id, u32 serial) {
    for (SessionPeer& member : members_) {
        if (member.outbox)
            member.outbox->drop_about(id, serial);
    }
}

bool GameSession::send_object_message(PeerId to, const OwedMessage& message) {
    i32 index = member_index(to);
    SessionPeer* member = index >= 0 ? &members_[u32(index)] : nullptr;
    // The object the message was owed for, while it lives; a later one of the same id is another
    // (its serial is another for the process's next 2^32 creations, far more than are made while
    // a message waits in an outbox).
    GameObject* live = find_object(message.id);
    if (live && live->serial != message.serial)
        live = nullptr;
    const u32* position = live ? replicated_positions_.get(message.id) : nullptr;
    PeerObjectState* record =
        position && member && member->objects ? &member->objects[*position] : nullptr;
    if (message.kind == owed_destruction) {
        u8 bytes[5] = {session_object_destroyed, u8(message.id), u8(message.id >> 8),
                       u8(message.counter >> 8), u8(message.counter)};
        send_to(to, bytes, sizeof bytes);
        return true;
    }
    if (message.kind == owed_full_migration) {
        // Gone since: its new owner was never to be told of a destruction either.
        u32 size =
            live ? write_object_migrated(message.id, *live, 1, message.owner, message.counter) : 0;
        if (!size)
            return true;
        u32 sent = connection_->send_reliable(to, message_, size);
        if (!record)
            return true;
        if (live->owner == own_ && record->state == object_migrate_owed) {
            // This peer's own migration, without relaying: the member holds the object as this
            // peer's once the message is acknowledged.
            record->state = object_migrate_sent;
            record->migrate_message = sent;
        } else if (!mode0() && record->state == object_create_owed) {
            // The relaying host's to the new owner: it holds the object once it acknowledged this.
            *record = fresh_object_state(object_create_sent);
            record->create_message = sent;
            record->brought_counter = message.counter;
        }
        return true;
    }
    // A creation states the object as it was when owed, with its values now, or the type's
    // default values once it is gone (a holder skips them, a destruction follows).
    const GameObjectType& type = config_->object_types[message.type];
    GameObject stated;
    std::memset(&stated, 0, sizeof stated);
    stated.type = message.type;
    stated.owner = message.owner;
    stated.migration_counter = message.counter;
    stated.storage = live ? live->storage : const_cast<u8*>(config_->default_fields(type));
    stated.storage_size = type.storage_size;
    stated.interpolator = live ? live->interpolator : nullptr;
    if (message.kind == owed_migration) {
        u32 size = write_object_migrated(message.id, stated, 0, message.owner, message.counter);
        u32 sent = size ? connection_->send_reliable(to, message_, size) : 0;
        // The relaying host's to the previous owner, which gets every field once it read this:
        // also where the message that brought it the object went or was acknowledged after the
        // migration was owed (it may have written as the owner until it read this).
        bool previous_owner = record && (record->state == object_migrate_owed ||
                                         (message.held && (record->state == object_create_sent ||
                                                           record->state == object_established)));
        if (!mode0() && previous_owner) {
            record->state = object_migrate_sent;
            record->migrate_message = sent;
        }
        return true;
    }
    u32 size = write_object_created(message.id, stated);
    if (size == 0 || size > max_reliable_section) {
        // Tried again once the object changes (an array that shrinks); logged once.
        if (live) {
            if (!(live->oversized & 2))
                log_info("network", "object %u does not fit in a message", message.id);
            live->oversized = 3;
        }
        if (record)
            send_again(*record);
        return false;
    }
    u32 sent = connection_->send_reliable(to, message_, size);
    if (record) {
        *record = fresh_object_state(object_create_sent);
        record->create_message = sent;
        record->brought_counter = message.counter;
    }
    return true;
}

void GameSession::changed(GameObject& object) {
    // A creation that did not fit may now.
    if (object.oversized & 1) {
        object.oversized &= ~u8(1);
        retry_unsent_ = true;
    }
}

void GameSession::send_owed() {
    for (SessionPeer& member : members_) {
        if (member.outbox)
            member.outbox->drain();
    }
}

void GameSession::send_again(PeerObjectState& record) {
    record = fresh_object_state(object_not_sent);
    retry_unsent_ = true;
}

void GameSession::retry_unsent() {
    if (!retry_unsent_)
        return;
    retry_unsent_ = false;
    for (u32 position = 0; position < replicated_.size(); ++position) {
        GameObject* object = find_object(replicated_[position]);
        if (!object || (object->oversized & 1))
            continue;
        for (u32 m = 0; m < members_.size(); ++m) {
            SessionPeer& member = members_[m];
            if (member.objects && member.objects[position].state == object_not_sent &&
                receives(member, *object))
                send_creation(m, position, tells_again(member));
        }
    }
}

bool GameSession::destruction_due(SessionPeer& member, u32 position, u32 id,
                                  const GameObject& object) {
    if (!member.objects)
        return true;
    u32 state = member.objects[position].state;
    if (state == object_not_sent)
        return false;
    if (state != object_create_owed)
        return true;
    return member.outbox->destruction_due(id, object.serial);
}

void GameSession::send_whole_to_host(u32 id, GameObject& object) {
    const u32* position = replicated_positions_.get(id);
    i32 host = member_index(host_);
    if (!position || host < 0 || !members_[u32(host)].objects)
        return;
    PeerObjectState& record = members_[u32(host)].objects[*position];
    for (i32& packet : record.packets)
        packet = -1;
    record.acked_version = 0;
    // A version the record does not hold, so that the next update goes.
    object.version = next_version(object.version);
}

// Received values of interpolated fields become targets; the interpolator starts at them.
void GameSession::seed_interpolator(GameObject& object) {
    const GameObjectType& type = config_->object_types[object.type];
    if (object.interpolator || !has_interpolated_fields(*config_, type))
        return;
    auto* interpolator = korvalin::make_object<FieldInterpolator>(object_allocator_, *config_, type,
                                                                  object_allocator_);
    if (interpolator && !interpolator->valid()) {
        delete_object(object_allocator_, interpolator);
        interpolator = nullptr;
    }
    object.interpolator = interpolator;
    if (!interpolator)
        return;
    for (u32 i = 0; i < type.field_count(); ++i) {
        if (interpolates(config_->field_type(type, i)))
            interpolator->set_target(i, clock_.now, object.storage + type.field_offset(i));
    }
}

void GameSession::receive_object_created(PeerId sender, BitStream& reader) {
    u32 type = read_type_index(reader);
    u32 id = reader.read_bits(16);
    u16 counter = read_aligned_u16(reader);
    PeerId owner = read_aligned_u64(reader);
    if (reader.overflowed() || type >= config_->object_types.size()) {
        mark_broken(sender, reader);
        return;
    }
    if (GameObject* held = find_object(id)) {
        HeldCreation verdict = creation_of_held(sender, *held, type, owner, counter);
        if (verdict == held_later_owner) {
            read_object_fields(*config_, config_->object_types[type], held->storage, reader);
            if (reader.overflowed()) {
                mark_broken(sender, reader);
                return;
            }
            changed(*held);
            take_migration(id, held, owner, counter);
            // A relaying host passes the migration on behind what each member is owed about the
            // object (a creation that went or waits keeps its place, and a destruction follows
            // it); a member not yet sent the object gets its creation as it is then.
            const u32* position = replicated_positions_.get(id);
            if (mode0() || !is_host() || !position)
                return;
            OwedMessage migration = owed_object_message(id, *held, owed_migration);
            for (SessionPeer& member : members_) {
                if (!member.objects || member.id == owner)
                    continue;
                if (member.objects[*position].state == object_not_sent)
                    retry_unsent_ = true;
                else
                    member.outbox->send_object(migration);
            }
            return;
        }
        if (verdict == held_fault) {
            mark_broken(sender, reader);
            return;
        }
        skip_object_fields(*config_, config_->object_types[type], reader);
        if (reader.overflowed())
            mark_broken(sender, reader);
        else if (migration_before(counter, held->migration_counter))
            tell_host_what_is_held(sender, id, *held);
        return;
    }
    // An object that migrated and ended here, announced again by an owner from before that (after
    // a takeover a member announces what it held to the new host, which may have handed it on and
    // seen it end since): the end reaches the sender too. A new host that announces it from before
    // the lost host ended it is told of the end.
    if (counter != 0 && ended_here(id, counter)) {
        skip_object_fields(*config_, config_->object_types[type], reader);
        if (reader.overflowed())
            mark_broken(sender, reader);
        else
            tell_host_of_end(sender, id, counter);
        return;
    }
    if (!may_announce(sender, id, owner, counter)) {
        mark_broken(sender, reader);
        return;
    }
    // A relaying host with no place left in its list could not pass the object on.
    bool relay = !mode0() && is_host() && owner != own_;
    if (relay && replicated_.size() >= max_object_ids) {
        mark_broken(sender, reader);
        return;
    }
    bool took = object_id_slot(id) == own_slot_ && take_free_id(object_id_number(id));
    GameObject* object = add_object(id, type, owner);
    if (!object) {
        log_info("network", "no memory for object %u", id);
        if (took)
            free_ids_.push_back(u16(object_id_number(id)));
        mark_broken(sender, reader);
        return;
    }
    read_object_fields(*config_, config_->object_types[type], object->storage, reader);
    if (reader.overflowed()) {
        objects_.erase(id);
        free_object(object);
        if (took)
            free_ids_.push_back(u16(object_id_number(id)));
        mark_broken(sender, reader);
        return;
    }
    object->migration_counter = counter;
    seed_interpolator(*object);
    if (relay) {
        if (append_replicated(id)) {
            u32 position = replicated_.size() - 1;
            for (u32 m = 0; m < members_.size(); ++m) {
                SessionPeer& member = members_[m];
                if (!member.objects)
                    continue;
                // A member the object does not go to (its owner) holds it already. One that was in
                // the session before this peer took over may hold it from the old host: a
                // destruction follows its creation even while the creation waits.
                member.objects[position] = fresh_object_state(object_established);
                if (receives(member, *object))
                    send_creation(m, position, tells_again(member));
            }
        } else {
            ++drops_.relay_full;
        }
    }
    notify(id, 0, owner);
    raise(id, game_object_created, owner);
}

void GameSession::restart_packet_order() {
    for (auto& entry : objects_) {
        if (entry.value->owner != own_)
            entry.value->last_packet = -1;
    }
}

void GameSession::start_relaying(bool was_member) {
    restart_packet_order();
    took_over_ = true;
    // What this peer destroyed, or read the end of, that the lost host may not have passed on:
    // any member may hold it. Ahead of the creations below: an id may have been taken since by a
    // new object.
    for (SessionPeer& member : members_) {
        if (member.outbox)
            tell_ends_again(member, true, max_peer_slots);
    }
    open_told_again_window();
    // What this peer replicated already as a member went to the old host alone: a record that
    // says another member holds it (set when the object migrated here) is no word of that member.
    for (u32 position = 0; was_member && position < replicated_.size(); ++position) {
        for (SessionPeer& member : members_) {
            if (member.objects && member.objects[position].state == object_established)
                member.objects[position] = fresh_object_state(object_not_sent);
        }
    }
    // Oldest first, the order in which the members saw them created.
    PodArray<u32> ids(allocator_);
    collect_newest_first(ids, 0, true);
    for (u32 k = ids.size(); k-- > 0;) {
        u32 id = ids[k];
        GameObject* object = find_object(id);
        if (replicated_positions_.get(id))
            continue;
        if (!append_replicated(id)) {
            ++drops_.relay_full;
            continue;
        }
        u32 position = replicated_.size() - 1;
        for (SessionPeer& member : members_) {
            // The owner holds its object; the others may not have had it from the old host.
            if (member.objects)
                member.objects[position] = fresh_object_state(
                    member.id == object->owner ? object_established : object_not_sent);
        }
    }
    for (u32 position = 0; position < replicated_.size(); ++position) {
        GameObject* object = find_object(replicated_[position]);
        for (u32 m = 0; m < members_.size(); ++m) {
            SessionPeer& member = members_[m];
            if (object && member.objects && member.objects[position].state == object_not_sent &&
                receives(member, *object))
                send_creation(m, position, true);
        }
    }
    // An object that migrated to a member may have done so by a message the lost host never
    // passed on to it: the owner is sent the migration again, which it skips when it holds the
    // object at that counter already.
    for (u32 position = 0; was_member && position < replicated_.size(); ++position) {
        GameObject* object = find_object(replicated_[position]);
        i32 owner = object ? member_index(object->owner) : -1;
        if (!object || object->migration_counter == 0 || owner < 0 || object->owner == own_ ||
            !members_[u32(owner)].objects)
            continue;
        SessionPeer& member = members_[u32(owner)];
        member.outbox->send_creation(
            member.objects[position],
            owed_object_message(replicated_[position], *object, owed_full_migration));
    }
}

void GameSession::receive_object_destroyed(PeerId sender, BitStream& reader) {
    u32 id = reader.read_bits(16);
    u16 counter = read_aligned_u16(reader);
    if (reader.overflowed()) {
        mark_broken(sender, reader);
        return;
    }
    GameObject* object = find_object(id);
    if (!object) {
        if (!may_end_unheld(sender, id)) {
            mark_broken(sender, reader);
            return;
        }
        // A host that took over passes an end told again on to the members from before, any of
        // which may hold the object from the lost host, and to members it admitted since, which
        // may have been members under the lost host (not of ids of their own slot: their own
        // objects). News of the object at that counter is late from now on.
        if (told_again_after_takeover(sender) && is_host())
            pass_on_unheld_end(sender, id, counter);
        return;
    }
    HeldEnd verdict = may_end(sender, *object, counter);
    if (verdict == end_fault) {
        mark_broken(sender, reader);
        return;
    }
    if (verdict == end_older) {
        // Where the host relays, a member that destroyed it as its owner while the host handed it
        // on holds it no more and is sent it again, as the new owner's. Handed back to it, it is
        // brought back by the full migration its record follows. Where what brings it the object
        // states a later counter than its end, it ended what it held before it read that (an own
        // end told again after a takeover): it holds the object once it read it.
        const u32* position = replicated_positions_.get(id);
        i32 from = member_index(sender);
        PeerObjectState* record = !mode0() && is_host() && position && from >= 0 &&
                                          members_[u32(from)].objects && sender != object->owner
                                      ? &members_[u32(from)].objects[*position]
                                      : nullptr;
        bool brought_later =
            record && migration_after(record->brought_counter, counter) &&
            (record->state == object_create_owed || record->state == object_create_sent ||
             record->state == object_established);
        if (record && !brought_later)
            send_again(*record);
        return;
    }
    if (sender == host_)
        tell_end_of_announced(id, *object, counter);
    end_object(id, object, verdict == end_by_later_owner ? sender : object->owner, counter);
}

void GameSession::pass_on_unheld_end(PeerId sender, u32 id, u16 counter) {
    // Ended here at that counter or a later one, or passed on so already: the members were told.
    const u16* known = dropped_counters_.get(id);
    if (known && !migration_after(counter, *known))
        return;
    u16* ended = dropped_counters_.get_or_insert(id);
    if (ended && migration_before(*ended, counter))
        *ended = counter;
    remember_end(id, counter, false);
    OwedMessage gone = {id, no_game_object, sender, 0, counter, owed_destruction, 0};
    for (SessionPeer& member : members_) {
        if (member.outbox && member.id != sender &&
            (member.tells_again == member_at_takeover || object_id_slot(id) != member.slot))
            member.outbox->send_object(gone);
    }
}

void GameSession::end_object(u32 id, GameObject* object, PeerId owner, u16 counter) {
    // It ended at the counter its end states: news of it at that counter is late.
    object->migration_counter = counter;
    // Should the host be lost before every member heard of it, this peer tells them again if it
    // takes over; a host that took over tells the members it admits.
    if (!mode0() && (!is_host() || settling()))
        remember_end(id, counter, object_id_slot(id) == own_slot_);
    notify(id, 1, owner);
    raise(id, game_object_destroyed, owner);
    if (!mode0() && is_host()) {
        OwedMessage gone = owed_object_message(id, *object, owed_destruction);
        const u32* position = replicated_positions_.get(id);
        for (SessionPeer& member : members_) {
            if (!member.outbox)
                continue;
            bool held_owner = member.id == object->owner;
            u32 state = position ? member.objects[*position].state : u32(object_not_sent);
            // The owner may hold the object still where another member's word ended it, or where
            // it ended what it held before a message that brings it the object again has reached
            // it (not of its own slot's ids, which it may have used again since).
            bool brought_again = state == object_create_owed || state == object_create_sent;
            if (held_owner &&
                (owner != object->owner || (brought_again && object_id_slot(id) != member.slot))) {
                if (!brought_again || destruction_due(member, *position, id, *object))
                    member.outbox->send_object(gone);
                continue;
            }
            if (receives(member, *object) &&
                (!position || destruction_due(member, *position, id, *object)))
                member.outbox->send_object(gone);
        }
    }
    remove_replicated(id);
    return_free_id(id);
    drop_object(id, object);
}

void GameSession::receive_object_fields(PeerId sender, u32 sequence, f32 delay, BitStream& reader) {
    u32 id = reader.read_bits(16);
    u32 type = mode0() ? read_type_index(reader) : 0;
    if (reader.overflowed()) {
        mark_broken(sender, reader);
        return;
    }
    GameObject* object = find_object(id);
    bool discard = false;
    if (!object) {
        discard = true;
        if (!mode0()) {
            const u32* unheld = unheld_types_.get(id);
            if (!unheld) {
                mark_broken(sender, reader);
                return;
            }
            type = *unheld;
        }
    } else {
        type = object->type;
        discard = !may_write(sender, *object);
    }
    if (type >= config_->object_types.size()) {
        mark_broken(sender, reader);
        return;
    }
    const GameObjectType& object_type = config_->object_types[type];
    bool stale = false;
    if (!discard) {
        // Packet numbers compare over their wrap. Packet 2^32 - 1 reads as none applied, which
        // once a wrap lets one late update through.
        stale = object->last_packet != -1 && counter_before(sequence, u32(object->last_packet));
        if (!stale) {
            object->last_packet = i32(sequence);
            object->taken_unheard = 0;
        }
    }
    bool relay = !discard && !mode0() && is_host() && object->owner != own_;
    u64 mask = read_field_mask(object_type.field_count(), reader);
    for (u32 i = 0; i < object_type.field_count() && !reader.overflowed(); ++i) {
        if (!(mask >> i & 1))
            continue;
        const NetworkFieldType& field = config_->field_type(object_type, i);
        if (field.kind == field_string)
            continue;
        if (stale || discard) {
            skip_field_value(*config_, field, reader);
            continue;
        }
        u8* value = scratch_.data();
        read_field_value(value, *config_, field, reader);
        if (reader.overflowed())
            break;
        if (object->interpolator && interpolates(field)) {
            const void* target = object->interpolator->target_value(i);
            if (relay && field_value_differs(*config_, field, target, value)) {
                object->version = next_version(object->version);
                object->stamps[i] = object->version;
                changed(*object);
            }
            object->interpolator->set_target(i, clock_.now + lag_compensation_ - delay, value);
            if (!object->interpolating) {
                object->interpolating = 1;
                interpolating_.push_back(id);
            }
            object->updated = 1;
        } else if (update_field_value(*config_, field,
                                      object->storage + object_type.field_offset(i), value)) {
            if (relay) {
                object->version = next_version(object->version);
                object->stamps[i] = object->version;
                changed(*object);
            }
            if (object->owner != own_) {
                object->updated = 1;
                // Fields without interpolation reach the listeners too, after this receive.
                if (std::find(received_.begin(), received_.end(), id) == received_.end())
                    received_.push_back(id);
            }
        }
    }
    reader.align();
    if (reader.overflowed())
        mark_broken(sender, reader);
}

void GameSession::receive_object_migrated(PeerId sender, BitStream& reader) {
    apply_migration(sender, reader);
}

void GameSession::apply_migration(PeerId sender, BitStream& reader) {
    u32 id = reader.read_bits(16);
    u32 form = reader.read_bits(1);
    PeerId owner = read_aligned_u64(reader);
    u16 counter = read_aligned_u16(reader);
    if (reader.overflowed()) {
        mark_broken(sender, reader);
        return;
    }
    if (!may_migrate(sender, owner)) {
        if (form && told_migration(sender))
            take_told_migration(sender, id, owner, counter, reader);
        else
            mark_broken(sender, reader);
        return;
    }
    bool relaying_host = !mode0() && is_host();
    // Gaining an object means replicating it: without a place in the list it cannot be taken.
    if (owner == own_ && !relaying_host && !replicated_positions_.get(id) &&
        replicated_.size() >= max_object_ids) {
        mark_broken(sender, reader);
        return;
    }
    GameObject* object = find_object(id);
    if (form) {
        u32 type = read_type_index(reader);
        u32 version = read_aligned_u32(reader);
        if (reader.overflowed() || type >= config_->object_types.size() ||
            (object && object->type != type)) {
            mark_broken(sender, reader);
            return;
        }
        const GameObjectType& object_type = config_->object_types[type];
        if (!object && ended_here(id, counter)) {
            // Late news of an object that ended here at this migration or a later one; a new
            // host that hands it on from before the end is told of it.
            skip_object_fields(*config_, object_type, reader);
            if (reader.overflowed())
                mark_broken(sender, reader);
            else
                tell_host_of_end(sender, id, counter);
            return;
        }
        if (!object) {
            object = add_object(id, type, owner);
            if (!object) {
                mark_broken(sender, reader);
                return;
            }
            read_object_fields(*config_, object_type, object->storage, reader);
            if (reader.overflowed()) {
                objects_.erase(id);
                free_object(object);
                mark_broken(sender, reader);
                return;
            }
            if (object_id_slot(id) == own_slot_)
                take_free_id(object_id_number(id));
            object->version = version;
            seed_interpolator(*object);
            notify(id, 0, owner);
            raise(id, game_object_created, owner);
        } else if (migration_before(object->migration_counter, counter)) {
            // The host hands back what it took from this peer, and nothing of the host's values
            // reached this peer since: what this peer wrote meanwhile, as the owner it took itself
            // for, is newer than what the message carries (and may reach the host after it wrote
            // the message). This peer's values stand, and go to the host whole (below).
            bool keep = owner == own_ && counter == next_migration(object->migration_counter) &&
                        object->taken_unheard;
            object->version = version;
            if (keep)
                skip_object_fields(*config_, object_type, reader);
            else
                read_object_fields(*config_, object_type, object->storage, reader);
            if (reader.overflowed()) {
                mark_broken(sender, reader);
                return;
            }
            changed(*object);
        } else {
            // Older than what this peer holds.
            skip_object_fields(*config_, object_type, reader);
            if (reader.overflowed())
                mark_broken(sender, reader);
            else if (migration_before(counter, object->migration_counter))
                tell_host_what_is_held(sender, id, *object);
            return;
        }
    } else if (object && !mode0() && migration_before(counter, object->migration_counter)) {
        // Older than what this peer holds: a host that took over may not have heard of the later
        // one.
        tell_host_what_is_held(sender, id, *object);
        return;
    } else if (!object) {
        // An object this peer held and dropped (its owner destroyed it while the host handed it
        // on: the host sends it again) is no fault; an id never held is.
        if (mode0() || !unheld_types_.get(id))
            mark_broken(sender, reader);
        else
            tell_host_of_end(sender, id, counter);
        return;
    }
    take_migration(id, object, owner, counter);
    // The host's copy of an object handed to this peer may have moved on since the message was
    // written: the previous owner's writes that reach the host after a hand-back it had yet to
    // read (where the host relays, when it ended the object meanwhile, it holds nothing of them).
    // What this peer now holds goes to the host whole; without relaying the other members read it
    // in this peer's own full migration.
    if (form && owner == own_ && !relaying_host && sender != own_)
        send_whole_to_host(id, *object);
}

void GameSession::tell_host_of_end(PeerId sender, u32 id, u16 counter) {
    // Only an end read from a host: this peer's own, and those of its slot, the host was told.
    // At the end's counter a new host's own handover cannot be told from the lost host's.
    const ToldEnd* ended = told_ends_.get(id);
    i32 host = member_index(host_);
    if (is_host() || sender != host_ || !took_over_ || !ended || ended->own ||
        counter == ended->counter || host < 0 || !members_[u32(host)].outbox)
        return;
    members_[u32(host)].outbox->send_object(
        {id, no_game_object, own_, 0, ended->counter, owed_destruction, 0});
}

void GameSession::tell_host_what_is_held(PeerId sender, u32 id, const GameObject& held) {
    i32 host = member_index(host_);
    if (mode0() || is_host() || sender != host_ || !took_over_ || host < 0 ||
        !members_[u32(host)].outbox)
        return;
    OwedMessage migration = owed_object_message(id, held, owed_full_migration);
    members_[u32(host)].outbox->send_object(migration);
}

void GameSession::take_told_migration(PeerId sender, u32 id, PeerId owner, u16 counter,
                                      BitStream& reader) {
    u32 type = read_type_index(reader);
    read_aligned_u32(reader); // the sender's version, of no use here
    GameObject* object = find_object(id);
    if (reader.overflowed() || type >= config_->object_types.size() ||
        (object && object->type != type)) {
        mark_broken(sender, reader);
        return;
    }
    const GameObjectType& object_type = config_->object_types[type];
    // Stale: this peer holds that migration or a later one, or the object ended here since.
    bool stale = object ? !migration_after(counter, object->migration_counter)
                        : ended_here(id, counter) || replicated_.size() >= max_object_ids;
    bool departed = member_index(owner) < 0;
    if (stale || departed) {
        skip_object_fields(*config_, object_type, reader);
        if (reader.overflowed()) {
            mark_broken(sender, reader);
            return;
        }
        // Handed to a peer that is gone (the lost host, or a member that left): it ended with
        // the objects of that peer, which every member drops; one that missed the handover holds
        // it on as its previous owner's, and is told.
        if (!stale && object)
            end_object(id, object, owner, counter);
        else if (!stale)
            pass_on_unheld_end(sender, id, counter);
        // Ended here since: the sender, which holds it still, is told.
        const u16* ended = object ? nullptr : dropped_counters_.get(id);
        i32 from = member_index(sender);
        if (stale && ended && from >= 0 && members_[u32(from)].outbox)
            members_[u32(from)].outbox->send_object(
                {id, no_game_object, sender, 0, *ended, owed_destruction, 0});
        return;
    }
    bool added = !object;
    if (added) {
        object = add_object(id, type, owner);
        if (!object) {
            log_info("network", "no memory for object %u", id);
            skip_object_fields(*config_, object_type, reader);
            return;
        }
    }
    read_object_fields(*config_, object_type, object->storage, reader);
    if (reader.overflowed()) {
        if (added) {
            objects_.erase(id);
            free_object(object);
        }
        mark_broken(sender, reader);
        return;
    }
    // Every member gets every field: the values are the sender's, which others may not hold.
    object->version = next_version(object->version);
    for (u32 i = 0; i < object_type.field_count(); ++i)
        object->stamps[i] = object->version;
    changed(*object);
    if (added) {
        object->migration_counter = counter;
        if (!append_replicated(id)) {
            ++drops_.relay_full;
            objects_.erase(id);
            free_object(object);
            return;
        }
        if (object_id_slot(id) == own_slot_)
            take_free_id(object_id_number(id));
        for (SessionPeer& member : members_) {
            if (member.objects)
                member.objects[replicated_.size() - 1] = fresh_object_state(object_not_sent);
        }
        if (owner != own_)
            seed_interpolator(*object);
        notify(id, 0, owner);
        raise(id, game_object_created, owner);
    } else {
        take_migration(id, object, owner, counter);
    }
    // Passed on as this peer's own migration: the new owner gets it whole, a member not yet sent
    // the object its creation, every other one the short form behind what it is owed. So does
    // the sender, which may no longer hold what it told: it tells as it reads this peer's list,
    // which may leave the new owner out (it drops that peer's objects, and may hold the object
    // again from this peer's creation as it held it before).
    const u32* position = replicated_positions_.get(id);
    OwedMessage migration = owed_object_message(id, *object, owed_migration);
    for (u32 m = 0; m < members_.size() && position; ++m) {
        SessionPeer& member = members_[m];
        if (!member.objects)
            continue;
        PeerObjectState& record = member.objects[*position];
        // An owner that told of its own handover holds it so.
        if (member.id == sender && sender == owner)
            record = fresh_object_state(object_established);
        else if (member.id == owner)
            member.outbox->send_creation(record,
                                         owed_object_message(id, *object, owed_full_migration));
        else if (added || record.state == object_not_sent)
            send_creation(m, *position, true);
        else
            member.outbox->send_object(migration);
    }
}

void GameSession::take_migration(u32 id, GameObject* object, PeerId owner, u16 counter) {
    bool relaying_host = !mode0() && is_host();
    PeerId previous = object->owner;
    object->last_packet = -1;
    object->migration_counter = counter;
    object->taken_unheard = u8(previous == own_ && !relaying_host && !mode0() && owner == host_);
    if (previous == own_) {
        if (!relaying_host) {
            remove_replicated_unordered(id);
            drop_owed_about(id, object->serial);
        }
        seed_interpolator(*object);
        notify(id, 3, owner);
        raise(id, game_object_migrated_away, owner);
    } else if (relaying_host) {
        // The previous owner holds the object, unless the creation or the migration that brings
        // it the object has yet to reach it: then its record stays until that did.
        i32 member = member_index(previous);
        const u32* position = replicated_positions_.get(id);
        if (member >= 0 && position && members_[u32(member)].objects) {
            PeerObjectState& record = members_[u32(member)].objects[*position];
            // What it wrote after the host handed the object on, up to the moment it read the
            // migration, is undone by a first update that carries every field once it
            // acknowledged the migration (a version of 0 would make none).
            if (record.state == object_established) {
                record = fresh_object_state(object_migrate_owed);
                if (object->version == 0)
                    object->version = 1;
            }
        }
    }
    object->owner = owner;
    if (owner != own_)
        return;
    if (!relaying_host && !replicated_positions_.get(id)) {
        if (!append_replicated(id)) {
            ++drops_.relay_full;
        } else {
            u32 position = replicated_.size() - 1;
            for (SessionPeer& member : members_) {
                if (member.objects)
                    member.objects[position] = fresh_object_state(object_established);
            }
            if (!mode0()) {
                i32 host = member_index(host_);
                if (host >= 0 && members_[u32(host)].objects)
                    members_[u32(host)].objects[position].acked_version = object->version;
            }
        }
    }
    if (object->interpolator) {
        delete_object(object_allocator_, object->interpolator);
        object->interpolator = nullptr;
    }
    if (mode0()) {
        // Each member reads it after what it is owed, among it what ended an object of the id.
        OwedMessage migration = owed_object_message(id, *object, owed_full_migration);
        const u32* position = replicated_positions_.get(id);
        for (SessionPeer& member : members_) {
            if (member.id == own_ || member.id == host_)
                continue;
            if (position && member.objects)
                member.objects[*position].state = object_migrate_owed;
            member.outbox->send_object(migration);
        }
    }
    notify(id, 2, previous);
    raise(id, game_object_migrated_to_me, previous);
}

// The local object operations.

void GameSession::force_migrate_game_object(u32 id, PeerId owner) {
    if (GameObject* object = find_object(id))
        object->owner = owner;
}

u8* GameSession::game_object_storage(u32 id, u32* type) {
    GameObject* object = find_object(id);
    if (!object)
        return nullptr;
    if (type)
        *type = object->type;
    return object->storage;
}

bool GameSession::game_object_updated(u32 id) {
    GameObject* object = find_object(id);
    return object && (object->owner == own_ || object->updated);
}

void GameSession::objects_owned_by(PeerId owner, PodArray<u32>& out) {
    for (auto& entry : objects_) {
        if (entry.value->owner == owner)
            out.push_back(entry.key);
    }
}

bool GameSession::game_object_owned(u32 id) {
    GameObject* object = find_object(id);
    return object && object->owner == own_;
}

PeerId GameSession::game_object_owner(u32 id) {
    GameObject* object = find_object(id);
    return object ? object->owner : 0;
}

u32 GameSession::create_game_object(u32 type, const u8* initial_values) {
    if (!active_ || member_index(own_) < 0 || type >= config_->object_types.size()) {
        log_info("network", "create_game_object: %llx is not a member of a session",
                 (unsigned long long)own_);
        return no_game_object;
    }
    if (free_ids_.empty() || replicated_.size() >= max_object_ids) {
        log_info("network", "create_game_object: every object id of slot %u is in use", own_slot_);
        return no_game_object;
    }
    u32 id = own_slot_ * max_object_ids + free_ids_[0];
    GameObject* object = add_object(id, type, own_);
    if (!object)
        return no_game_object;
    if (object->storage_size && initial_values)
        std::memcpy(object->storage, initial_values, object->storage_size);
    // A creation that no reliable message can carry would block every member it is sent to.
    u32 size = write_object_created(id, *object);
    if (size == 0 || size > max_reliable_section || !append_replicated(id)) {
        log_info("network", "create_game_object: an object of type %u takes more than one message",
                 type);
        objects_.erase(id);
        free_object(object);
        return no_game_object;
    }
    free_ids_.pop_front();
    u32 position = replicated_.size() - 1;
    for (u32 m = 0; m < members_.size(); ++m) {
        SessionPeer& member = members_[m];
        if (!member.objects)
            continue;
        member.objects[position] = fresh_object_state(object_not_sent);
        if (receives(member, *object))
            send_creation(m, position, false);
    }
    return id;
}

void GameSession::set_game_object_field(u32 id, u32 field, const void* value) {
    GameObject* object = find_object(id);
    if (!object)
        return;
    const GameObjectType& type = config_->object_types[object->type];
    if (field >= type.field_count() || !config_->update_field(type, field, object->storage, value))
        return;
    changed(*object);
    // A member that was up to date waits for the next update from this change on, not from the
    // last send long before it.
    if (const u32* position = replicated_positions_.get(id)) {
        for (SessionPeer& member : members_) {
            if (!member.objects || !receives(member, *object))
                continue;
            PeerObjectState& record = member.objects[*position];
            if (record.acked_version == object->version)
                record.last_send_time = clock_.now;
        }
    }
    object->version = next_version(object->version);
    object->stamps[field] = object->version;
}

void GameSession::destroy_game_object(u32 id) {
    GameObject* object = find_object(id);
    const u32* at = replicated_positions_.get(id);
    if (!object || !at)
        return;
    u32 position = *at;
    OwedMessage gone = owed_object_message(id, *object, owed_destruction);
    // Should the host be lost before every member heard of it, the next host is told again; a
    // host that took over tells the members it admits.
    if (!mode0() && (!is_host() || settling()))
        remember_end(id, object->migration_counter, true);
    for (SessionPeer& member : members_) {
        if (member.objects && receives(member, *object) &&
            destruction_due(member, position, id, *object))
            member.outbox->send_object(gone);
    }
    remove_replicated(id);
    return_free_id(id);
    drop_object(id, object);
}

// The message is read from a copy: applying a migration may write the message buffer.
void GameSession::apply_own_migration(const u8* bytes, u32 size) {
    u8 copy[session_message_size];
    std::memcpy(copy, bytes, size);
    BitStream reader;
    reader.init(copy, size);
    reader.read_u8();
    apply_migration(own_, reader);
}

void GameSession::migrate_game_object(u32 id, PeerId owner, const EventReceiver& receiver) {
    GameObject* object = find_object(id);
    if (!object || object->owner == owner)
        return;
    PeerId previous = object->owner;
    push_receivers(nullptr, &receiver);
    u16 counter = next_migration(object->migration_counter);
    // The new owner gets every value: a migration no reliable message can carry is refused.
    u32 full = write_object_migrated(id, *object, 1, owner, counter);
    if (full == 0 || full > max_reliable_section) {
        log_info("network", "migrate_game_object: object %u takes more than one message", id);
        event_receivers_.pop_back();
        return;
    }
    if (mode0()) {
        OwedMessage migration = owed_object_message(id, *object, owed_full_migration);
        migration.owner = owner;
        migration.counter = counter;
        u8 message[session_message_size];
        std::memcpy(message, message_, full);
        apply_own_migration(message, full);
        // The new owner reads it after what it is owed, among it what ended an object of the id.
        i32 to = member_index(owner);
        if (owner != own_ && to >= 0)
            members_[u32(to)].outbox->send_object(migration);
        else if (owner != own_)
            send_to(owner, message, full);
        event_receivers_.pop_back();
        return;
    }
    // Each member reads the migration after what it is owed, among it the object's creation
    // when that still waits; one that was never sent the creation gets it first.
    OwedMessage migration = owed_object_message(id, *object, owed_migration);
    migration.owner = owner;
    migration.counter = counter;
    const u32* at = replicated_positions_.get(id);
    for (u32 m = 0; m < members_.size() && at; ++m) {
        SessionPeer& member = members_[m];
        if (member.id != owner && member.objects && member.objects[*at].state == object_not_sent &&
            receives(member, *object))
            send_creation(m, *at, tells_again(member));
    }
    u8 message[session_message_size];
    u32 size = write_object_migrated(id, *object, 0, owner, counter);
    std::memcpy(message, message_, size);
    for (u32 m = 0; m < members_.size(); ++m) {
        PeerId member = members_[m].id;
        // One whose creation did not fit reads its retry, which states the new owner.
        bool unsent =
            at && members_[m].objects && members_[m].objects[*at].state == object_not_sent;
        OwedMessage to_member = migration;
        to_member.held = member == previous;
        if (member == own_)
            apply_own_migration(message, size);
        else if (member != owner && !unsent)
            members_[m].outbox->send_object(to_member);
    }
    object = find_object(id);
    if (owner != own_ && object) {
        migration.kind = owed_full_migration;
        i32 to = member_index(owner);
        if (to >= 0) {
            // The new owner holds the object once it acknowledged this: until then no update of
            // it goes there, should it migrate on.
            SessionPeer& member = members_[u32(to)];
            at = replicated_positions_.get(id);
            if (at && member.objects)
                member.outbox->send_creation(member.objects[*at], migration);
            else
                member.outbox->send_object(migration);
        } else if (u32 bytes = write_object_migrated(id, *object, 1, owner, counter)) {
            send_to(owner, message_, bytes);
        }
    }
    event_receivers_.pop_back();
}

void GameSession::set_game_object_priority(u32 id, PeerId member, f32 factor) {
    const u32* position = replicated_positions_.get(id);
    i32 index = member_index(member);
    if (position && index >= 0 && members_[u32(index)].objects)
        members_[u32(index)].objects[*position].priority = factor;
}

} // namespace korvalin

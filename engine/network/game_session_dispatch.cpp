// The reading of delivered blocks: membership messages, the keeping of non-members' messages, and
// the way past object messages of peers that are not members.
#include "foundation/log.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/game_session.h"
#include "network/session_wire.h"

#include <cstring>

namespace korvalin {

void GameSession::mark_broken(PeerId sender, BitStream& reader) {
    connection_->mark_broken(sender);
    reader.set_overflow();
}

void GameSession::dispatch(PeerId sender, u32 sequence, const u8* bytes, u32 size, f32 delay) {
    if (!active_ || retired_ || size == 0)
        return;
    bool member = member_index(sender) >= 0;
    // Decided once per block; a message is kept only while the sender is not a member.
    bool keep = !member && mode0() && !is_host();
    PodArray<PeerId> joined(allocator_);
    BitStream reader;
    reader.init(const_cast<u8*>(bytes), size);
    while (reader.bytes_left() > 0 && !reader.overflowed()) {
        // A session that ended inside this block reads nothing more of it.
        if (!active_ || retired_ || connection_->is_broken(sender))
            break;
        reader.align();
        u32 start = reader.bytes_used();
        u8 type = reader.read_u8();
        bool kept_type = type >= 1 && type <= 9;
        if (type == session_remote_call) {
            if (reader.bytes_left() == 0)
                break;
            u8 index = bytes[reader.bytes_used()];
            bool session_only =
                index < config_->messages.size() && config_->messages[index].session_only;
            if (!member && session_only) {
                if (!skip_rpc_message(*config_, reader))
                    break;
                kept_type = true;
            } else {
                if (rpc_receivers_.empty() || !rpc_receivers_.back().function)
                    break;
                RpcReceiver& rpc = rpc_receivers_.back();
                const u8* at = bytes + reader.bytes_used();
                const u8* next = rpc.function(rpc.context, sender, at, reader.bytes_left());
                if (!next || next < at || next > bytes + size)
                    break;
                reader.skip(u32(next - at));
            }
        } else if (type == session_peer_list) {
            receive_peer_list(sender, reader, joined);
            member = member_index(sender) >= 0;
        } else if (type == session_removed || type == session_ended) {
            if (host_ != 0 && sender == host_ && sender != own_) {
                end_session_from_host();
                member = false;
            } else {
                mark_broken(sender, reader);
            }
        } else if (type == session_leave_request) {
            if (member)
                receive_leave_request(sender, reader);
        } else if (type <= session_broken_connection) {
            if (!member) {
                if (!skip_object_message(type, reader))
                    break;
            } else if (type == session_object_created) {
                receive_object_created(sender, reader);
            } else if (type == session_object_destroyed) {
                receive_object_destroyed(sender, reader);
            } else if (type == session_object_fields) {
                receive_object_fields(sender, sequence, delay, reader);
            } else if (type == session_object_migrated) {
                receive_object_migrated(sender, reader);
            } else {
                receive_broken_connection(sender, reader);
            }
        } else if (type < 250) {
            break;
        } else {
            connection_->handle_control_message(sender, type, reader);
        }
        // Only what was read past is kept. A PEER_LIST that made the sender a member, and what
        // follows it in the block, took effect here: replayed, a creation would come twice (which
        // breaks the sender) and an older list would undo a newer one.
        if (keep && kept_type && !member && !reader.overflowed()) {
            reader.align();
            keep_pending(sender, sequence, bytes + start, reader.bytes_used() - start);
        }
    }
    // Replayed after the block: each kept record is a block of its own from a member now.
    for (PeerId peer : joined)
        replay_pending(peer);
}

void GameSession::receive_peer_list(PeerId sender, BitStream& reader, PodArray<PeerId>& joined) {
    if (is_host()) {
        mark_broken(sender, reader);
        return;
    }
    // Once this peer belongs to a session, only a member may redistribute it (a new host comes
    // from among the members).
    if (in_session() && member_index(sender) < 0) {
        mark_broken(sender, reader);
        return;
    }
    u32 id = reader.read_bits(16);
    u32 count = reader.read_bits(4);
    ParsedMember list[15];
    for (u32 j = 0; j < count; ++j) {
        list[j].id = read_aligned_u64(reader);
        list[j].slot = reader.read_u8() & 15;
    }
    // The list goes to its members only, and member 0 is the host, which never sends one to
    // itself.
    bool sound = !reader.overflowed() && count > 0 && list[0].id != own_;
    bool names_receiver = false;
    for (u32 j = 0; j < count && sound; ++j) {
        names_receiver = names_receiver || list[j].id == own_;
        for (u32 k = 0; k < j; ++k)
            sound = sound && list[k].id != list[j].id && list[k].slot != list[j].slot;
    }
    sound = sound && names_receiver;
    if (!sound) {
        mark_broken(sender, reader);
        return;
    }
    session_id_ = id;
    PeerId host = list[0].id;
    u32 previous_slot = own_slot_;
    for (u32 j = 0; j < count; ++j) {
        PeerId u = list[j].id;
        if (u == own_)
            own_slot_ = list[j].slot;
        i32 at = member_index(u);
        if (at >= 0) {
            SessionPeer swap = members_[j];
            members_[j] = members_[u32(at)];
            members_[u32(at)] = swap;
            members_[j].slot = list[j].slot;
            continue;
        }
        u8 synchronizing = u != own_ && (mode0() || is_host() || u == host);
        SessionPeer record{u, list[j].slot, 0, 0.0f, nullptr, nullptr, synchronizing, nullptr, 0, 0,
                           0};
        if (u != own_) {
            if (mode0())
                connection_->ensure_endpoint(u);
            if (!init_member_state(record)) {
                log_info("network", "PEER_LIST: no memory for the records of %llx",
                         (unsigned long long)u);
                mark_broken(sender, reader);
                return;
            }
        }
        members_.insert(members_.begin() + j, record);
        if (u == own_)
            continue;
        for (u32 position = 0; position < replicated_.size(); ++position) {
            GameObject* object = find_object(replicated_[position]);
            if (object && receives(members_[j], *object))
                send_creation(j, position, false);
        }
        joined.push_back(u);
    }
    // A member moved to another slot numbers its objects from that slot's free ids.
    if (own_slot_ != previous_slot)
        rebuild_free_ids();
    // The members past the list have left.
    PodArray<SessionPeer> left(allocator_);
    for (u32 i = count; i < members_.size(); ++i)
        left.push_back(members_[i]);
    members_.resize(count);
    // In the relaying mode a new host sends every update of the others' objects from now on, and
    // is owed this peer's objects, which it may hold from the old host.
    bool new_host = !mode0() && host_ != 0 && host != host_;
    if (new_host) {
        restart_packet_order();
        took_over_ = true;
    }
    host_ = host;
    // Ahead of the objects announced again: an id may have been taken since by a new object.
    if (new_host && members_[0].outbox)
        tell_ends_again(members_[0], false, max_peer_slots);
    // A record that says the new host holds an object (set when it migrated here) is no word of
    // the new host: every own object is announced to it again, unless its creation waits already.
    for (u32 position = 0; new_host && position < replicated_.size(); ++position) {
        GameObject* object = find_object(replicated_[position]);
        if (object && members_[0].objects[position].state != object_create_owed &&
            receives(members_[0], *object)) {
            send_creation(0, position, true);
            object->announced_again = 1;
        }
    }
    // The lost host may have passed a migration on to some members only: the new host would take
    // the object for its previous owner's, or lack it. It is told each migration as this peer
    // read it (take_told_migration), and skips what it holds so already.
    if (new_host && members_[0].outbox) {
        for (auto& entry : objects_) {
            const GameObject& object = *entry.value;
            if (object.owner != own_ && object.migration_counter > 0)
                members_[0].outbox->send_object(
                    owed_object_message(entry.key, object, owed_full_migration));
        }
    }
    for (SessionPeer& gone : left) {
        free_member(gone);
        destroy_objects_of(gone.id);
    }
    if (!mode0())
        joined.clear();
}

void GameSession::receive_leave_request(PeerId sender, BitStream& reader) {
    if (!is_host()) {
        mark_broken(sender, reader);
        return;
    }
    members_[u32(member_index(sender))].wants_to_leave = 1;
}

void GameSession::receive_broken_connection(PeerId sender, BitStream& reader) {
    PeerId reported = read_aligned_u64(reader);
    if (reader.overflowed()) {
        mark_broken(sender, reader);
        return;
    }
    if (member_index(sender) < 0 || member_index(reported) < 0 ||
        report_count_ == max_broken_reports)
        return;
    for (u32 i = 0; i < report_count_; ++i) {
        if (reports_[i].reporter == sender && reports_[i].reported == reported)
            return;
    }
    reports_[report_count_++] = {sender, reported, clock_.now};
}

bool GameSession::skip_object_message(u8 type, BitStream& reader) {
    switch (type) {
    case session_object_created: {
        u32 index = read_type_index(reader);
        u32 id = reader.read_bits(16);
        read_aligned_u16(reader);
        read_aligned_u64(reader);
        if (reader.overflowed() || index >= config_->object_types.size())
            return false;
        skip_object_fields(*config_, config_->object_types[index], reader);
        unheld_types_.set(id, index);
        return true;
    }
    case session_object_destroyed:
        reader.read_bits(16);
        read_aligned_u16(reader);
        return true;
    case session_object_fields: {
        u32 id = reader.read_bits(16);
        u32 index;
        if (mode0()) {
            index = read_type_index(reader);
        } else if (GameObject* object = find_object(id)) {
            index = object->type;
        } else if (const u32* unheld = unheld_types_.get(id)) {
            index = *unheld;
        } else {
            return false;
        }
        if (reader.overflowed() || index >= config_->object_types.size())
            return false;
        skip_field_update(*config_, config_->object_types[index], reader);
        return true;
    }
    case session_object_migrated: {
        reader.read_bits(16);
        u32 form = reader.read_bits(1);
        read_aligned_u64(reader);
        read_aligned_u16(reader);
        if (form) {
            u32 index = read_type_index(reader);
            read_aligned_u32(reader);
            if (reader.overflowed() || index >= config_->object_types.size())
                return false;
            skip_object_fields(*config_, config_->object_types[index], reader);
        }
        return true;
    }
    default: // BROKEN_CONNECTION
        reader.skip(8);
        return true;
    }
}

void GameSession::keep_pending(PeerId sender, u32 sequence, const u8* bytes, u32 size) {
    PendingMessages* kept = pending_.get(sender);
    if (!kept) {
        if (pending_.size() >= max_pending_senders) {
            ++drops_.pending_senders;
            return;
        }
        kept = pending_.get_or_insert(sender);
        if (!kept)
            return;
        kept->limit = config_->receive_buffer_size > 4 ? config_->receive_buffer_size : 4;
        kept->expiry = clock_.now + pending_message_lifetime;
    }
    u32 used = kept->bytes.size();
    if (u64(used) + 8 + size > kept->limit || !kept->bytes.resize(used + 8 + size)) {
        connection_->mark_broken(sender);
        return;
    }
    u8* record = kept->bytes.data() + used;
    for (u32 i = 0; i < 4; ++i) {
        record[i] = u8(sequence >> (24 - 8 * i));
        record[4 + i] = u8(size >> (24 - 8 * i));
    }
    std::memcpy(record + 8, bytes, size);
}

void GameSession::replay_pending(PeerId sender) {
    PendingMessages* kept = pending_.get(sender);
    if (!kept)
        return;
    // Taken out first: a replayed block may keep or replay messages of other peers.
    PodArray<u8> records(allocator_);
    records.swap(kept->bytes);
    pending_.erase(sender);
    u32 at = 0;
    while (at + 8 <= records.size()) {
        const u8* record = records.data() + at;
        u32 sequence = 0, size = 0;
        for (u32 i = 0; i < 4; ++i) {
            sequence = sequence << 8 | record[i];
            size = size << 8 | record[4 + i];
        }
        dispatch(sender, sequence, record + 8, size, 0.0f);
        at += 8 + size;
    }
}

void GameSession::replay_pending_of_members() {
    if (pending_.size() == 0)
        return;
    PodArray<PeerId> members(allocator_);
    for (auto& entry : pending_) {
        if (member_index(entry.key) >= 0)
            members.push_back(entry.key);
    }
    for (PeerId member : members)
        replay_pending(member);
}

void GameSession::expire_pending() {
    for (auto& entry : pending_) {
        if (entry.value.expiry <= clock_.now) {
            ++drops_.pending_expired;
            PeerId sender = entry.key;
            pending_.erase(sender);
            return;
        }
    }
}

} // namespace korvalin

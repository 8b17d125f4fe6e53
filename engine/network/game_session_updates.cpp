// Object update scheduling: which replicated objects go into a member's packet, in which order and
// with which fields, how queued unreliable calls share the space, and how the Connection's
// delivery reports move each member's records forward (the "server_object_update" job).
//
// begin, has_data, write and end_packet run in the Connection's transmit tasks, one member each;
// the acknowledgement tasks run one member each too. A task writes only its member's records and
// queue and reads the objects and the member's outbox rules; it sends nothing reliable (what
// waits is in the member's outbox, which the receive step drains on the main thread).
#include "foundation/memory/allocator.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/time_ordered_buffer.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/field_run.h"
#include "network/game_session.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

struct UpdateCandidate {
    f32 score;
    u32 position; // in the replicated list
};

// One transmit pass of one member: the objects to send, best first; write starts at first.
struct UpdateCandidates {
    u32 first;
    u32 count;
    UpdateCandidate items[max_object_ids];
};

constexpr u32 no_joined = 0xFFFFFFFFu;

// What packet_status reports of a packet besides acknowledged (message_acknowledged).
constexpr u32 packet_resent = 3;
constexpr u32 packet_forgotten = 4;

void write_mask(u64 mask, u32 count, BitStream& writer) {
    if (count > 32) {
        writer.write_bits(u32(mask), 32);
        writer.write_bits(u32(mask >> 32), count - 32);
    } else if (count > 0) {
        writer.write_bits(u32(mask), count);
    }
}

// Copies the back record of the queue when it fits in the space left; its size, or 0.
u32 take_queued(TimeOrderedBuffer* queue, u8* destination, u32 left) {
    const u8* bytes;
    u32 size;
    if (!queue || !queue->back(&bytes, &size) || size > left)
        return 0;
    std::memcpy(destination, bytes, size);
    queue->pop_back();
    return size;
}

} // namespace

u32 GameSession::write_object_fields(u32 id, const GameObject& object, u32 acked_version,
                                     const u64* joined, u8* destination, u32 most) const {
    const GameObjectType& type = config_->object_types[object.type];
    // Everything after a creation was acknowledged, else what changed since the member's version.
    u64 mask = 0;
    for (u32 i = 0; i < type.field_count(); ++i) {
        if (acked_version == 0 || version_after(object.stamps[i], acked_version))
            mask |= u64(1) << i;
    }
    BitStream writer;
    writer.init(destination, most);
    writer.write_u8(session_object_fields);
    writer.write_bits(id, 16);
    if (mode0() && type_index_width_)
        writer.write_bits(object.type, type_index_width_);
    write_mask(mask, type.field_count(), writer);
    if (joined)
        write_joined_fields(type, joined, writer, mask);
    else
        korvalin::write_object_fields(*config_, type, object.storage, writer, mask,
                                      object.interpolator);
    return writer.overflowed() ? 0 : writer.bytes_used();
}

void GameSession::quantize_updates() {
    u32 count = replicated_.size();
    joined_at_.resize(count);
    run_objects_.resize(count);
    if (joined_at_.size() != count || run_objects_.size() != count)
        return;
    // Objects with an interpolator send their targets: they are written as they go.
    u32 total = 0;
    for (u32 j = 0; j < count; ++j) {
        joined_at_[j] = no_joined;
        const GameObject* object = find_object(replicated_[j]);
        run_objects_[j] = object;
        if (!object || object->interpolator)
            continue;
        bool owed = false;
        for (const SessionPeer& member : members_) {
            if (!member.objects)
                continue;
            const PeerObjectState& record = member.objects[j];
            owed |= member.outbox->may_update(record) && record.acked_version != object->version;
        }
        if (owed) {
            joined_at_[j] = total;
            total += config_->object_types[object->type].field_count();
        }
    }
    joined_.resize(total);
    run_storages_.resize(count);
    run_joined_.resize(count);
    if (joined_.size() != total || run_storages_.size() != count || run_joined_.size() != count) {
        for (u32& at : joined_at_)
            at = no_joined;
        return;
    }
    for (u32 t = 0; t < config_->object_types.size() && total; ++t) {
        u32 n = 0;
        for (u32 j = 0; j < count; ++j) {
            if (joined_at_[j] == no_joined || run_objects_[j]->type != t)
                continue;
            run_storages_[n] = run_objects_[j]->storage;
            run_joined_[n++] = &joined_[joined_at_[j]];
        }
        if (n == 0 || quantize_object_run(config_->object_types[t], run_storages_.data(), n,
                                          run_joined_.data()))
            continue;
        // A type the runs do not take is written object by object.
        for (u32 j = 0; j < count; ++j) {
            if (joined_at_[j] != no_joined && run_objects_[j]->type == t)
                joined_at_[j] = no_joined;
        }
    }
}

void* GameSession::begin(Allocator& temporary, PeerId peer) {
    auto* candidates = static_cast<UpdateCandidates*>(
        temporary.allocate(sizeof(UpdateCandidates), alignof(UpdateCandidates)).pointer);
    if (!candidates)
        return nullptr;
    candidates->first = 0;
    candidates->count = 0;
    i32 index = member_index(peer);
    if (index < 0 || !members_[u32(index)].objects)
        return candidates;
    const SessionPeer& member = members_[u32(index)];
    for (u32 j = 0; j < replicated_.size(); ++j) {
        const GameObject* object = find_object(replicated_[j]);
        if (!object || !receives(member, *object))
            continue;
        const PeerObjectState& record = member.objects[j];
        if (!member.outbox->may_update(record))
            continue;
        if (object->version == record.acked_version)
            continue;
        bool in_flight = false;
        u32 newest = 0;
        for (u32 k = 0; k < max_in_flight_updates; ++k) {
            if (record.packets[k] == -1)
                continue;
            newest = in_flight ? later_version(newest, record.packet_versions[k])
                               : record.packet_versions[k];
            in_flight = true;
        }
        if (in_flight && newest == object->version)
            continue;
        const GameObjectType& type = config_->object_types[object->type];
        f32 score = type.update_rate > 0.0f ? clock_.since(record.last_send_time) /
                                                  type.update_rate * type.priority * record.priority
                                            : 0.0f;
        candidates->items[candidates->count++] = {score, j};
    }
    std::sort(candidates->items, candidates->items + candidates->count,
              [](const UpdateCandidate& a, const UpdateCandidate& b) { return a.score > b.score; });
    return candidates;
}

bool GameSession::has_data(void* handle, PeerId peer) {
    i32 index = member_index(peer);
    if (index < 0)
        return false;
    const auto* candidates = static_cast<const UpdateCandidates*>(handle);
    if (candidates && candidates->first < candidates->count)
        return true;
    const TimeOrderedBuffer* queue = members_[u32(index)].unreliable_queue;
    return queue && queue->count() > 0;
}

u32 GameSession::write(PeerId peer, void* handle, u32 packet, u8* destination, u32 most) {
    i32 index = member_index(peer);
    if (index < 0)
        return 0;
    SessionPeer& member = members_[u32(index)];
    TimeOrderedBuffer* queue = member.unreliable_queue;
    auto* candidates = static_cast<UpdateCandidates*>(handle);
    u32 written = 0;
    while (candidates && member.objects && candidates->first < candidates->count) {
        const UpdateCandidate& candidate = candidates->items[candidates->first];
        // At most one queued call of a higher priority goes before each object.
        f32 key;
        if (queue && queue->back(nullptr, nullptr, nullptr, &key) && key > candidate.score)
            written += take_queued(queue, destination + written, most - written);
        u32 id = replicated_[candidate.position];
        const GameObject* object = find_object(id);
        if (object) {
            PeerObjectState& record = member.objects[candidate.position];
            const u64* joined = nullptr;
            if (joined_ready_ && candidate.position < joined_at_.size() &&
                joined_at_[candidate.position] != no_joined)
                joined = &joined_[joined_at_[candidate.position]];
            u32 size = write_object_fields(id, *object, record.acked_version, joined,
                                           destination + written, most - written);
            // A later write of the same pass starts with this object.
            if (size == 0)
                return written;
            written += size;
            record.last_send_time = clock_.now;
            u32 pair = 0;
            while (pair < max_in_flight_updates && record.packets[pair] != -1)
                ++pair;
            if (pair == max_in_flight_updates) {
                pair = 0;
                ++member.overwritten_updates;
            }
            record.packets[pair] = i32(packet);
            record.packet_versions[pair] = object->version;
        }
        ++candidates->first;
    }
    while (u32 size = take_queued(queue, destination + written, most - written))
        written += size;
    return written;
}

void GameSession::end_packet(PeerId peer) {
    i32 index = member_index(peer);
    if (index < 0)
        return;
    SessionPeer& member = members_[u32(index)];
    TimeOrderedBuffer* queue = member.unreliable_queue;
    // What did not fit in this packet is lost.
    while (queue && queue->count() > 0) {
        queue->pop_back();
        ++member.dropped_calls;
    }
}

void GameSession::object_update_task(const JobDecl* slice) {
    GameSession* session = slice->argument<GameSession>(0);
    const u32 count = *slice->argument<u32>(1);
    GameObject* const* objects = slice->argument<GameObject*>(2);
    SessionPeer* members = slice->argument<SessionPeer>(3);
    for (u32 i = 0; i < slice->count; ++i)
        session->acknowledge_updates(members[i], objects, count);
}

void GameSession::acknowledge_updates(SessionPeer& member, GameObject* const* objects, u32 count) {
    if (member.id == own_ || !member.objects)
        return;
    for (u32 j = 0; j < count; ++j) {
        const GameObject* object = objects[j];
        if (!object)
            continue;
        PeerObjectState& record = member.objects[j];
        // Also while the member owns the object, so that a migration sent to it is known to have
        // arrived when the object migrates on.
        if (record.state == object_create_sent || record.state == object_migrate_sent) {
            bool create = record.state == object_create_sent;
            u32 message = create ? record.create_message : record.migrate_message;
            // However late the acknowledgement is read: a reliable message arrives or its
            // endpoint breaks.
            if (!connection_->is_acknowledged(member.id, message))
                continue;
            record.state = object_established;
            // The first update after a creation carries every field, as does the first after a
            // relayed migration to its previous owner, which may have written meanwhile.
            if (create || !mode0()) {
                for (i32& packet : record.packets)
                    packet = -1;
                record.acked_version = 0;
            }
        }
        if (!receives(member, *object))
            continue;
        for (u32 k = 0; k < max_in_flight_updates; ++k) {
            if (record.packets[k] == -1)
                continue;
            u32 status = connection_->packet_status(member.id, u32(record.packets[k]));
            if (status == message_acknowledged) {
                u32 version = record.packet_versions[k];
                record.packets[k] = -1;
                for (u32 other = 0; other < max_in_flight_updates; ++other) {
                    if (record.packets[other] != -1 &&
                        version_after(version, record.packet_versions[other]))
                        record.packets[other] = -1;
                }
                record.acked_version = later_version(record.acked_version, version);
            } else if (status == packet_resent || status == packet_forgotten) {
                // Resent or forgotten: acked_version stays behind, so its fields go again.
                record.packets[k] = -1;
            }
        }
    }
}

void GameSession::run_object_update_job() {
    update_object_count_ = replicated_.size();
    update_objects_.resize(update_object_count_);
    if (update_objects_.size() != update_object_count_)
        return;
    for (u32 j = 0; j < update_object_count_; ++j)
        update_objects_[j] = find_object(replicated_[j]);
    object_update_job_.init("server_object_update");
    object_update_job_.set_function(&GameSession::object_update_task);
    object_update_job_.set_count(members_.size());
    object_update_job_.set_argument(0, this, 0, 3);
    object_update_job_.set_argument(1, &update_object_count_, 0, 3);
    object_update_job_.set_argument(2, update_objects_.data(), 0, 3);
    object_update_job_.set_argument(3, members_.data(), sizeof(SessionPeer), 2);
    dispatcher_->run(object_update_job_, BatchPolicy{0, 1, 1});
}

} // namespace korvalin

// GameObject and PeerObjectState: a replicated record of typed fields as one peer of a game session
// holds it, and one member's view of an object this peer replicates to it.
//
// Object ids are 16 bits: the creator's peer slot in the high 4 bits, a number from the creator's
// free-id ring in the low 12.
//
// Plain records owned by the GameSession (game_session.h), which allocates their storage and
// interpolators from "game_session_objects" and frees them; main thread, except what the object
// update job reads. Nothing fails here.
#pragma once

#include "network/peer_id.h"

namespace korvalin {

class FieldInterpolator;

constexpr u32 max_object_ids = 4096; // per creator slot, and entries of the replicated list
constexpr u32 object_id_slot_shift = 12;
constexpr u32 max_in_flight_updates = 8;
// What a refused creation returns: no 16-bit id.
constexpr u32 no_game_object = 0xFFFFFFFFu;

inline u32 object_id_slot(u32 id) {
    return (id >> object_id_slot_shift) & 15;
}
inline u32 object_id_number(u32 id) {
    return id & (max_object_ids - 1);
}

struct GameObject {
    u32 serial; // process-wide creation counter: larger is newer
    u32 type;   // index into the configuration's object_types
    PeerId owner;
    u32 storage_size;
    u8* storage;
    u32 version; // raised by each accepted change that must be sent on (next_version)
    u32 stamps[64];
    i32 last_packet; // sequence of the last applied OBJECT_FIELDS; -1 at creation and migration
    FieldInterpolator* interpolator;
    u8 interpolating;
    u16 migration_counter;
    u8 updated;
    // Bit 0: its creation did not fit in one message when last written, and is tried again only
    // once the object changes; bit 1: that was logged.
    u8 oversized;
    // Where the host relays, on the object's previous owner, which read that the host took it:
    // nothing of the host's values has reached this peer since. Its own writes meanwhile are
    // newer than anything the host may hand back.
    u8 taken_unheard;
    // Where the host relays, on its owner: announced again to a new host, which may have taken and
    // ended it before it read the announcement; an end from the host is told back to it.
    u8 announced_again;
};

enum PeerObjectStateKind : u32 {
    object_not_sent = 0,
    object_create_sent = 1,
    object_migrate_sent = 2,
    object_established = 3,
    // Its creation, or a full migration that brings the member the object, waits in the member's
    // outbox (peer_outbox.h); the record stays so, whatever migrations pass over it, until that
    // went (object_create_sent with the message, which is then what the member acknowledges).
    object_create_owed = 4,
    // Without relaying, on its new owner: its full migration waits in the member's outbox. Where
    // the host relays, on the host: the object's previous owner is owed the migration (then
    // object_migrate_sent), and gets every field once it acknowledged it.
    object_migrate_owed = 5,
};

struct PeerObjectState {
    u32 state; // PeerObjectStateKind
    u32 create_message;
    u32 migrate_message;
    u32 acked_version;
    f64 last_send_time; // session time
    i32 packets[max_in_flight_updates];
    u32 packet_versions[max_in_flight_updates];
    f32 priority;
    // The migration counter the creation or full migration that brings the member the object
    // states (object_create_owed on), kept once established; 0 where no message brought it.
    u16 brought_counter;
};

// A fresh record: state given, nothing in flight, priority 1.
inline PeerObjectState fresh_object_state(u32 state) {
    PeerObjectState record{};
    record.state = state;
    for (i32& packet : record.packets)
        packet = -1;
    record.priority = 1.0f;
    return record;
}

} // namespace korvalin

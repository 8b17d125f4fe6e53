// The records of a physics world's event stream (EventStream: {u32 payload size, u32 type,
// payload}) that its World reads once per frame: wake-ups, contacts and triggers of actors, and
// the contacts of movers. Payloads are these plain structs, copied in and out with memcpy.
#pragma once

#include "foundation/math/vector3.h"
#include "physics/actor_reference.h"
#include "physics/mover.h"

namespace korvalin {

struct WakeEvent {
    static constexpr u32 type = 0x4F266880;
    ActorReference actor = {nullptr, -1};
};
static_assert(sizeof(WakeEvent) == 16);

enum ContactKind : u32 { contact_begin = 0, contact_persist = 1, contact_end = 2 };

struct ContactEvent {
    static constexpr u32 type = 0x9E1F9EFD;
    ActorReference actor_a = {nullptr, -1};
    ActorReference actor_b = {nullptr, -1};
    Vector3 position = {0, 0, 0};
    Vector3 normal = {0, 0, 0};
    f32 separation = 0.0f;
    Vector3 force = {0, 0, 0};
    u32 kind = 0; // ContactKind
    u32 padding = 0;
};
static_assert(sizeof(ContactEvent) == 80);

// The contact as the second actor sees it: the actors swapped, normal and force pointing the
// other way; position and separation as they were.
inline ContactEvent mirrored_contact(const ContactEvent& contact) {
    ContactEvent mirrored = contact;
    mirrored.actor_a = contact.actor_b;
    mirrored.actor_b = contact.actor_a;
    mirrored.normal = {-contact.normal.x, -contact.normal.y, -contact.normal.z};
    mirrored.force = {-contact.force.x, -contact.force.y, -contact.force.z};
    return mirrored;
}

enum TriggerKind : u32 { trigger_enter = 0, trigger_leave = 1, trigger_stay = 2 };

struct TriggerEvent {
    static constexpr u32 type = 0x7DC7CFBA;
    ActorReference trigger = {nullptr, -1};
    ActorReference other = {nullptr, -1};
    u32 kind = 0; // TriggerKind
    u32 padding = 0;
};
static_assert(sizeof(TriggerEvent) == 40);

struct MoverHitActorEvent {
    static constexpr u32 type = 0x96723FA7;
    MoverReference mover = {nullptr, -1};
    ActorReference actor = {nullptr, -1};
    Vector3 position = {0, 0, 0};
    Vector3 normal = {0, 0, 0};
    Vector3 direction = {0, 0, 0};
    f32 length = 0.0f;
};
static_assert(sizeof(MoverHitActorEvent) == 72);

struct MoverHitMoverEvent {
    static constexpr u32 type = 0x76D70F80;
    MoverReference mover = {nullptr, -1};
    MoverReference other = {nullptr, -1};
};
static_assert(sizeof(MoverHitMoverEvent) == 32);

} // namespace korvalin

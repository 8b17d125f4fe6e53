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
    ActorReference actor;
};
static_assert(sizeof(WakeEvent) == 16);

enum ContactKind : u32 { contact_begin = 0, contact_persist = 1, contact_end = 2 };

struct ContactEvent {
    static constexpr u32 type = 0x9E1F9EFD;
    ActorReference actor_a;
    ActorReference actor_b;
    Vector3 position;
    Vector3 normal;
    f32 separation;
    Vector3 force;
    u32 kind; // ContactKind
    u32 padding;
};
static_assert(sizeof(ContactEvent) == 80);

enum TriggerKind : u32 { trigger_enter = 0, trigger_leave = 1, trigger_stay = 2 };

struct TriggerEvent {
    static constexpr u32 type = 0x7DC7CFBA;
    ActorReference trigger;
    ActorReference other;
    u32 kind; // TriggerKind
    u32 padding;
};
static_assert(sizeof(TriggerEvent) == 40);

struct MoverHitActorEvent {
    static constexpr u32 type = 0x96723FA7;
    MoverReference mover;
    ActorReference actor;
    Vector3 position;
    Vector3 normal;
    Vector3 direction;
    f32 length;
};
static_assert(sizeof(MoverHitActorEvent) == 72);

struct MoverHitMoverEvent {
    static constexpr u32 type = 0x76D70F80;
    MoverReference mover;
    MoverReference other;
};
static_assert(sizeof(MoverHitMoverEvent) == 32);

} // namespace korvalin

// What a scene reports about a finished step: joints that broke, bodies that woke up or fell
// asleep, shape pairs that began, kept or stopped touching (with their contact points), and shapes
// that entered, stayed in or left a trigger shape.
//
// Reports are worked out when the step is fetched, on the fetching thread, by comparing the step
// with the previous fetch: a body's activation state, and per shape pair whether the step's
// contact manifolds hold points for it. A pair is reported only for the notifications its pair
// flags ask for (pair_flag_notify_touch_*); its points only with pair_flag_notify_contact_points.
// Pairs of two bodies that both rest were not looked at by the step and report no persistence.
// A pair that was touching when one of its actors left the scene is reported lost at the next
// fetch, with its deleted flags set: its shape and actor pointers must then not be followed.
//
// The arrays handed to a callback live until it returns.
#pragma once

#include "platform/physx/filtering.h"
#include "platform/physx/types.h"

namespace korvalin::physx {

class RigidActor;

// A constraint of the scene whose breaking impulse was exceeded during the step.
struct ConstraintInfo {
    void* constraint;         // the collision library's constraint
    void* external_reference; // its user pointer
};

enum ContactPairHeaderFlag : uint16_t {
    contact_pair_header_deleted_actor_0 = 1,
    contact_pair_header_deleted_actor_1 = 2,
};

struct ContactPairHeader {
    RigidActor* actors[2];
    uint16_t flags; // ContactPairHeaderFlag
};

enum ContactPairFlag : uint16_t {
    contact_pair_deleted_shape_0 = 1,
    contact_pair_deleted_shape_1 = 2,
    // The first shape pair of the two actors to touch since they last touched at all.
    contact_pair_actor_pair_has_first_touch = 4,
    // The last shape pair of the two actors to stop touching.
    contact_pair_actor_pair_lost_touch = 8,
};

// One contact point, in world space. The normal points from the second shape towards the first;
// the impulse is what the step applied to the first shape there (zero where it applied none).
struct ContactPairPoint {
    Vec3 position;
    float separation = 0.0f;
    Vec3 normal;
    Vec3 impulse;
};

struct ContactPair {
    Shape* shapes[2];
    const ContactPairPoint* points; // contact_count of them
    uint16_t contact_count;
    uint16_t flags;   // ContactPairFlag
    PairFlags events; // pair_flag_notify_touch_found, _persists or _lost

    // Copies up to capacity points into buffer; returns how many.
    uint32_t extract_contacts(ContactPairPoint* buffer, uint32_t capacity) const;
};

enum TriggerPairFlag : uint8_t {
    trigger_pair_removed_shape_trigger = 1,
    trigger_pair_removed_shape_other = 2,
};

struct TriggerPair {
    Shape* trigger_shape;
    RigidActor* trigger_actor;
    Shape* other_shape;
    RigidActor* other_actor;
    PairFlags status; // pair_flag_notify_touch_found, _persists or _lost
    uint8_t flags;    // TriggerPairFlag
};

// Called by Scene::fetch_results on the fetching thread, in this order: constraint breaks, wake,
// sleep, contacts (one call per shape pair), triggers.
class SimulationEventCallback {
public:
    virtual ~SimulationEventCallback() = default;
    virtual void on_constraint_break(ConstraintInfo* constraints, uint32_t count) = 0;
    virtual void on_wake(RigidActor** actors, uint32_t count) = 0;
    virtual void on_sleep(RigidActor** actors, uint32_t count) = 0;
    virtual void on_contact(const ContactPairHeader& header, const ContactPair* pairs,
                            uint32_t count) = 0;
    virtual void on_trigger(TriggerPair* pairs, uint32_t count) = 0;
};

} // namespace korvalin::physx

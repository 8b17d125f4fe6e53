/*
 * Filters what the physics layer reports and posts the rest to the world's event stream. Each
 * report is taken from the layer's body to the engine's actor through the body's user data, and is
 * dropped when there is none. Contacts and triggers are then checked against the event ids of the
 * actors, so that a pair nobody listens to costs no contact extraction and no record. Contact and
 * trigger records are zeroed before they are filled, because the stream takes them as raw bytes.
 * Wakes and sleeps also keep the world's list of dynamic actors up to date.
 */
#include "physics/physics_event_callback.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "physics/actor.h"
#include "physics/physics_events.h"
#include "physics/physx_world.h"
#include "platform/physx/joint.h"
#include "platform/physx/rigid_actor.h"

#include <cstring>

namespace korvalin {

namespace {

// The engine record of a layer actor; null for an actor the engine did not make.
Actor* actor_of(physx::RigidActor& body) {
    return static_cast<Actor*>(body.user_data);
}

// False for a static body too, as it has no dynamic side to ask.
bool is_kinematic(physx::RigidActor& body) {
    const physx::RigidDynamic* dynamic = body.as_rigid_dynamic();
    return dynamic && dynamic->is_kinematic();
}

Vector3 vector(const physx::Vec3& v) {
    return {v.x, v.y, v.z};
}

// The kind is the index into the actor's ids, and -1 marks an event it did not ask for. One
// listening actor is enough for the pair.
bool has_id(const Actor& a, const Actor& b, u32 kind) {
    return a.contact_events[kind] != -1 || b.contact_events[kind] != -1;
}

} // namespace

// The external reference is cast to a joint unchecked, so constraints in this scene have to come
// from joints.
void PhysicsEventCallback::on_constraint_break(physx::ConstraintInfo* constraints, u32 count) {
    for (u32 i = 0; i < count; ++i)
        world->mark_joint_broken(static_cast<physx::Joint*>(constraints[i].external_reference));
}

void PhysicsEventCallback::on_wake(physx::RigidActor** actors, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        Actor* actor = actor_of(*actors[i]);
        // Kinematic bodies are kept out of the dynamic list here, and on_sleep skips them in the
        // same way.
        if (!actor || is_kinematic(*actors[i]))
            continue;
        world->enter_list(world->dynamic_actors_, &Actor::dynamic_index, actor);
        world->post_wake(actor);
    }
}

void PhysicsEventCallback::on_sleep(physx::RigidActor** actors, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        Actor* actor = actor_of(*actors[i]);
        if (actor && !is_kinematic(*actors[i]))
            world->leave_list(world->dynamic_actors_, &Actor::dynamic_index, actor);
    }
}

void PhysicsEventCallback::on_contact(const physx::ContactPairHeader& header,
                                      const physx::ContactPair* pairs, u32 count) {
    // The flags cover the whole actor pair, so one deleted actor ends the work on all its shape
    // pairs.
    if (header.flags &
        (physx::contact_pair_header_deleted_actor_0 | physx::contact_pair_header_deleted_actor_1))
        return;
    for (u32 i = 0; i < count; ++i) {
        const physx::ContactPair& pair = pairs[i];
        // Has to come before the actors are fetched, since they are reached through the shapes.
        if (pair.flags &
            (physx::contact_pair_deleted_shape_0 | physx::contact_pair_deleted_shape_1))
            continue;
        physx::RigidActor& body_a = pair.shapes[0]->actor();
        physx::RigidActor& body_b = pair.shapes[1]->actor();
        if (!body_a.scene() || !body_b.scene())
            continue;
        Actor* a = actor_of(body_a);
        Actor* b = actor_of(body_b);
        if (!a || !b)
            continue;
        // Touch found is reported per shape pair, but a begin is wanted per actor pair. When a
        // second shape of an already touching actor makes contact, the first-touch flag is missing
        // and no begin is written.
        bool begin = (pair.events & physx::pair_flag_notify_touch_found) &&
                     (pair.flags & physx::contact_pair_actor_pair_has_first_touch) &&
                     has_id(*a, *b, contact_begin);
        bool persist = (pair.events & physx::pair_flag_notify_touch_persists) &&
                       has_id(*a, *b, contact_persist);
        // The counterpart of begin: while other shapes of the two actors still touch, losing one
        // shape pair is not an end.
        bool end = (pair.events & physx::pair_flag_notify_touch_lost) &&
                   (pair.flags & physx::contact_pair_actor_pair_lost_touch) &&
                   has_id(*a, *b, contact_end);
        if (!begin && !persist && !end)
            continue;

        // Lives for one pair, so the scratch memory is given back before the next pair is looked
        // at.
        ScopedTempAllocator temp(thread_temp_pool());
        PodArray<physx::ContactPairPoint> points(temp);
        // Room for at least four points, even when the pair reports none. If the memory cannot be
        // had, this pair's events are dropped and the loop goes on.
        if (!points.resize(pair.contact_count > 4 ? pair.contact_count : 4u))
            continue;
        u32 point_count = pair.extract_contacts(points.data(), points.size());

        ContactEvent contact;
        std::memset(static_cast<void*>(&contact), 0, sizeof contact); // posted as bytes, gaps too
        set_actor_reference(contact.actor_a, make_actor_reference(world->actor_pool(), a));
        set_actor_reference(contact.actor_b, make_actor_reference(world->actor_pool(), b));
        if (point_count > 0) {
            // The deepest point stands for the pair: the first of equals.
            const physx::ContactPairPoint* chosen = &points[0];
            for (u32 p = 1; p < point_count; ++p)
                if (points[p].separation > chosen->separation)
                    chosen = &points[p];
            f32 step = world->step();
            // The layer gives impulses over a step, the record holds a force: an impulse of 2 over
            // a step of 0.02 s is a force of 100. A zero step gives zero force instead of a
            // division by zero.
            f32 per_second = step > 0.0f ? 1.0f / step : 0.0f;
            contact.position = vector(chosen->position);
            contact.normal = vector(chosen->normal);
            contact.separation = chosen->separation;
            contact.force = {chosen->impulse.x * per_second, chosen->impulse.y * per_second,
                             chosen->impulse.z * per_second};
            // One pair can write both a begin and a persist record; they differ only in kind.
            for (u32 kind : {u32(contact_begin), u32(contact_persist)}) {
                if (kind == contact_begin ? !begin : !persist)
                    continue;
                contact.kind = kind;
                world->post_event(&contact, ContactEvent::type, sizeof contact);
            }
        } else if (end) {
            // No points were extracted, so there is no real normal and a fixed unit vector is
            // sent. Position, separation and force stay zero from the memset.
            contact.normal = {0, 0, 1};
            contact.kind = contact_end;
            world->post_event(&contact, ContactEvent::type, sizeof contact);
        }
    }
}

void PhysicsEventCallback::on_trigger(physx::TriggerPair* pairs, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const physx::TriggerPair& pair = pairs[i];
        if (pair.flags &
            (physx::trigger_pair_removed_shape_trigger | physx::trigger_pair_removed_shape_other))
            continue;
        if (!pair.trigger_actor->scene() || !pair.other_actor->scene())
            continue;
        Actor* trigger = actor_of(*pair.trigger_actor);
        Actor* other = actor_of(*pair.other_actor);
        if (!trigger || !other)
            continue;
        post_trigger(trigger, other, pair.status);
        // When both shapes are triggers, each actor is told as the trigger with the other one as
        // the visitor, so one report can write two records.
        if (pair.other_shape->flags() & physx::shape_flag_trigger)
            post_trigger(other, trigger, pair.status);
    }
}

// The status is compared as a whole, so a value with several flags set matches no case and writes
// nothing. The kind doubles as the index into the trigger actor's ids; the other actor's ids are
// not asked.
void PhysicsEventCallback::post_trigger(Actor* trigger, Actor* other, physx::PairFlags status) {
    u32 kind;
    if (status == physx::pair_flag_notify_touch_found)
        kind = trigger_enter;
    else if (status == physx::pair_flag_notify_touch_lost)
        kind = trigger_leave;
    else if (status == physx::pair_flag_notify_touch_persists)
        kind = trigger_stay;
    else
        return;
    if (trigger->trigger_events[kind] == -1)
        return;
    TriggerEvent record;
    std::memset(static_cast<void*>(&record), 0, sizeof record); // posted as bytes, gaps too
    set_actor_reference(record.trigger, make_actor_reference(world->actor_pool(), trigger));
    set_actor_reference(record.other, make_actor_reference(world->actor_pool(), other));
    record.kind = kind;
    world->post_event(&record, TriggerEvent::type, sizeof record);
}

} // namespace korvalin

/*
 * Turns the collision world's state after a step into callbacks by comparing it with what earlier
 * fetches left behind. Contact manifolds are gathered into one touch per shape pair, stamped with
 * the fetch number, so a touch with an old stamp has ended. Contact and trigger reports are
 * collected first and sent last; their points are held by index until then, because the array can
 * move as it grows. actor_removed works between fetches and queues its reports in a separate list,
 * which the next deliver sends ahead of the new ones.
 */
#include "platform/physx/scene_reports.h"

#include "platform/physx/bullet_math.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"

#include <btBulletDynamicsCommon.h>

namespace korvalin::physx {

namespace {

constexpr PairFlags touch_found = pair_flag_notify_touch_found;
constexpr PairFlags touch_persists = pair_flag_notify_touch_persists;
constexpr PairFlags touch_lost = pair_flag_notify_touch_lost;

ContactPairPoint contact_point(const btManifoldPoint& point) {
    // The library's normal points from its second object to its first, and its impulses push the
    // first object: along the normal, and sideways along the two friction directions.
    btVector3 impulse = point.m_normalWorldOnB * point.m_appliedImpulse +
                        point.m_lateralFrictionDir1 * point.m_appliedImpulseLateral1 +
                        point.m_lateralFrictionDir2 * point.m_appliedImpulseLateral2;
    ContactPairPoint out;
    out.position = from_bullet((point.m_positionWorldOnA + point.m_positionWorldOnB) * 0.5f);
    out.separation = point.getDistance();
    out.normal = from_bullet(point.m_normalWorldOnB);
    out.impulse = from_bullet(impulse);
    return out;
}

} // namespace

// Copies as many points as fit and returns that number, not the total: 5 contacts with room for 3
// give 3.
uint32_t ContactPair::extract_contacts(ContactPairPoint* buffer, uint32_t capacity) const {
    uint32_t count = contact_count < capacity ? contact_count : capacity;
    for (uint32_t i = 0; i < count; ++i)
        buffer[i] = points[i];
    return count;
}

void SceneReports::deliver(SimulationEventCallback& callback) {
    // Makes the stamps of all earlier fetches stale at once, without a pass over touching_.
    ++fetch_;
    report_constraint_breaks(callback);
    report_activation(callback);

    // removed_ is left alone here: it holds reports from actor_removed that have not been sent
    // yet.
    reports_.resize(0);
    points_.resize(0);
    btCollisionDispatcher* dispatcher = scene_.collision_dispatcher_;
    for (int i = 0; i < dispatcher->getNumManifolds(); ++i)
        gather(*dispatcher->getManifoldByIndexInternal(i));

    // Lost touches are noted by key and removed later: removing inside the loop would move another
    // entry into the freed place and skip it, and count_touches still needs them.
    gone_.resizeNoInitialize(0);
    for (int i = 0; i < touching_.size(); ++i) {
        const Touch& touch = *touching_.getAtIndex(i);
        if (touch.seen_fetch == fetch_)
            continue;
        gone_.push_back(ShapePairKey(touch.shape0, touch.shape1));
        if (touch.flags & touch_lost)
            add_report(touch, touch_lost, 0, 0, reports_);
    }

    // Whether a touch found or lost is its actor pair's first or last. Two actors of one shape
    // each touch by one shape pair only, so that pair's touch is the answer; only other actor
    // pairs need the touches counted, before the lost ones are forgotten.
    bool counted = false;
    for (int i = 0; i < reports_.size(); ++i) {
        Report& report = reports_[i];
        if (!(report.pair.events & (touch_found | touch_lost)))
            continue;
        bool one_pair =
            report.header.actors[0]->nb_shapes() == 1 && report.header.actors[1]->nb_shapes() == 1;
        // Both counts are zero, which is the right answer for two single-shape actors: no other
        // touch existed before the one found, and none remains after the one lost.
        TouchCounts single;
        const TouchCounts* counts = &single;
        if (!one_pair) {
            if (!counted)
                count_touches();
            counted = true;
            // The reports here came from entries still in touching_, so the key is present. A
            // trigger report may name its actors swapped; the key sorts them by address and
            // matches either way.
            counts = counts_.find(ActorPairKey(report.header.actors[0], report.header.actors[1]));
        }
        if ((report.pair.events & touch_found) && counts->before == 0)
            report.pair.flags |= contact_pair_actor_pair_has_first_touch;
        if ((report.pair.events & touch_lost) && counts->now == 0)
            report.pair.flags |= contact_pair_actor_pair_lost_touch;
    }
    for (int i = 0; i < gone_.size(); ++i)
        touching_.remove(gone_[i]);
    deliver_reports(callback);
}

// Counts both sides in one pass over the stamps. With touch A persisting, B lost and C found in
// this fetch, before is 2 (A and B) and now is 2 (A and C), so neither a first nor a last touch is
// flagged.
void SceneReports::count_touches() {
    counts_.clear();
    for (int i = 0; i < touching_.size(); ++i) {
        const Touch& touch = *touching_.getAtIndex(i);
        ActorPairKey key(touch.actor0, touch.actor1);
        TouchCounts* counts = counts_.find(key);
        if (!counts) {
            counts_.insert(key, TouchCounts());
            counts = counts_.find(key);
        }
        if (touch.found_fetch != fetch_)
            ++counts->before;
        if (touch.seen_fetch == fetch_)
            ++counts->now;
    }
}

void SceneReports::report_constraint_breaks(SimulationEventCallback& callback) {
    // A broken constraint stays in the world, disabled; it is reported once, when it is first
    // seen disabled.
    btAlignedObjectArray<btTypedConstraint*>& broken = still_broken_;
    btAlignedObjectArray<ConstraintInfo>& infos = break_infos_;
    broken.resizeNoInitialize(0);
    infos.resizeNoInitialize(0);
    btDiscreteDynamicsWorld* world = scene_.world_;
    for (int i = 0; i < world->getNumConstraints(); ++i) {
        btTypedConstraint* constraint = world->getConstraint(i);
        if (constraint->isEnabled())
            continue;
        broken.push_back(constraint);
        if (broken_.findLinearSearch(constraint) == broken_.size())
            infos.push_back({constraint, constraint->getUserConstraintPtr()});
    }
    // Replacing the whole list also drops constraints that have been enabled again, so a second
    // break is reported like the first.
    broken_.copyFromArray(broken);
    if (infos.size() > 0)
        callback.on_constraint_break(&infos[0], uint32_t(infos.size()));
}

void SceneReports::report_activation(SimulationEventCallback& callback) {
    woke_.resize(0);
    slept_.resize(0);
    for (int i = 0; i < scene_.actors_.size(); ++i) {
        RigidActor* actor = scene_.actors_[i];
        // The skip comes before the state is stored, so reported_awake_ keeps its old value while
        // the flag is off; once the flag is set, the next fetch compares against that.
        if (!actor->is_rigid_dynamic() || !(actor->actor_flags() & actor_flag_send_sleep_notifies))
            continue;
        bool awake = actor->object_->isActive();
        if (awake == actor->reported_awake_)
            continue;
        actor->reported_awake_ = awake;
        (awake ? woke_ : slept_).push_back(actor);
    }
    if (woke_.size() > 0)
        callback.on_wake(&woke_[0], uint32_t(woke_.size()));
    if (slept_.size() > 0)
        callback.on_sleep(&slept_[0], uint32_t(slept_.size()));
}

void SceneReports::gather(const btPersistentManifold& manifold) {
    auto* actor0 = static_cast<RigidActor*>(manifold.getBody0()->getUserPointer());
    auto* actor1 = static_cast<RigidActor*>(manifold.getBody1()->getUserPointer());
    if (!actor0 || !actor1)
        return;
    // Points of several shape pairs of the two objects share the manifold: each pair is taken
    // once, with its points.
    int count = manifold.getNumContacts();
    // One bit per point of the manifold. For points of shape pairs P, Q, P, Q, the first round
    // takes 0 and 2 (mask 5), the second takes 1 and 3 (mask 15), and the last two are skipped.
    unsigned taken = 0;
    for (int j = 0; j < count; ++j) {
        const btManifoldPoint& point = manifold.getContactPoint(j);
        if ((taken & (1u << j)) || !(point.m_contactPointFlags & contact_point_flag_shapes_known))
            continue;
        int points[MANIFOLD_CACHE_SIZE];
        int point_count = 0;
        for (int k = j; k < count; ++k) {
            const btManifoldPoint& other = manifold.getContactPoint(k);
            if ((other.m_contactPointFlags & contact_point_flag_shapes_known) &&
                other.m_index0 == point.m_index0 && other.m_index1 == point.m_index1) {
                points[point_count++] = k;
                taken |= 1u << k;
            }
        }
        // The indices were stored on the point earlier, so they are checked against the shape
        // lists as they stand now. A pair out of range gets no new stamp from this manifold.
        if (point.m_index0 < 0 || point.m_index0 >= actor0->shapes_.size() || point.m_index1 < 0 ||
            point.m_index1 >= actor1->shapes_.size())
            continue;
        touch(*actor0->shapes_[point.m_index0], *actor1->shapes_[point.m_index1], manifold, points,
              point_count);
    }
}

void SceneReports::touch(Shape& shape0, Shape& shape1, const btPersistentManifold& manifold,
                         const int* points, int point_count) {
    ShapePairKey key(&shape0, &shape1);
    Touch* touch = touching_.find(key);
    bool found = touch == nullptr;
    if (found) {
        touching_.insert(key, Touch{});
        touch = touching_.find(key);
    } else if (touch->seen_fetch == fetch_) {
        // Another manifold already brought this shape pair in this fetch; its points and report
        // stand, and these are left out.
        return;
    }
    // In this manifold's order, which the points follow.
    *touch = Touch{&shape0,
                   &shape1,
                   &shape0.actor(),
                   &shape1.actor(),
                   0,
                   fetch_,
                   found ? fetch_ : touch->found_fetch};
    // Asked again whenever a fetch sees the pair, since the filtering may have changed. The stored
    // copy later decides whether the end of the touch is reported.
    scene_.shape_pair_flags(shape0, shape1, touch->flags);

    // Pairs at rest were not looked at by the step: they still touch, and say nothing.
    bool resting = touch->actor0->at_rest() && touch->actor1->at_rest();
    // A new touch is reported even between resting actors. One moving actor is enough for a
    // persisting report; with both at rest the event is 0, which matches no flag, so the test
    // below returns.
    PairFlags event = found ? touch_found : resting ? 0 : touch_persists;
    if (!(touch->flags & event))
        return;
    int first_point = points_.size();
    bool trigger = (shape0.flags() | shape1.flags()) & shape_flag_trigger;
    if (!trigger && (touch->flags & pair_flag_notify_contact_points))
        for (int i = 0; i < point_count; ++i)
            points_.push_back(contact_point(manifold.getContactPoint(points[i])));
    add_report(*touch, event, 0, 0, reports_);
    Report& report = reports_[reports_.size() - 1];
    // add_report has set the index past the points just added. If points_ held 3 and this pair
    // added 2, it says 5; it is put back to 3, and the count is 5 - 3 = 2.
    report.first_point = first_point;
    report.pair.contact_count = uint16_t(points_.size() - first_point);
}

void SceneReports::add_report(const Touch& touch, PairFlags event, uint16_t pair_flags,
                              uint16_t header_flags, btAlignedObjectArray<Report>& into) {
    Report report{};
    report.header = {{touch.actor0, touch.actor1}, header_flags};
    report.pair.shapes[0] = touch.shape0;
    report.pair.shapes[1] = touch.shape1;
    report.pair.flags = pair_flags;
    report.pair.events = event;
    report.first_point = points_.size();
    // A trigger pair names the trigger first.
    report.trigger = (touch.shape0->flags() | touch.shape1->flags()) & shape_flag_trigger;
    // Actors and shapes swap together, so side 0 of the header stays the owner of shape 0, which
    // actor_removed relies on when it marks sides. With two triggers the order is kept.
    if (report.trigger && !(touch.shape0->flags() & shape_flag_trigger)) {
        std::swap(report.header.actors[0], report.header.actors[1]);
        std::swap(report.pair.shapes[0], report.pair.shapes[1]);
    }
    into.push_back(report);
}

void SceneReports::actor_removed(const RigidActor& actor) {
    btAlignedObjectArray<ShapePairKey> gone;
    for (int i = 0; i < touching_.size(); ++i) {
        const Touch& touch = *touching_.getAtIndex(i);
        if (touch.actor0 != &actor && touch.actor1 != &actor)
            continue;
        gone.push_back(ShapePairKey(touch.shape0, touch.shape1));
        // All the actor's pairs go at once, so each is the actor pair's last.
        if (touch.flags & touch_lost)
            add_report(touch, touch_lost, contact_pair_actor_pair_lost_touch, 0, removed_);
    }
    for (int i = 0; i < gone.size(); ++i)
        touching_.remove(gone[i]);
    // This report, and those still waiting that name the actor, must not follow it any more.
    for (int i = 0; i < removed_.size(); ++i) {
        // Reports from earlier removals are visited too. If A and B touched and both leave before
        // the next fetch, A's removal queues the report and marks A's side, then B's removal marks
        // the other side.
        Report& report = removed_[i];
        for (int side = 0; side < 2; ++side) {
            if (report.header.actors[side] != &actor)
                continue;
            report.header.flags |= side == 0 ? contact_pair_header_deleted_actor_0
                                             : contact_pair_header_deleted_actor_1;
            report.pair.flags |=
                side == 0 ? contact_pair_deleted_shape_0 : contact_pair_deleted_shape_1;
        }
    }
}

void SceneReports::deliver_reports(SimulationEventCallback& callback) {
    triggers_.resize(0);
    // Removals go first, then this fetch's reports. Contacts are sent one at a time as they are
    // met, while trigger pairs are collected and sent in a single call after the contacts.
    for (btAlignedObjectArray<Report>* list : {&removed_, &reports_}) {
        for (int i = 0; i < list->size(); ++i) {
            Report& report = (*list)[i];
            if (report.trigger) {
                uint8_t flags = 0;
                if (report.pair.flags & contact_pair_deleted_shape_0)
                    flags |= trigger_pair_removed_shape_trigger;
                if (report.pair.flags & contact_pair_deleted_shape_1)
                    flags |= trigger_pair_removed_shape_other;
                triggers_.push_back({report.pair.shapes[0], report.header.actors[0],
                                     report.pair.shapes[1], report.header.actors[1],
                                     report.pair.events, flags});
                continue;
            }
            report.pair.points =
                report.pair.contact_count > 0 ? &points_[report.first_point] : nullptr;
            callback.on_contact(report.header, &report.pair, 1);
        }
    }
    removed_.resize(0);
    if (triggers_.size() > 0)
        callback.on_trigger(&triggers_[0], uint32_t(triggers_.size()));
}

} // namespace korvalin::physx

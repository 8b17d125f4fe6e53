#include "platform/physx/scene.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/collision_callbacks.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/island_world.h"
#include "platform/physx/joint.h"
#include "platform/physx/material.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene_reports.h"
#include "platform/physx/step_crew.h"

#include <BulletCollision/CollisionDispatch/btCompoundCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btCompoundCompoundCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>

namespace korvalin::physx {

// Whether two of the scene's objects (an actor's body or companion each) need the narrowphase:
// when one of their shape pairs may touch and its shader answer keeps it.
class ObjectPairFilter final : public btOverlapFilterCallback {
public:
    explicit ObjectPairFilter(Scene& scene) : scene_(scene) {}

    bool needBroadphaseCollision(btBroadphaseProxy* proxy0,
                                 btBroadphaseProxy* proxy1) const override {
        auto* object0 = static_cast<const btCollisionObject*>(proxy0->m_clientObject);
        auto* object1 = static_cast<const btCollisionObject*>(proxy1->m_clientObject);
        auto* actor0 = static_cast<const RigidActor*>(object0->getUserPointer());
        auto* actor1 = static_cast<const RigidActor*>(object1->getUserPointer());
        if (!actor0 || !actor1)
            return true; // not the layer's: a query's probe
        if (actor0 == actor1 || (!actor0->is_rigid_dynamic() && !actor1->is_rigid_dynamic()))
            return false;
        Shape::Placement part0 = object0->getUserIndex() == RigidActor::body_part
                                     ? Shape::Placement::body
                                     : Shape::Placement::companion;
        Shape::Placement part1 = object1->getUserIndex() == RigidActor::body_part
                                     ? Shape::Placement::body
                                     : Shape::Placement::companion;
        for (int i = 0; i < actor0->shapes_.size(); ++i) {
            const Shape& a = *actor0->shapes_[i];
            if (a.placement_ != part0)
                continue;
            for (int j = 0; j < actor1->shapes_.size(); ++j) {
                const Shape& b = *actor1->shapes_[j];
                PairFlags flags = 0;
                if (b.placement_ == part1 && Scene::may_touch(a, b) &&
                    !(scene_.shade(a, b, flags) & (filter_flag_kill | filter_flag_suppress)))
                    return true;
            }
        }
        return false;
    }

private:
    Scene& scene_;
};

// The collision library's hooks, through which the layer filters shape pairs (inside compounds,
// or of two bodies of one shape each) and sets up each contact. They find their scene through the
// shapes.
struct PairCallbacks {
    static const Shape* shape_of(const btCollisionShape* shape) {
        return shape ? static_cast<const Shape*>(shape->getUserPointer()) : nullptr;
    }

    // A contact on a mesh is made on one of its triangles, whose wrapper's parent is the mesh's.
    static const Shape* owning_shape(const btCollisionObjectWrapper* wrapper) {
        for (; wrapper; wrapper = wrapper->m_parent)
            if (const Shape* shape = shape_of(wrapper->getCollisionShape()))
                return shape;
        return nullptr;
    }

    static Scene* common_scene(const Shape& a, const Shape& b) {
        Scene* scene = a.actor().scene();
        return scene == b.actor().scene() ? scene : nullptr;
    }

    static bool child_pair(const btCollisionShape* shape0, const btCollisionShape* shape1) {
        const Shape* a = shape_of(shape0);
        const Shape* b = shape_of(shape1);
        if (!a || !b)
            return true;
        Scene* scene = common_scene(*a, *b);
        return scene && scene->pair(*a, *b);
    }

    // Two objects that each carry one shape directly never reach the compound hooks: their pair
    // is asked of the table here, before the library looks at it, as a child pair is there.
    static void near_pair(btBroadphasePair& pair, btCollisionDispatcher& dispatcher,
                          const btDispatcherInfo& info) {
        auto* object0 = static_cast<const btCollisionObject*>(pair.m_pProxy0->m_clientObject);
        auto* object1 = static_cast<const btCollisionObject*>(pair.m_pProxy1->m_clientObject);
        // Most objects are compounds, whose pairs the compound hooks ask: those go straight on.
        const Shape* a = shape_of(object0->getCollisionShape());
        const Shape* b = shape_of(object1->getCollisionShape());
        if (a && b && dispatcher.needsCollision(object0, object1)) {
            Scene* scene = common_scene(*a, *b);
            if (!scene || !scene->pair(*a, *b))
                return;
        }
        btCollisionDispatcher::defaultNearCallback(pair, dispatcher, info);
    }

    static float combine(float a, float b, CombineMode mode) {
        switch (mode) {
        case combine_average:
            return 0.5f * (a + b);
        case combine_min:
            return std::min(a, b);
        case combine_multiply:
            return a * b;
        default:
            return std::max(a, b);
        }
    }

    static bool contact_added(btManifoldPoint& point, const btCollisionObjectWrapper* wrapper0, int,
                              int, const btCollisionObjectWrapper* wrapper1, int, int) {
        const Shape* a = owning_shape(wrapper0);
        const Shape* b = owning_shape(wrapper1);
        if (!a || !b)
            return false;
        // The higher combine mode of the two wins. The library has one friction coefficient; it
        // takes the dynamic one, since a contact it keeps from step to step is mostly sliding or
        // about to.
        const Material& m0 = *a->material(0);
        const Material& m1 = *b->material(0);
        point.m_combinedFriction =
            combine(m0.dynamic_friction(), m1.dynamic_friction(),
                    std::max(m0.friction_combine_mode(), m1.friction_combine_mode()));
        point.m_combinedRestitution =
            combine(m0.restitution(), m1.restitution(),
                    std::max(m0.restitution_combine_mode(), m1.restitution_combine_mode()));
        // The point remembers its two shapes for the step's contact reports; the callback's
        // objects are the manifold's, in its order.
        point.m_index0 = a->index_;
        point.m_index1 = b->index_;
        point.m_contactPointFlags |= contact_point_flag_shapes_known;
        Scene* scene = common_scene(*a, *b);
        const PairRecord* record = scene ? scene->pair(*a, *b) : nullptr;
        if (!record || !(record->pair_flags & pair_flag_resolve_contacts)) {
            // Kept, so that the contact is reported, but the solver gives it no push: a contact
            // of zero stiffness and damping.
            point.m_contactPointFlags |= BT_CONTACT_FLAG_CONTACT_STIFFNESS_DAMPING;
            point.m_combinedContactStiffness1 = 0.0f;
            point.m_combinedContactDamping1 = 0.0f;
            point.m_combinedFriction = 0.0f;
            point.m_combinedRestitution = 0.0f;
        }
        return false;
    }
};

void install_collision_callbacks() {
    gContactAddedCallback = PairCallbacks::contact_added;
    gCompoundChildShapePairCallback = PairCallbacks::child_pair;
    gCompoundCompoundChildShapePairCallback = PairCallbacks::child_pair;
}

void remove_collision_callbacks() {
    gContactAddedCallback = nullptr;
    gCompoundChildShapePairCallback = nullptr;
    gCompoundCompoundChildShapePairCallback = nullptr;
}

// The scene's one step in flight, handed to the dispatcher.
class SceneStep final : public BaseTask {
public:
    explicit SceneStep(Scene& scene) : scene_(scene) {}
    void run() override {
        if (scene_.claim_step())
            scene_.step();
    }
    void release() override { scene_.step_done(); }
    const char* name() const override { return "Scene.simulate"; }

private:
    Scene& scene_;
};

FilterFlags default_simulation_filter_shader(FilterObjectAttributes, FilterData data0,
                                             FilterObjectAttributes, FilterData data1,
                                             PairFlags& pair_flags, const void*, uint32_t) {
    constexpr PairFlags contact_default = 1 | 4; // solve contacts, discrete detection
    pair_flags = contact_default;
    if ((data0.word0 & data1.word1) || (data1.word0 & data0.word1))
        return 0;
    return filter_flag_suppress;
}

SceneDesc::SceneDesc(const TolerancesScale& scale)
    : mesh_contact_margin(0.01f * scale.length),
      contact_correlation_distance(0.025f * scale.length),
      bounce_threshold_velocity(0.2f * scale.speed) {}

bool SceneDesc::is_valid() const {
    return filter_shader && cpu_dispatcher && std::isfinite(gravity.x) &&
           std::isfinite(gravity.y) && std::isfinite(gravity.z) && mesh_contact_margin > 0.0f &&
           contact_correlation_distance > 0.0f && bounce_threshold_velocity > 0.0f;
}

Scene::Scene(Physics& physics, const SceneDesc& description)
    : physics_(&physics), events_(description.simulation_event_callback),
      filter_shader_(description.filter_shader),
      filter_shader_data_(description.filter_shader_data),
      filter_shader_data_size_(description.filter_shader_data_size),
      filter_callback_(description.filter_callback), dispatcher_(description.cpu_dispatcher),
      flags_(description.flags), mesh_contact_margin_(description.mesh_contact_margin),
      contact_correlation_distance_(description.contact_correlation_distance),
      bounce_threshold_velocity_(description.bounce_threshold_velocity),
      user_data_(description.user_data), gravity_at_build_(description.gravity) {}

bool Scene::build() {
    task_ = create<SceneStep>("SceneStep", *this);
    crew_ = create<StepCrew>("StepCrew", *dispatcher_);
    if (!task_ || !crew_)
        return false;
    configuration_ = new btDefaultCollisionConfiguration();
    collision_dispatcher_ = new btCollisionDispatcher(configuration_);
    broadphase_ = new btDbvtBroadphase();
    world_ = new IslandWorld(collision_dispatcher_, broadphase_, configuration_, *crew_);
    object_filter_ = create<ObjectPairFilter>("ObjectPairFilter", *this);
    reports_ = create<SceneReports>("SceneReports", *this);
    if (!object_filter_ || !reports_)
        return false;
    world_->getPairCache()->setOverlapFilterCallback(object_filter_);
    collision_dispatcher_->setNearCallback(PairCallbacks::near_pair);
    world_->getSolverInfo().m_restitutionVelocityThreshold = bounce_threshold_velocity_;
    set_gravity(gravity_at_build_);
    return true;
}

Scene::~Scene() {
    delete world_;
    destroy(reports_);
    destroy(object_filter_);
    delete broadphase_;
    delete collision_dispatcher_;
    delete configuration_;
    destroy(crew_);
    destroy(task_);
    physics_->live_scenes_.fetch_sub(1);
}

void Scene::release() {
    if (pending_)
        fetch_results(true);
    // A step's task still in the dispatcher refers to the scene (a scene whose build failed has
    // sent none).
    if (crew_)
        crew_->wait_helping([this] { return done_; });
    while (actors_.size() > 0)
        remove_actor(*actors_[actors_.size() - 1]);
    this->~Scene();
    deallocate(this);
}

void Scene::set_gravity(const Vec3& gravity) {
    world_->setGravity(to_bullet(gravity));
    // The library changes only the awake bodies; a sleeping one would wake to the old gravity.
    for (int i = 0; i < actors_.size(); ++i) {
        btRigidBody* body = btRigidBody::upcast(actors_[i]->object_);
        if (body && !(body->getFlags() & BT_DISABLE_WORLD_GRAVITY))
            body->setGravity(to_bullet(gravity));
    }
}

Vec3 Scene::gravity() const {
    btVector3 g = world_->getGravity();
    return {g.x(), g.y(), g.z()};
}

void Scene::simulate(float elapsed_time) {
    if (pending_) {
        report_error(error_invalid_operation,
                     "Scene::simulate: the previous step has not been fetched");
        return;
    }
    if (!(elapsed_time > 0.0f) || !std::isfinite(elapsed_time)) {
        report_error(error_invalid_parameter, "Scene::simulate: the step must be positive");
        return;
    }
    step_length_ = elapsed_time;
    // The library breaks a constraint on an impulse; a joint's break force holds over the step.
    // One of no strength breaks now, whether or not its bodies are awake to be solved.
    for (int i = 0; i < world_->getNumConstraints(); ++i) {
        btTypedConstraint* constraint = world_->getConstraint(i);
        auto* joint = static_cast<Joint*>(constraint->getUserConstraintPtr());
        float impulse = joint->break_impulse(elapsed_time);
        constraint->setBreakingImpulseThreshold(impulse);
        if (impulse <= 0.0f)
            constraint->setEnabled(false);
    }
    // What the actors' getters answer while the step runs.
    for (int i = 0; i < actors_.size(); ++i) {
        RigidActor& actor = *actors_[i];
        if (actor.is_rigid_dynamic())
            actor.capture_step_start();
    }
    // The task of a step the fetching thread ran itself may still be on its way through the
    // dispatcher (see check_results); it must be through before it is submitted again.
    crew_->wait_helping([this] { return done_; });
    crew_->notify([this] { done_ = false; });
    step_claimed_.store(false);
    stepped_here_ = false;
    pending_ = true;
    dispatcher_->submit_task(*task_);
}

void Scene::step() {
    ++steps_;
    // One step of exactly the given length: the engine does its own fixed stepping.
    crew_->begin_step();
    world_->stepSimulation(step_length_, 0);
    crew_->end_step();
    for (int i = 0; i < actors_.size(); ++i) {
        RigidActor& actor = *actors_[i];
        if (actor.is_rigid_dynamic())
            sweep_back(actor);
        if (actor.is_rigid_dynamic() && actor.companion_added_) {
            actor.sync_companion();
            world_->updateSingleAabb(actor.companion_);
        }
    }
    // A pair not seen this step has parted, unless both sides rest and so were not looked at.
    pairs_.remove_if([this](const PairRecord& record) {
        if (record.seen_step == steps_ ||
            (record.shape0->actor().at_rest() && record.shape1->actor().at_rest()))
            return false;
        lose(record, false);
        return true;
    });
}

// A sweep of a body's swept sphere that ignores the body itself, what gives no contact response,
// and what the pair filter keeps apart from the body.
class SweptSphereCallback final : public btCollisionWorld::ClosestConvexResultCallback {
public:
    SweptSphereCallback(const btVector3& from, const btVector3& to, btCollisionObject& body,
                        btOverlappingPairCache& pairs)
        : ClosestConvexResultCallback(from, to), body_(body), pairs_(pairs) {}

    bool needsCollision(btBroadphaseProxy* proxy) const override {
        auto* other = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        return other != &body_ && other->hasContactResponse() &&
               pairs_.needsBroadphaseCollision(proxy, body_.getBroadphaseHandle());
    }

private:
    btCollisionObject& body_;
    btOverlappingPairCache& pairs_;
};

void Scene::sweep_back(RigidActor& actor) {
    btRigidBody* body = btRigidBody::upcast(actor.object_);
    float radius = body->getCcdSweptSphereRadius();
    if (radius <= 0.0f || body->isKinematicObject())
        return;
    // The library sweeps only bodies of one convex shape, and a swept body is a compound:
    // the layer sweeps the body's sphere from where the step began to where it ended, and puts
    // the body back where the sphere first met something in between.
    btVector3 from = actor.step_start_.body.getOrigin();
    btTransform end = body->getWorldTransform();
    btVector3 to = end.getOrigin();
    if ((to - from).length2() <= body->getCcdSquareMotionThreshold())
        return;
    btSphereShape sphere(radius);
    SweptSphereCallback hit(from, to, *body, *world_->getPairCache());
    world_->convexSweepTest(&sphere, btTransform(end.getBasis(), from),
                            btTransform(end.getBasis(), to), hit);
    if (!hit.hasHit())
        return;
    end.setOrigin(from.lerp(to, hit.m_closestHitFraction));
    body->setWorldTransform(end);
    body->setInterpolationWorldTransform(end);
    world_->updateSingleAabb(body);
}

void Scene::step_done() {
    // Signalled under the lock: once the fetching thread sees done_ it may destroy the scene, so
    // this thread must not touch it after letting go.
    crew_->notify([this] { done_ = true; });
}

bool Scene::check_results(bool block) {
    if (!pending_ || stepped_here_)
        return true;
    if (!block)
        return crew_->test([this] { return done_; });
    // A step no worker has taken yet runs here rather than wait for one to wake. Its results are
    // then ready: the worker that takes its task finds it claimed and only lets the task go,
    // which the next simulate (or release) waits for, rather than this thread waiting for a
    // worker to wake for nothing.
    if (claim_step()) {
        step();
        stepped_here_ = true;
        return true;
    }
    crew_->wait_helping([this] { return done_; });
    return true;
}

bool Scene::fetch_results(bool block) {
    if (!pending_ || !check_results(block))
        return false;
    pending_ = false;
    simulated_time_ += step_length_;
    if (events_)
        reports_->deliver(*events_);
    return true;
}

} // namespace korvalin::physx

namespace korvalin::physx {

void Scene::add_actor(RigidActor& actor) {
    if (pending_ || actor.scene_) {
        report_error(error_invalid_operation,
                     "Scene::add_actor: the actor is in a scene, or a step is running");
        return;
    }
    if (btRigidBody* body = btRigidBody::upcast(actor.object_))
        world_->addRigidBody(body);
    else
        world_->addCollisionObject(actor.object_);
    actor.scene_ = this;
    actor.scene_index_ = actors_.size();
    actors_.push_back(&actor);
    update_companion(actor);
    update_swept_integration(actor);
    actor.joints_changed();
}

uint32_t Scene::get_actors(RigidActor** buffer, uint32_t size, uint32_t start) const {
    uint32_t count = 0;
    for (uint32_t i = start; i < nb_actors() && count < size; ++i)
        buffer[count++] = actors_[int(i)];
    return count;
}

void Scene::remove_actor(RigidActor& actor) {
    if (pending_ || actor.scene_ != this) {
        report_error(error_invalid_operation,
                     "Scene::remove_actor: the actor is not in this scene, or a step is running");
        return;
    }
    forget_pairs(actor, nullptr);
    reports_->actor_removed(actor);
    if (actor.companion_added_) {
        world_->removeCollisionObject(actor.companion_);
        actor.companion_added_ = false;
    }
    if (btRigidBody* body = btRigidBody::upcast(actor.object_))
        world_->removeRigidBody(body);
    else
        world_->removeCollisionObject(actor.object_);
    RigidActor* last = actors_[actors_.size() - 1];
    actors_[actor.scene_index_] = last;
    last->scene_index_ = actor.scene_index_;
    actors_.pop_back();
    actor.scene_ = nullptr;
    actor.scene_index_ = -1;
    actor.reported_awake_ = false;
    actor.joints_changed();
}

void Scene::add_constraint(btTypedConstraint& constraint) {
    // Jointed actors do not collide with each other.
    world_->addConstraint(&constraint, true);
}

void Scene::remove_constraint(btTypedConstraint& constraint) {
    world_->removeConstraint(&constraint);
    reports_->constraint_removed(&constraint);
}

void Scene::refresh_actor(RigidActor& actor, const Shape* changed) {
    forget_pairs(actor, changed);
    world_->refreshBroadphaseProxy(actor.object_);
    update_companion(actor);
    update_swept_integration(actor);
}

void Scene::update_companion(RigidActor& actor) {
    bool in_use = actor.companion_in_use();
    if (in_use && !actor.companion_added_) {
        actor.sync_companion();
        world_->addCollisionObject(actor.companion_);
        actor.companion_added_ = true;
    } else if (!in_use && actor.companion_added_) {
        world_->removeCollisionObject(actor.companion_);
        actor.companion_added_ = false;
    } else if (in_use) {
        world_->refreshBroadphaseProxy(actor.companion_);
    }
}

void Scene::update_swept_integration(RigidActor& actor) {
    btRigidBody* body = btRigidBody::upcast(actor.object_);
    if (!body)
        return;
    bool swept = false;
    for (int i = 0; i < actor.shapes_.size(); ++i)
        swept = swept || (actor.shapes_[i]->placement_ == Shape::Placement::body &&
                          (actor.shapes_[i]->flags() & shape_flag_use_swept_bounds));
    float radius = 0.0f;
    if (swept && (flags_ & scene_flag_enable_swept_integration)) {
        // A step that moves the body further than half its thinnest extent sweeps a sphere of
        // that radius along the way, so that it cannot pass through what lies between.
        btVector3 low, high;
        actor.compound_->getAabb(btTransform::getIdentity(), low, high);
        btVector3 half = (high - low) * 0.5f;
        radius = 0.5f * half[half.minAxis()];
    }
    body->setCcdMotionThreshold(radius);
    body->setCcdSweptSphereRadius(radius);
}

FilterObjectAttributes Scene::attributes(const Shape& shape) const {
    const RigidDynamic* dynamic = shape.actor().as_rigid_dynamic();
    FilterObjectAttributes attributes =
        dynamic ? filter_object_rigid_dynamic : filter_object_rigid_static;
    if (dynamic && dynamic->is_kinematic())
        attributes |= filter_object_kinematic;
    if (shape.flags() & shape_flag_trigger)
        attributes |= filter_object_trigger;
    return attributes;
}

bool Scene::may_touch(const Shape& a, const Shape& b) {
    if (&a.actor() == &b.actor() ||
        (!a.actor().is_rigid_dynamic() && !b.actor().is_rigid_dynamic()))
        return false;
    bool a_simulates = a.flags() & shape_flag_simulation;
    bool b_simulates = b.flags() & shape_flag_simulation;
    bool a_triggers = a.flags() & shape_flag_trigger;
    bool b_triggers = b.flags() & shape_flag_trigger;
    // A simulation shape meets simulation shapes and triggers; two triggers never meet.
    return (a_simulates && (b_simulates || b_triggers)) || (b_simulates && a_triggers);
}

FilterFlags Scene::shade(const Shape& a, const Shape& b, PairFlags& flags) const {
    flags = 0;
    return filter_shader_(attributes(a), a.simulation_filter_data(), attributes(b),
                          b.simulation_filter_data(), flags, filter_shader_data_,
                          filter_shader_data_size_);
}

const PairRecord* Scene::pair(const Shape& a, const Shape& b) {
    if (!may_touch(a, b))
        return nullptr;
    PairRecord* record = pairs_.find(&a, &b);
    if (!record) {
        PairRecord fresh{&a, &b, next_pair_id_++, 0, 0, 0, false};
        fresh.filter_flags = shade(a, b, fresh.pair_flags);
        if ((fresh.filter_flags & filter_flag_callback) && filter_callback_) {
            fresh.asked_callback = true;
            fresh.filter_flags = filter_callback_->pair_found(
                fresh.id, attributes(a), a.simulation_filter_data(), &a.actor(), &a, attributes(b),
                b.simulation_filter_data(), &b.actor(), &b, fresh.pair_flags);
        }
        record = pairs_.insert(fresh);
    }
    record->seen_step = steps_;
    return (record->filter_flags & (filter_flag_kill | filter_flag_suppress)) ? nullptr : record;
}

bool Scene::shape_pair_flags(const Shape& a, const Shape& b, PairFlags& flags) {
    const PairRecord* record = pairs_.find(&a, &b);
    if (!record || (record->filter_flags & (filter_flag_kill | filter_flag_suppress)))
        return false;
    flags = record->pair_flags;
    return true;
}

void Scene::lose(const PairRecord& record, bool object_removed) {
    if (record.asked_callback && filter_callback_)
        filter_callback_->pair_lost(
            record.id, attributes(*record.shape0), record.shape0->simulation_filter_data(),
            attributes(*record.shape1), record.shape1->simulation_filter_data(), object_removed);
}

void Scene::forget_pairs(const RigidActor& actor, const Shape* shape) {
    pairs_.remove_if([&](const PairRecord& record) {
        bool involved =
            shape ? (record.shape0 == shape || record.shape1 == shape)
                  : (&record.shape0->actor() == &actor || &record.shape1->actor() == &actor);
        if (involved)
            lose(record, true);
        return involved;
    });
}

} // namespace korvalin::physx

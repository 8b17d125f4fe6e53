/*
 * Ties each actor to a Bullet object and keeps the two in step. Shapes live in up to two
 * compounds, one for the main object and one for a companion object without contact response, made
 * on first need; a shape's wanted placement decides between them. The actor's frame and Bullet's
 * body frame differ by body_frame, so poses are converted on the way in and out. The public
 * setters first wait for a running step, while the pose, velocity and sleep getters answer from a
 * copy taken at its start. A move is passed on to the companion and the scene's broadphase, and a
 * teleport to the joints too.
 */
#include "platform/physx/rigid_actor.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/joint.h"
#include "platform/physx/physics.h"
#include "platform/physx/scene.h"

#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace korvalin::physx {

namespace {

int find_child(const btCompoundShape& compound, const btCollisionShape* child) {
    for (int i = 0; i < compound.getNumChildShapes(); ++i)
        if (compound.getChildShape(i) == child)
            return i;
    return -1;
}

// Within a millionth of the identity: a shape placed there may stand in for its compound.
bool near_identity(const btTransform& transform) {
    constexpr float tolerance = 1e-6f;
    const btMatrix3x3& basis = transform.getBasis();
    for (int r = 0; r < 3; ++r) {
        if (std::fabs(transform.getOrigin()[r]) > tolerance)
            return false;
        for (int c = 0; c < 3; ++c)
            if (std::fabs(basis[r][c] - (r == c ? 1.0f : 0.0f)) > tolerance)
                return false;
    }
    return true;
}

bool valid_amount(float value) {
    return std::isfinite(value) && value >= 0.0f;
}

// The collision library damps by (1 - d) to the power dt, the layer by 1 / (1 + dt c): the same
// decay for small steps when 1 - d = exp(-c).
float bullet_damping(float damping) {
    // With c = 1 and dt = 1/60, d is about 0.632 and (1 - d) to the power dt about 0.9835, against
    // 1 / (1 + 1/60), about 0.9836. An amount of 0 gives 0 and large ones approach 1, so the
    // result stays in Bullet's range of 0 to 1.
    return 1.0f - std::exp(-damping);
}

} // namespace

RigidActor::RigidActor(Physics& physics, ActorType type) : physics_(&physics), type_(type) {}

RigidActor::~RigidActor() {
    for (int i = 0; i < shapes_.size(); ++i) {
        Shape* shape = shapes_[i];
        // The compounds hold bare pointers to the shapes' Bullet shapes, so a shape leaves its
        // compound before it is destroyed.
        remove_from_compound(*shape);
        shape->~Shape();
        deallocate(shape);
    }
    delete object_;
    delete companion_;
    delete companion_compound_;
    delete compound_;
    delete empty_;
}

bool RigidActor::build(const Transform& pose) {
    compound_ = new btCompoundShape();
    empty_ = new btEmptyShape();
    if (type_ == ActorType::rigid_dynamic) {
        // Mass and inertia start at 1. Without a motion state the body's world transform is the
        // one source of its pose, which set_kinematic_target relies on: a step has no motion state
        // to read over the target.
        btRigidBody::btRigidBodyConstructionInfo info(1.0f, nullptr, empty_, btVector3(1, 1, 1));
        info.m_startWorldTransform = to_bullet(pose);
        object_ = new btRigidBody(info);
    } else {
        object_ = new btCollisionObject();
        object_->setCollisionShape(empty_);
        object_->setWorldTransform(to_bullet(pose));
        object_->setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
        object_->setActivationState(ISLAND_SLEEPING);
    }
    // Every contact of the layer's objects takes its friction and restitution from the two
    // shapes' materials (the scene's contact callback).
    object_->setCollisionFlags(object_->getCollisionFlags() |
                               btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    object_->setUserPointer(this);
    object_->setUserIndex(body_part);
    return compound_ && empty_ && object_;
}

// The order matters: the actor leaves the scene while its Bullet objects still exist, and the
// joints are told while it is still whole. joints_ is cleared only after the walk, since an entry
// taken out during it would make the loop skip the next one.
void RigidActor::release() {
    if (scene_)
        scene_->remove_actor(*this);
    for (int i = 0; i < joints_.size(); ++i)
        joints_[i]->actor_released(*this);
    joints_.clear();
    physics_->forget_actor(*this);
    this->~RigidActor();
    deallocate(this);
}

RigidDynamic* RigidActor::as_rigid_dynamic() {
    return is_rigid_dynamic() ? static_cast<RigidDynamic*>(this) : nullptr;
}

const RigidDynamic* RigidActor::as_rigid_dynamic() const {
    return is_rigid_dynamic() ? static_cast<const RigidDynamic*>(this) : nullptr;
}

bool RigidActor::step_pending() const {
    return scene_ && scene_->step_pending();
}

// Called first by the setters, so that what they write comes after the running step and is not
// overwritten by its results.
void RigidActor::wait_for_running_step() const {
    if (step_pending())
        scene_->fetch_results(true);
}

void RigidActor::capture_step_start() {
    // Copies only: the conversions wait until a getter asks, which most steps none does.
    const btRigidBody& body = *static_cast<const btRigidBody*>(object_);
    step_start_ = {body.getWorldTransform(), body.getLinearVelocity(), body.getAngularVelocity(),
                   !body.isActive()};
}

// Bullet stores body = actor * body_frame, so the actor's pose is body * inverse(body_frame). With
// an unrotated body_frame at (0, 1, 0) and the body at (5, 1, 0), the actor is at (5, 0, 0). The
// step does not move a static actor, which is read directly.
Transform RigidActor::global_pose() const {
    const btTransform& body =
        is_rigid_dynamic() && step_pending() ? step_start_.body : object_->getWorldTransform();
    return from_bullet(body * to_bullet(body_frame()).inverse());
}

void RigidActor::set_global_pose(const Transform& pose, bool wake) {
    wait_for_running_step();
    if (!is_valid(pose)) {
        report_error(error_invalid_parameter, "RigidActor::set_global_pose: invalid pose");
        return;
    }
    move_body(to_bullet(pose) * to_bullet(body_frame()));
    if (wake && scene_ && is_rigid_dynamic())
        object_->activate(true);
}

void RigidActor::move_body(const btTransform& body) {
    object_->setWorldTransform(body);
    if (btRigidBody* rigid = btRigidBody::upcast(object_)) {
        // A move is a teleport: no velocity is made from it, kinematic or not.
        rigid->setInterpolationWorldTransform(body);
        // The world-space inverse inertia is kept from the last rotation and has to follow the new
        // one.
        rigid->updateInertiaTensor();
    }
    moved();
    // A static actor's joints hold on where it is now; a body's may sit at a new centre of mass.
    joints_changed();
}

// Refreshes the broadphase boxes at once, so queries before the next step find the actor where it
// is now. The companion is synced first because its box comes from its own transform.
void RigidActor::moved() {
    sync_companion();
    if (scene_) {
        scene_->bullet_world()->updateSingleAabb(object_);
        if (companion_added_)
            scene_->bullet_world()->updateSingleAabb(companion_);
    }
}

void RigidActor::set_actor_flag(ActorFlag flag, bool value) {
    wait_for_running_step();
    actor_flags_ = value ? actor_flags_ | flag : actor_flags_ & ~uint32_t(flag);
    btRigidBody* body = btRigidBody::upcast(object_);
    if (flag != actor_flag_disable_gravity || !body)
        return;
    // The flag only stops the world from handing out gravity; what the body already holds stays,
    // so it is set here: zero when disabled, the world's when enabled in a scene.
    int flags = body->getFlags();
    body->setFlags(value ? flags | BT_DISABLE_WORLD_GRAVITY : flags & ~BT_DISABLE_WORLD_GRAVITY);
    btVector3 gravity(0, 0, 0);
    if (!value && scene_)
        gravity = scene_->bullet_world()->getGravity();
    body->setGravity(gravity);
}

Shape* RigidActor::create_shape(const Geometry& geometry, Material* const* materials,
                                uint16_t material_count, const Transform& local_pose,
                                uint32_t flags) {
    wait_for_running_step();
    bool materials_given = materials && material_count > 0;
    for (uint16_t i = 0; materials_given && i < material_count; ++i)
        materials_given = materials[i] != nullptr;
    if (!geometry.is_valid() || !is_valid(local_pose) || !materials_given) {
        report_error(error_invalid_parameter,
                     "RigidActor::create_shape: invalid geometry, pose or materials");
        return nullptr;
    }
    void* memory = allocate(sizeof(Shape), "Shape");
    if (!memory)
        return nullptr;
    Shape* shape = new (memory) Shape(*this, geometry, local_pose, flags);
    if (!shape->build(materials, material_count)) {
        shape->~Shape();
        deallocate(shape);
        return nullptr;
    }
    shape->index_ = shapes_.size();
    shapes_.push_back(shape);
    // Placed before the refresh, which chooses the body's collision shape from what the compound
    // holds.
    place(*shape);
    refresh_collision(shape);
    return shape;
}

// Copies one page and returns its length: of 5 joints, start 3 and size 10 give 2, and a start
// past the end gives 0. get_shapes pages the same way.
uint32_t RigidActor::get_constraints(Joint** buffer, uint32_t size, uint32_t start) const {
    uint32_t count = 0;
    for (uint32_t i = start; i < nb_constraints() && count < size; ++i)
        buffer[count++] = joints_[int(i)];
    return count;
}

void RigidActor::joints_changed() {
    for (int i = 0; i < joints_.size(); ++i)
        joints_[i]->actor_changed();
}

uint32_t RigidActor::get_shapes(Shape** buffer, uint32_t size, uint32_t start) const {
    uint32_t count = 0;
    for (uint32_t i = start; i < nb_shapes() && count < size; ++i)
        buffer[count++] = shapes_[int(i)];
    return count;
}

// Takes a shape from the actor's frame to the body's. With an unrotated body_frame and the shape
// both at (0, 1, 0) the result is the identity, which is what lets body_shape use the shape
// without its compound.
btTransform RigidActor::child_transform(const Shape& shape) const {
    return to_bullet(body_frame()).inverse() * shape.bullet_local_pose();
}

// Made on first use and kept until the destructor, even when empty, so companion_in_use counts
// children. It is kinematic for a dynamic actor because it follows the body and is not simulated;
// its contacts are found but push nothing.
btCompoundShape* RigidActor::companion_compound() {
    if (companion_compound_)
        return companion_compound_;
    companion_compound_ = new btCompoundShape();
    companion_ = new btCollisionObject();
    companion_->setCollisionShape(companion_compound_);
    int kind = is_rigid_dynamic() ? btCollisionObject::CF_KINEMATIC_OBJECT
                                  : btCollisionObject::CF_STATIC_OBJECT;
    companion_->setCollisionFlags(kind | btCollisionObject::CF_NO_CONTACT_RESPONSE);
    companion_->setUserPointer(this);
    companion_->setUserIndex(companion_part);
    sync_companion();
    if (!is_rigid_dynamic())
        companion_->setActivationState(ISLAND_SLEEPING);
    return companion_compound_;
}

bool RigidActor::companion_in_use() const {
    return companion_compound_ && companion_compound_->getNumChildShapes() > 0;
}

void RigidActor::sync_companion() {
    if (!companion_)
        return;
    companion_->setWorldTransform(object_->getWorldTransform());
    // Forced because a plain setActivationState does not leave DISABLE_DEACTIVATION, which the
    // companion takes over while the body is kinematic.
    if (is_rigid_dynamic())
        companion_->forceActivationState(object_->getActivationState());
}

bool RigidActor::at_rest() const {
    return !object_->isActive();
}

// Moves the shape only when its wanted placement has changed; wanting none just takes it out.
// Removal comes first because it goes by the old placement_. The caller still has to run
// refresh_collision, as the body's collision shape may now be another.
void RigidActor::place(Shape& shape) {
    Shape::Placement wanted = shape.wanted_placement();
    if (wanted == shape.placement_)
        return;
    remove_from_compound(shape);
    if (wanted == Shape::Placement::body)
        compound_->addChildShape(child_transform(shape), shape.bullet_);
    else if (wanted == Shape::Placement::companion)
        companion_compound()->addChildShape(child_transform(shape), shape.bullet_);
    shape.placement_ = wanted;
}

void RigidActor::remove_from_compound(Shape& shape) {
    if (shape.placement_ == Shape::Placement::body)
        compound_->removeChildShape(shape.bullet_);
    else if (shape.placement_ == Shape::Placement::companion)
        companion_compound_->removeChildShape(shape.bullet_);
    shape.placement_ = Shape::Placement::none;
}

// Runs after body_frame has changed, with the actor pose read before. If body_frame goes from the
// identity to (0, 1, 0) with the actor at the origin, a shape at the actor's origin becomes a
// child at (0, -1, 0) and the body moves to (0, 1, 0), so the shape stays where it was in the
// world.
void RigidActor::relayout(const Transform& pose) {
    for (btCompoundShape* compound : {compound_, companion_compound_}) {
        if (!compound)
            continue;
        for (int i = 0; i < shapes_.size(); ++i) {
            int child = find_child(*compound, shapes_[i]->bullet_);
            if (child >= 0)
                compound->updateChildTransform(child, child_transform(*shapes_[i]), false);
        }
        compound->recalculateLocalAabb();
    }
    // The single shape may have left the body frame's origin, or come to it: the pairs of the
    // body need collision algorithms for its new shape.
    if (take_body_shape() && scene_)
        scene_->bullet_world()->refreshBroadphaseProxy(object_);
    move_body(to_bullet(pose) * to_bullet(body_frame()));
}

btCollisionShape* RigidActor::body_shape() const {
    int children = compound_->getNumChildShapes();
    // An empty compound has no bounds the broadphase can hold; an empty shape has.
    if (children == 0)
        return empty_;
    // Most bodies are one shape at their centre of mass: the library then collides that shape
    // itself, sparing every pair the compound's child bookkeeping. A swept body stays a
    // compound, so that only the layer's own sweep (Scene::sweep_back) acts on it, not the
    // library's, which would take over for a convex shape of its own.
    btCollisionShape* only = compound_->getChildShape(0);
    bool swept =
        static_cast<const Shape*>(only->getUserPointer())->flags() & shape_flag_use_swept_bounds;
    // Used alone, a shape loses its child transform and sits at the body's origin, so an offset
    // beyond the tolerance needs the compound.
    if (children == 1 && !swept && near_identity(compound_->getChildTransform(0)))
        return only;
    return compound_;
}

bool RigidActor::take_body_shape() {
    btCollisionShape* shape = body_shape();
    if (object_->getCollisionShape() == shape)
        return false;
    object_->setCollisionShape(shape);
    return true;
}

// The collision shape is chosen first so that the scene sees the final one. A null changed means
// that no single shape is concerned, as when the kinematic flag turns.
void RigidActor::refresh_collision(Shape* changed) {
    take_body_shape();
    if (scene_)
        scene_->refresh_actor(*this, changed);
}

btRigidBody* RigidDynamic::bullet_body() const {
    return static_cast<btRigidBody*>(object_);
}

// A kinematic body gets zero mass, so nothing pushes it, while mass_ and inertia_ keep the set
// values for when it turns dynamic again.
void RigidDynamic::apply_mass() {
    btRigidBody* body = bullet_body();
    if (kinematic_)
        body->setMassProps(0.0f, btVector3(0, 0, 0));
    else
        body->setMassProps(mass_, to_bullet(inertia_));
    // A zero mass marks the body static, which would take it out of the simulated bodies.
    body->setCollisionFlags(body->getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT);
    body->updateInertiaTensor();
}

void RigidDynamic::set_mass(float mass) {
    wait_for_running_step();
    if (!valid_amount(mass)) {
        report_error(error_invalid_parameter, "RigidDynamic::set_mass: invalid mass");
        return;
    }
    mass_ = mass;
    apply_mass();
}

void RigidDynamic::set_mass_space_inertia_tensor(const Vec3& inertia) {
    wait_for_running_step();
    if (!valid_amount(inertia.x) || !valid_amount(inertia.y) || !valid_amount(inertia.z)) {
        report_error(error_invalid_parameter,
                     "RigidDynamic::set_mass_space_inertia_tensor: invalid inertia");
        return;
    }
    inertia_ = inertia;
    apply_mass();
}

void RigidDynamic::set_cmass_local_pose(const Transform& pose) {
    wait_for_running_step();
    if (!is_valid(pose)) {
        report_error(error_invalid_parameter, "RigidDynamic::set_cmass_local_pose: invalid pose");
        return;
    }
    // Read before cmass_ changes, because global_pose would otherwise undo the new offset on a
    // body still placed by the old one.
    Transform actor_pose = global_pose();
    cmass_ = pose;
    relayout(actor_pose);
}

void RigidDynamic::set_linear_damping(float damping) {
    wait_for_running_step();
    if (!valid_amount(damping)) {
        report_error(error_invalid_parameter, "RigidDynamic::set_linear_damping: invalid damping");
        return;
    }
    linear_damping_ = damping;
    bullet_body()->setDamping(bullet_damping(linear_damping_), bullet_damping(angular_damping_));
}

void RigidDynamic::set_angular_damping(float damping) {
    wait_for_running_step();
    if (!valid_amount(damping)) {
        report_error(error_invalid_parameter, "RigidDynamic::set_angular_damping: invalid damping");
        return;
    }
    angular_damping_ = damping;
    bullet_body()->setDamping(bullet_damping(linear_damping_), bullet_damping(angular_damping_));
}

Vec3 RigidDynamic::linear_velocity() const {
    if (step_pending())
        return from_bullet(step_start_.linear_velocity);
    return from_bullet(bullet_body()->getLinearVelocity());
}

void RigidDynamic::set_linear_velocity(const Vec3& velocity, bool wake) {
    wait_for_running_step();
    bullet_body()->setLinearVelocity(to_bullet(velocity));
    if (wake && scene())
        bullet_body()->activate(true);
}

Vec3 RigidDynamic::angular_velocity() const {
    if (step_pending())
        return from_bullet(step_start_.angular_velocity);
    return from_bullet(bullet_body()->getAngularVelocity());
}

void RigidDynamic::set_angular_velocity(const Vec3& velocity, bool wake) {
    wait_for_running_step();
    bullet_body()->setAngularVelocity(to_bullet(velocity));
    if (wake && scene())
        bullet_body()->activate(true);
}

// A kinematic body or a force that is not finite is ignored without a report. For mass 2 and a
// value of 6 along x, force accelerates by 3 and acceleration by 6 over the next step, while
// impulse adds 3 and velocity_change 6 to the velocity at once.
void RigidDynamic::add_force(const Vec3& force, ForceMode mode, bool wake) {
    wait_for_running_step();
    if (kinematic_ || !is_finite(force))
        return;
    btRigidBody* body = bullet_body();
    btVector3 f = to_bullet(force);
    switch (mode) {
    case ForceMode::force:
        body->applyCentralForce(f);
        break;
    case ForceMode::acceleration:
        body->applyCentralForce(f * mass_);
        break;
    case ForceMode::impulse:
        body->applyCentralImpulse(f);
        break;
    case ForceMode::velocity_change:
        body->setLinearVelocity(body->getLinearVelocity() + f);
        break;
    }
    if (wake)
        body->activate(true);
}

void RigidDynamic::add_torque(const Vec3& torque, ForceMode mode, bool wake) {
    wait_for_running_step();
    if (kinematic_ || !is_finite(torque))
        return;
    btRigidBody* body = bullet_body();
    btVector3 t = to_bullet(torque);
    switch (mode) {
    case ForceMode::force:
        body->applyTorque(t);
        break;
    case ForceMode::acceleration: {
        // The torque that gives this angular acceleration: the world inertia times it.
        const btMatrix3x3& basis = body->getWorldTransform().getBasis();
        // The inertia is diagonal only in the body's frame, so the vector goes there and back. For
        // inertia (1, 2, 4), a body turned 90 degrees about x and an acceleration of (0, 0, 3),
        // world z is the body's y, so the torque is (0, 0, 6).
        btVector3 local = (basis.transpose() * t) * to_bullet(inertia_);
        body->applyTorque(basis * local);
        break;
    }
    case ForceMode::impulse:
        body->applyTorqueImpulse(t);
        break;
    case ForceMode::velocity_change:
        body->setAngularVelocity(body->getAngularVelocity() + t);
        break;
    }
    if (wake)
        body->activate(true);
}

void RigidDynamic::set_rigid_dynamic_flag(RigidDynamicFlag flag, bool value) {
    wait_for_running_step();
    // Without the equality test, clearing the flag on a body that is already dynamic would wake
    // it.
    if (flag != rigid_dynamic_flag_kinematic || kinematic_ == value)
        return;
    kinematic_ = value;
    btRigidBody* body = bullet_body();
    int flags = body->getCollisionFlags();
    body->setCollisionFlags(value ? flags | btCollisionObject::CF_KINEMATIC_OBJECT
                                  : flags & ~btCollisionObject::CF_KINEMATIC_OBJECT);
    apply_mass();
    if (value) {
        // Moved by its owner only, and awake while it may be moved.
        body->setLinearVelocity(btVector3(0, 0, 0));
        body->setAngularVelocity(btVector3(0, 0, 0));
        body->forceActivationState(DISABLE_DEACTIVATION);
    } else {
        // Only the forced call leaves DISABLE_DEACTIVATION, and the still time starts from zero,
        // so the body gets the full wait before it may sleep.
        body->forceActivationState(ACTIVE_TAG);
        body->setDeactivationTime(0);
    }
    sync_companion();
    // The filter attributes of every shape changed.
    refresh_collision(nullptr);
}

bool RigidDynamic::is_sleeping() const {
    if (step_pending())
        return step_start_.sleeping;
    return !bullet_body()->isActive();
}

void RigidDynamic::wake_up() {
    wait_for_running_step();
    bullet_body()->activate(true);
}

void RigidDynamic::wake_up(float wake_counter) {
    wait_for_running_step();
    if (!valid_amount(wake_counter)) {
        report_error(error_invalid_parameter, "RigidDynamic::wake_up: invalid wake counter");
        return;
    }
    btRigidBody* body = bullet_body();
    // activate sets the still time back to 0, so the counter is applied after it. With
    // gDeactivationTime at 2, a counter of 0.5 starts the still time at 1.5; one of 5 is clamped
    // to 0 and gives a motionless body no more than 2 seconds.
    body->activate(true);
    // The library puts a body to sleep once it has stood still for gDeactivationTime; starting
    // its still time that much short of it keeps it awake for the counter.
    if (body->getActivationState() != DISABLE_DEACTIVATION)
        body->setDeactivationTime(std::max(0.0f, gDeactivationTime - wake_counter));
}

void RigidDynamic::put_to_sleep() {
    wait_for_running_step();
    if (kinematic_) {
        report_error(error_invalid_operation, "RigidDynamic::put_to_sleep: kinematic body");
        return;
    }
    btRigidBody* body = bullet_body();
    // Cleared so that the body does not pick up its old motion when it is woken.
    body->setLinearVelocity(btVector3(0, 0, 0));
    body->setAngularVelocity(btVector3(0, 0, 0));
    body->clearForces();
    body->forceActivationState(ISLAND_SLEEPING);
    sync_companion();
}

void RigidDynamic::set_kinematic_target(const Transform& target) {
    wait_for_running_step();
    if (!kinematic_ || !scene()) {
        report_error(error_invalid_operation,
                     "RigidDynamic::set_kinematic_target: not a kinematic body in a scene");
        return;
    }
    if (!is_valid(target)) {
        report_error(error_invalid_parameter, "RigidDynamic::set_kinematic_target: invalid pose");
        return;
    }
    // Only the world transform moves: the step takes the body's velocity from the interpolation
    // transform, still where the body was, to here, and keeps the body here through the step.
    btRigidBody* body = bullet_body();
    body->setWorldTransform(to_bullet(target) * to_bullet(body_frame()));
    // Calls moved rather than move_body, which would carry the interpolation transform along and
    // leave no velocity. A target 0.1 away with a step of 1/60 gives a velocity of 6; a second
    // target before the step replaces the first, still measured from the old place.
    moved();
}

} // namespace korvalin::physx

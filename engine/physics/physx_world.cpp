/*
 * Runs one PhysX scene and keeps the lists, joints, materials and debug lines that belong to it.
 * An update moves the kinematic actors to their nodes, adds the frame time to an accumulator and
 * spends it in substeps, each applying the stored wind and updating the vehicles before it
 * simulates. With async_timestep the last substep is left running, and simulating_ records that.
 * Methods that release actors or create, destroy or break joints therefore call fetch_simulation
 * first, to wait for the running step. Each actor stores its own index in the dynamic or kinematic
 * list, so entering and leaving a list must go through the helpers that keep the two in step.
 */
#include "physics/physx_world.h"

#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "physics/actor_reference.h"
#include "physics/actor_shape_drawing.h"
#include "physics/collision_filter.h"
#include "physics/joint.h"
#include "physics/mover.h"
#include "physics/mover_interaction.h"
#include "physics/physics_event_callback.h"
#include "physics/physics_events.h"
#include "physics/physics_filter.h"
#include "physics/physics_sdk.h"
#include "physics/pose_conversions.h"
#include "physics/tire_friction_table.h"
#include "physics/unit_physics_cache.h"
#include "physics/vehicle_update.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/extensions.h"
#include "platform/physx/joint.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/line_object_set.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// Scene defaults as multiples of the physics object's tolerance scale.
constexpr f32 contact_margin = 0.01f;
constexpr f32 correlation_distance = 0.025f;
constexpr f32 bounce_threshold = 0.2f;

// Debug colours (ARGB) of actors by kind, awake and asleep.
constexpr u32 static_colour = 0xFFFFFFFF;
// Indexed by is_sleeping(), so entry 0 is the awake colour and entry 1 the sleeping one.
constexpr u32 kinematic_colours[2] = {0xFF00FF00, 0xFF006400};
constexpr u32 dynamic_colours[2] = {0xFFFFFF00, 0xFF646400};

// No value at least 3.4028235e38 in magnitude or not a number.
bool finite_matrix(const Matrix4x4& m) {
    for (const auto& row : m.m)
        for (f32 value : row)
            if (!math::is_valid_float(value))
                return false;
    return true;
}

// Joins four 32-bit words into two 64-bit masks, the lower-numbered word being the low half: word0
// = 1 and word1 = 2 give 0x0000000200000001. set_collision_filter splits its masks the same way,
// so the two must agree.
CollisionFilter query_filter(const physx::Shape& shape) {
    physx::FilterData data = shape.query_filter_data();
    return {u64(data.word1) << 32 | data.word0, u64(data.word3) << 32 | data.word2};
}

// A point of the wind field's input and output: x, y, z and an unused w.
struct alignas(16) FieldPoint {
    // The evaluator gets only a pointer to the first float and a point count, so the points must
    // lie next to each other at four floats each.
    f32 v[4];
};

} // namespace

PhysxWorld::PhysxWorld(PhysicsSdk& sdk, LineObjectSet& line_object_set,
                       const PhysicsSettings& settings)
    : sdk_(&sdk), allocator_("physics_world", default_allocator()), actors_(allocator_),
      movers_(allocator_), vehicles_(allocator_), dynamic_actors_(allocator_),
      kinematic_actors_(allocator_), line_object_set_(&line_object_set), events_(allocator_),
      wind_forces_(allocator_), pending_queries_(allocator_), spawned_actors_(allocator_),
      joints_(allocator_), materials_(allocator_), settings_(settings) {
    debug_lines_ = line_object_set.create_line_object();
    raycast_lines_ = line_object_set.create_line_object();
    overlap_lines_ = line_object_set.create_line_object();

    // The scene description points to both callbacks, so they are made before the scene, and the
    // destructor deletes them only after the scene is released.
    filter_callback_ = make_object<PhysicsFilterCallback>(allocator_);
    event_callback_ = make_object<PhysicsEventCallback>(allocator_, *this);

    physx::Physics* physics = sdk.physics();
    // Without a physics object the world exists but has no scene; this is why other methods test
    // scene_ before they use it.
    if (!physics)
        return;
    const physx::TolerancesScale& scale = physics->tolerances_scale();
    physx::SceneDesc description(scale);
    description.gravity = {0.0f, 0.0f, -9.82f};
    description.simulation_event_callback = event_callback_;
    description.filter_shader = physics_filter_shader;
    description.filter_callback = filter_callback_;
    description.cpu_dispatcher = sdk.dispatcher();
    description.flags = settings.swept_integration ? physx::scene_flag_enable_swept_integration : 0;
    // The constants are factors of the tolerance scale: with a length of 100 units the margin is
    // 1, with a length of 1 it is 0.01.
    description.mesh_contact_margin = contact_margin * scale.length;
    description.contact_correlation_distance = correlation_distance * scale.length;
    description.bounce_threshold_velocity = bounce_threshold * scale.speed;
    scene_ = physics->create_scene(description);

    unit_physics_ = make_object<UnitPhysicsCache>(allocator_, allocator_, physics, scene_);
}

// The order matters. A running step is finished first, then whatever lives in the scene goes, then
// the scene itself, and last the callbacks it pointed to.
PhysxWorld::~PhysxWorld() {
    fetch_simulation();
    free_pending_queries();
    vehicles_.destroy_all();
    // Vehicles of other worlds may keep the table; it must not match a later world's material
    // that the allocator places where one of this world's was.
    forget_tire_friction_materials(materials_);
    while (!spawned_actors_.empty()) {
        destroy_actor(spawned_actors_.back());
        spawned_actors_.pop_back();
    }
    // Uses free_joint because destroy_joint would erase from the table this loop is walking. It
    // comes after the spawned actors, whose unlinking still looks up joint records in this table.
    for (auto& entry : joints_)
        free_joint(entry.key);
    joints_.clear();
    movers_.destroy_all();
    delete_object(allocator_, unit_physics_);
    if (scene_)
        scene_->release();
    line_object_set_->destroy_line_object(debug_lines_);
    line_object_set_->destroy_line_object(raycast_lines_);
    line_object_set_->destroy_line_object(overlap_lines_);
    delete_object(allocator_, filter_callback_);
    delete_object(allocator_, event_callback_);
}

// Blocks until a running step has finished. PhysX delivers contact and trigger events from inside
// this call, so a method that fetches can also cause events to be posted.
void PhysxWorld::fetch_simulation() {
    // A step may be in flight though this world did not start it (a caller of the scene), so
    // the scene is asked rather than the flag alone.
    if (scene_)
        scene_->fetch_results(true);
    simulating_ = 0;
}

void PhysxWorld::dispatch_debug_lines(StateReflectionStream* stream) {
    for (LineObject* lines : {debug_lines_, raycast_lines_, overlap_lines_})
        if (lines)
            line_object_set_->dispatch(stream, lines);
}

// PhysX does not wake sleeping bodies when gravity changes; they stay at rest until something else
// wakes them.
void PhysxWorld::set_gravity(const Vector3& gravity) {
    if (scene_)
        scene_->set_gravity({gravity.x, gravity.y, gravity.z});
}

void PhysxWorld::set_debug_draw(bool draw_actors) {
    draw_actors_ = draw_actors;
}

void PhysxWorld::set_debug_draw_pose(const Matrix4x4& pose) {
    debug_draw_pose_ = pose;
}

void PhysxWorld::post_event(const void* data, u32 type, u32 size) {
    events_.post(data, type, size);
}

physx::Material* PhysxWorld::material_for(const MaterialValues& values) {
    physx::Physics* physics = sdk_->physics();
    return physics ? materials_.material_for(*physics, values) : nullptr;
}

void PhysxWorld::create_materials() {
    if (const PhysicsProperties* properties = global_physics_properties()) {
        for (u32 material_id : properties->drivable_surfaces) {
            MaterialValues values;
            properties->material(material_id, values);
            // The returned material is not needed; the call is made so that materials_ holds it
            // before the tire friction table reads materials_ below.
            material_for(values);
        }
    }
    // A table made from another world's materials learns this world's too: its ground is made of
    // this world's materials, and tires on surfaces the table does not know read the default
    // friction.
    if (tire_friction_table_exists())
        add_tire_friction_materials(materials_);
    else
        rebuild_tire_friction_table(materials_);
}

// An index of -1 means the actor is not in the list, so entering twice changes nothing. The member
// pointer picks which of the actor's two indices belongs to this list.
void PhysxWorld::enter_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor) {
    if (actor->*index != -1)
        return;
    u32 at = list.size();
    list.push_back(actor);
    // If the push fails and the size does not grow, the index stays -1 and a later leave_list does
    // nothing instead of touching another actor's slot.
    if (list.size() != at)
        actor->*index = i32(at);
}

void PhysxWorld::enter_body_list(Actor* actor) {
    if (!actor->is_dynamic())
        return;
    if (actor->is_kinematic())
        enter_list(kinematic_actors_, &Actor::kinematic_index, actor);
    else
        enter_list(dynamic_actors_, &Actor::dynamic_index, actor);
}

// Removes in constant time by moving the last entry into the gap, so the list's order is not kept.
// Taking B out of [A, B, C, D] gives [A, D, C], with D's index changed from 3 to 1.
void PhysxWorld::leave_list(Array<Actor*>& list, i32 Actor::*index, Actor* actor) {
    i32 at = actor->*index;
    if (at == -1)
        return;
    Actor* last = list.back();
    list[u32(at)] = last;
    last->*index = at;
    list.pop_back();
    // Has to come last: when the actor is itself the last entry, the line that sets last's index
    // has just written to this same actor.
    actor->*index = -1;
}

void PhysxWorld::set_kinematic(Actor* actor, bool kinematic) {
    physx::RigidDynamic* body = actor->physx_actor->as_rigid_dynamic();
    // Returning when nothing changes also keeps a repeated call from posting another wake event.
    if (!body || body->is_kinematic() == kinematic)
        return;
    if (kinematic) {
        leave_list(dynamic_actors_, &Actor::dynamic_index, actor);
        enter_list(kinematic_actors_, &Actor::kinematic_index, actor);
    } else {
        leave_list(kinematic_actors_, &Actor::kinematic_index, actor);
        enter_list(dynamic_actors_, &Actor::dynamic_index, actor);
        post_wake(actor);
    }
    body->set_rigid_dynamic_flag(physx::rigid_dynamic_flag_kinematic, kinematic);
}

// The event carries a reference rather than a pointer, so a reader can find out that the actor has
// gone in the meantime.
void PhysxWorld::post_wake(Actor* actor) {
    WakeEvent wake;
    std::memset(static_cast<void*>(&wake), 0, sizeof wake); // posted as bytes, gaps too
    set_actor_reference(wake.actor, make_actor_reference(actors_, actor));
    post_event(&wake, WakeEvent::type, sizeof wake);
}

// Gives every shape of the actor new masks for both queries and simulation, while the bits in
// collision_flag_bits survive from the old value. If the flag bits were 1000, an old value of 1010
// and a mask of 0001 would give 1001. The mask is OR-ed in whole, so flag bits set in it are added
// too.
void PhysxWorld::set_collision_filter(Actor* actor, const CollisionFilter& filter) {
    auto merged = [](u32 low, u32 high, u64 mask) {
        u64 old = u64(high) << 32 | low;
        return (old & collision_flag_bits) | mask;
    };
    auto apply = [&](physx::FilterData data) {
        u64 a = merged(data.word0, data.word1, filter.mask_a);
        u64 b = merged(data.word2, data.word3, filter.mask_b);
        return physx::FilterData{u32(a), u32(a >> 32), u32(b), u32(b >> 32)};
    };
    physx::RigidActor& body = *actor->physx_actor;
    for (u32 i = 0; i < body.nb_shapes(); ++i) {
        physx::Shape* shape;
        body.get_shapes(&shape, 1, i);
        shape->set_query_filter_data(apply(shape->query_filter_data()));
        shape->set_simulation_filter_data(apply(shape->simulation_filter_data()));
    }
    if (!body.is_rigid_dynamic())
        ++static_change_count_;
}

// Takes the actor out of the scene and the lists and frees its record, then hands back the layer
// actor, which the caller still has to release. The caller must have fetched any running step
// before.
physx::RigidActor* PhysxWorld::unlink(Actor* actor) {
    ++released_actor_count_;
    physx::RigidActor* body = actor->physx_actor;
    if (!body->is_rigid_dynamic())
        ++static_change_count_;
    // An actor need not be in a scene at this point, so the scene is asked for rather than
    // assumed.
    if (physx::Scene* scene = body->scene())
        scene->remove_actor(*body);
    // Its joints hold nothing from now on, and go when the layer actor is released.
    for (u32 i = 0; i < body->nb_constraints(); ++i) {
        physx::Joint* joint;
        body->get_constraints(&joint, 1, i);
        mark_joint_broken(joint);
    }
    // The layer actor outlives the record freed below, so its pointer to that record is cleared.
    body->user_data = nullptr;
    // An actor is in at most one of these lists, and leave_list ignores the other. Both calls read
    // indices stored in the actor, so they must come before it is freed.
    leave_list(dynamic_actors_, &Actor::dynamic_index, actor);
    leave_list(kinematic_actors_, &Actor::kinematic_index, actor);
    free_actor(actor);
    return body;
}

// Unlike destroy_actor, this leaves the layer actor alive and passes it to the caller, while the
// Actor record is gone on return.
physx::RigidActor* PhysxWorld::release_actor(Actor* actor) {
    fetch_simulation();
    return unlink(actor);
}

void PhysxWorld::destroy_actor(Actor* actor) {
    // A scene must not lose an actor while it steps.
    fetch_simulation();
    unlink(actor)->release();
}

// At a step_frequency of 60 a frame of 0.04 s runs two steps of 0.0167 s and leaves about 0.0067 s
// owed. If the next frame adds only 0.005 s, the 0.0117 s then owed is less than a step and is
// simulated as one shorter step.
void PhysxWorld::update(f32 dt) {
    const auto started = std::chrono::steady_clock::now();
    // The negated comparison catches NaN as well as negative values, since each comparison with
    // NaN is false; isfinite is left to catch infinity.
    if (!(dt >= 0.0f) || !std::isfinite(dt)) {
        // A NaN would stay in the accumulator and stop the world for good.
        log_info("PhysicsWorld", "Step %g counts as 0", double(dt));
        dt = 0.0f;
    }
    if (debug_lines_)
        debug_lines_->reset();
    push_kinematic_actors();

    accumulator_ += dt;
    // A step_frequency of 0 turns fixed steps off, and everything owed is simulated in one step.
    f32 step = settings_.step_frequency > 0 ? 1.0f / f32(settings_.step_frequency) : accumulator_;
    // A frame that owes less than a whole step simulates what it owes, as one shorter step.
    if (!(step < accumulator_))
        step = accumulator_;
    step_ = step;
    if (simulating_)
        fetch_simulation();
    // In this mode a step may be running again once the update returns, so the scene is drawn
    // here, just after the fetch. The lines therefore show the results of the previous update's
    // last step.
    if (settings_.async_timestep)
        draw_debug();

    i32 substeps = 0;
    if (step > 0.0f && scene_) {
        while (!(accumulator_ < step) && substeps < settings_.max_substeps) {
            // Repeated in every substep because PhysX drops the forces it has collected once a
            // step is done.
            apply_wind_forces();
            ++substeps;
            // Must agree with the loop condition, as only the final step may be left running. With
            // 0.025 s owed and a step of 0.01 s, the first pass would leave 0.015 s and is not the
            // last; the second would leave 0.005 s and is.
            bool last = accumulator_ - step < step || substeps == settings_.max_substeps;
            update_vehicles(step, scene_);
            simulating_ = 1;
            scene_->simulate(step);
            if (!settings_.async_timestep || !last)
                fetch_simulation();
            accumulator_ -= step;
        }
    }
    // Wind lasts for one update even when no substep ran, so a steady wind needs an apply_wind
    // call for each update. Several calls before one update add up, since apply_wind only appends.
    wind_forces_.clear();
    // Whole steps beyond the limit are dropped; the fraction stays owed.
    if (substeps == settings_.max_substeps && step > 0.0f)
        accumulator_ = std::fmod(accumulator_, step);
    // Movers get the whole frame time once, not one call for each substep.
    mover_interaction_pass(movers_.live.data(), movers_.live.size(), dt);
    update_nanoseconds_ += u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count());
}

// Moves the actor to its node's world pose and returns false if there is no usable node. A
// kinematic body normally gets a target, so that it travels there during the step and pushes what
// it meets; a teleport or any other body has its pose set at once.
bool PhysxWorld::follow_node(Actor& actor, bool teleport) {
    const Matrix4x4* node = actor.poses ? actor.poses->world(actor.node) : nullptr;
    // A node that is not finite would make the actor's scale and pose unusable: it keeps both.
    if (!node || !finite_matrix(*node))
        return false;
    const Matrix4x4& w = *node;
    // A PhysX transform holds only rotation and position, so the scale is kept on the actor. It is
    // the length of each axis row: a row 0 of (0, 2, 0) gives an x scale of 2.
    actor.scale = {math::length(math::row(w, 0)), math::length(math::row(w, 1)),
                   math::length(math::row(w, 2))};
    physx::Transform pose = px_transform_from_scaled_matrix4x4(w);
    physx::RigidDynamic* body = actor.physx_actor->as_rigid_dynamic();
    if (!teleport && !actor.teleport_pending && body && body->is_kinematic()) {
        body->set_kinematic_target(pose);
    } else {
        actor.physx_actor->set_global_pose(pose, true);
        // A pending teleport overrides the argument once. A node refused above returns before this
        // line, so the request waits for the next usable one.
        actor.teleport_pending = false;
    }
    return true;
}

void PhysxWorld::push_kinematic_actors() {
    for (Actor* actor : kinematic_actors_)
        if (actor->collision_enabled && actor->poses)
            follow_node(*actor, false);
}

// Handles the kinematic actors that push_kinematic_actors skips, those with collision disabled,
// and teleports them since they have nothing to push.
void PhysxWorld::sync_kinematic_actors() {
    for (Actor* actor : kinematic_actors_)
        if (!actor->collision_enabled && actor->poses)
            follow_node(*actor, true);
}

// Samples the field at the centre of mass of every dynamic actor in one batch, then turns each
// sample into a drag force for each matching shape. Nothing is applied here: the forces wait in
// wind_forces_ for the substeps of the next update.
void PhysxWorld::apply_wind(VectorField* field, const CollisionFilter& filter) {
    VectorFieldEvaluator evaluate = wind_field_evaluator();
    u32 n = dynamic_actors_.size();
    if (!evaluate || n == 0)
        return;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<FieldPoint> points(temp);
    PodArray<FieldPoint> winds(temp);
    if (!points.resize(n) || !winds.resize(n))
        return;
    // The bounds start from the first actor, which exists because an empty list has already
    // returned. The evaluator receives them along with the points.
    Vector3 centres_min = dynamic_actors_[0]->center_of_mass();
    Vector3 centres_max = centres_min;
    for (u32 i = 0; i < n; ++i) {
        Vector3 c = dynamic_actors_[i]->center_of_mass();
        points[i] = {{c.x, c.y, c.z, 0.0f}};
        centres_min = {std::min(centres_min.x, c.x), std::min(centres_min.y, c.y),
                       std::min(centres_min.z, c.z)};
        centres_max = {std::max(centres_max.x, c.x), std::max(centres_max.y, c.y),
                       std::max(centres_max.z, c.z)};
    }
    f32 box[2][4] = {{centres_min.x, centres_min.y, centres_min.z, 0.0f},
                     {centres_max.x, centres_max.y, centres_max.z, 0.0f}};
    evaluate(field, box[0], box[1], n, points[0].v, winds[0].v);

    // The longest time one update can simulate: 4 substeps at 60 steps a second give 0.067 s.
    // Without a fixed frequency it is 0, which makes the limit below 0 and leaves the forces
    // unscaled.
    f32 frame = settings_.step_frequency > 0
                    ? f32(settings_.max_substeps) / f32(settings_.step_frequency)
                    : 0.0f;
    for (u32 i = 0; i < n; ++i) {
        Actor* actor = dynamic_actors_[i];
        physx::RigidDynamic* body = actor->physx_actor->as_rigid_dynamic();
        if (!body)
            continue;
        Vector3 wind = {winds[i].v[0], winds[i].v[1], winds[i].v[2]};
        // Drag follows the wind relative to the body, so a body already moving with the wind gets
        // no force.
        Vector3 v = math::subtract(wind, from_px(body->linear_velocity()));
        f32 speed = math::length(v);
        Vector3 direction = speed > 0.0f ? math::scale(v, 1.0f / speed) : Vector3{0, 0, 0};
        Vector3 centre = {points[i].v[0], points[i].v[1], points[i].v[2]};
        ActorReference reference = make_actor_reference(actors_, actor);
        // Marks where this body's forces begin, so that the scaling below leaves those of earlier
        // bodies alone.
        u32 first = wind_forces_.size();
        f32 sum = 0.0f;
        for (u32 s = 0; s < body->nb_shapes(); ++s) {
            physx::Shape* shape;
            body->get_shapes(&shape, 1, s);
            if (!collision_filters_match(query_filter(*shape), filter))
                continue;
            ShapeDrag drag = shape_drag(*shape);
            if (drag.area == 0.0f)
                continue;
            // The drag equation, half of density times coefficient times area times speed squared.
            // An area of 2, a coefficient of 1 and a speed of 10 give 100 times air_density.
            f32 force = drag.area * air_density * drag.drag_coefficient * speed * speed * 0.5f;
            wind_forces_.push_back({reference,
                                    math::scale(direction, force),
                                    {centre.x, centre.y, centre.z + drag.height * 0.5f}});
            sum += force;
        }
        // One frame of wind must not push the body past the wind's own speed.
        f32 mass = body->mass();
        // The speed the summed forces would add in that time. With a frame of 0.1 s, a sum of 600
        // and a mass of 10 the limit is 6; at a relative speed of 3 each force is halved, and the
        // body gains 3.
        f32 limit = mass > 0.0f ? frame * sum / mass : 0.0f;
        if (speed < limit)
            for (u32 f = first; f < wind_forces_.size(); ++f)
                wind_forces_[f].force = math::scale(wind_forces_[f].force, speed / limit);
    }
}

// Actors may have been destroyed since apply_wind stored their forces, so each reference is
// resolved again. Sleeping bodies are skipped and the final false asks PhysX not to wake any, so
// wind alone does not rouse a resting body.
void PhysxWorld::apply_wind_forces() {
    for (const WindForce& wind : wind_forces_) {
        Actor* actor = resolve_actor_reference(wind.actor);
        physx::RigidDynamic* body = actor ? actor->physx_actor->as_rigid_dynamic() : nullptr;
        if (!body || body->is_sleeping())
            continue;
        physx::rigid_body_add_force_at_pos(*body, {wind.force.x, wind.force.y, wind.force.z},
                                           {wind.point.x, wind.point.y, wind.point.z},
                                           physx::ForceMode::force, false);
    }
}

void PhysxWorld::collect_debug_drawing() {
    // With async_timestep the update draws, between its fetch and the next step.
    if (!settings_.async_timestep)
        draw_debug();
}

// Reads the scene's render buffer and actors, so it must run while no step is in flight; both
// callers see to that.
void PhysxWorld::draw_debug() {
    if (!debug_lines_ || !scene_)
        return;
    const physx::RenderBuffer& buffer = scene_->render_buffer();
    for (u32 i = 0; i < buffer.nb_lines(); ++i) {
        const physx::DebugLine& line = buffer.lines()[i];
        debug_lines_->add_line(line.color0, from_px(line.pos0), from_px(line.pos1));
    }
    const PhysicsDebugSwitches& switches = sdk_->debug_switches();
    // Either the switch shared through the SDK object or this world's own flag is enough to draw
    // the actors.
    if (switches.draw_actors || draw_actors_) {
        for (u32 i = 0; i < scene_->nb_actors(); ++i) {
            physx::RigidActor* body;
            scene_->get_actors(&body, 1, i);
            const physx::RigidDynamic* dynamic = body->as_rigid_dynamic();
            u32 colour = static_colour;
            if (dynamic)
                colour = (dynamic->is_kinematic() ? kinematic_colours
                                                  : dynamic_colours)[dynamic->is_sleeping()];
            draw_actor_shapes(*body, colour, *debug_lines_, debug_draw_pose_,
                              switches.draw_height_fields);
        }
    }
    if (switches.draw_movers)
        for (Mover* mover : movers_.live)
            mover->debug_draw(*debug_lines_);
    if (switches.draw_vehicles)
        draw_vehicle_actors(*debug_lines_, debug_draw_pose_);
}

Mover* PhysxWorld::create_mover(const MoverTemplate* mover_template, const Vector3& position,
                                u64 owner) {
    return movers_.create(MoverDescription{this, scene_, mover_template, position, owner});
}

void PhysxWorld::destroy_mover(Mover* mover) {
    movers_.destroy(mover);
}

void PhysxWorld::add_spawned_actor(Actor* actor) {
    spawned_actors_.push_back(actor);
}

// Only forgets the pointer and does not destroy the actor; a pointer that is not in the list is
// ignored.
void PhysxWorld::remove_spawned_actor(Actor* actor) {
    for (u32 i = 0; i < spawned_actors_.size(); ++i) {
        if (spawned_actors_[i] == actor) {
            spawned_actors_.erase(&spawned_actors_[i]);
            return;
        }
    }
}

} // namespace korvalin

namespace korvalin {

namespace {

// Side k's frame: rows x axis, y axis, their cross product and the anchor; the axes as they are.
physx::Transform joint_frame(const JointDescription& description, u32 k) {
    // The frames array holds the two x axes, then the two y axes, then the two anchors, so side 1
    // reads entries 1, 3 and 5. The axes are not normalised here; they have to be perpendicular
    // unit vectors for the matrix to be a rotation.
    Vector3 x = description.frames[k];
    Vector3 y = description.frames[2 + k];
    Matrix4x4 m = Matrix4x4::identity();
    math::set_row(m, 0, x);
    math::set_row(m, 1, y);
    math::set_row(m, 2, math::cross(x, y));
    math::set_row(m, 3, description.frames[4 + k]);
    return px_transform_from_matrix4x4(m);
}

} // namespace

// A null actor attaches that side to the world. The result is null when there is no scene, the
// type is not 0 or something cannot be made.
JointRecord* PhysxWorld::create_joint(const JointDescription& description, Actor* a, Actor* b) {
    physx::Physics* physics = sdk_->physics();
    if (!physics || !scene_)
        return nullptr;
    if (description.type != 0) {
        log_info("PhysicsWorld", "Joint %s of type %u not made: only spherical joints (type 0) are",
                 IdHash32::to_string(IdHash32(description.name)), description.type);
        return nullptr;
    }
    fetch_simulation();
    physx::SphericalJoint* joint = physx::spherical_joint_create(
        *physics, a ? a->physx_actor : nullptr, joint_frame(description, 0),
        b ? b->physx_actor : nullptr, joint_frame(description, 1));
    if (!joint)
        return nullptr;
    f32 angle = description.cone_angle();
    if (angle > JointDescription::no_cone_limit) {
        physx::JointLimitCone cone;
        cone.y_angle = cone.z_angle = angle;
        cone.contact_distance = 0.01f;
        joint->set_limit_cone(cone);
        // A cone that does not limit would be no cone at all.
        joint->set_spherical_joint_flag(physx::spherical_joint_flag_limit_enabled, true);
    }
    auto* record = make_object<JointRecord>(allocator_);
    // A record that cannot be entered in the table would be unknown to destroy_joint and to the
    // destructor, so the record and the joint are both undone.
    if (!record || joints_.get_or_insert(record) == hash_no_entry) {
        delete_object(allocator_, record);
        joint->release();
        return nullptr;
    }
    record->joint = joint;
    // The link back lets mark_joint_broken get from a PhysX joint to its record.
    joint->user_data = record;
    return record;
}

// Leaves the key in joints_, so the caller must erase it or clear the table.
void PhysxWorld::free_joint(JointRecord* record) {
    record->joint->release();
    delete_object(allocator_, record);
}

void PhysxWorld::destroy_joint(JointRecord* joint) {
    // The pointer is looked up before it is dereferenced, so a joint that was already destroyed is
    // ignored.
    if (!joint || joints_.find(joint) == hash_no_entry)
        return;
    fetch_simulation();
    joints_.erase(joint);
    free_joint(joint);
}

// Only sets a flag; the record and its PhysX joint stay until destroy_joint or the world's
// destructor frees them. The lookup comes first so that user data which is not a record of this
// world is never written through.
void PhysxWorld::mark_joint_broken(physx::Joint* joint) {
    auto* record = static_cast<JointRecord*>(joint ? joint->user_data : nullptr);
    if (record && joints_.find(record) != hash_no_entry)
        record->constraint_flags |= JointRecord::constraint_broken;
}

// Matches the pair in either order, and a null b matches joints whose other side is the world. The
// joint is not removed here: with both break thresholds at 0, PhysX breaks it in a later step once
// it carries load.
void PhysxWorld::break_joints_between(physx::RigidActor& a, physx::RigidActor* b) {
    for (u32 i = 0; i < a.nb_constraints(); ++i) {
        physx::Joint* joint;
        a.get_constraints(&joint, 1, i);
        physx::RigidActor* sides[2];
        joint->actors(sides[0], sides[1]);
        if ((sides[0] == &a && sides[1] == b) || (sides[0] == b && sides[1] == &a))
            joint->set_break_force(0.0f, 0.0f);
    }
}

void PhysxWorld::break_joints(Actor* a, Actor* b) {
    // Does nothing unless the first actor has a dynamic body, so a joint between a static and a
    // dynamic actor cannot be named with the static one first.
    if (!a || !a->physx_actor->is_rigid_dynamic())
        return;
    fetch_simulation();
    physx::RigidActor* other = b && b->physx_actor->is_rigid_dynamic() ? b->physx_actor : nullptr;
    break_joints_between(*a->physx_actor, other);
}

} // namespace korvalin

/*
 * Builds, drives and destroys PhysX vehicles. PhysxWorld::create_vehicle checks a description
 * against the actor's body, matches shapes to chassis and wheels by node, takes a Vehicle from the
 * pool and lets VehicleDrive::setup make a four-wheel or tank drive. Each VehicleDrive joins a
 * process-wide list on construction and leaves it in release; from that list each scene's
 * suspension raycast query is sized. Input setters write straight to the drive or to raw values
 * that smooth_inputs passes on. The process-wide state has no locking, so calls that touch it must
 * not overlap between threads.
 */
#include "physics/vehicle.h"

#include "foundation/log.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_pose.h"
#include "physics/tire_friction_table.h"
#include "physics/unit_actor_template.h"
#include "physics/vehicle_description.h"
#include "platform/physx/physx.h"

#include <algorithm>
#include <new>

namespace korvalin {

namespace {

// The process-wide state. It lives in the default allocator: the world whose allocator made the
// first vehicle may go before the others'.
struct Vehicles {
    // Both arrays are made when the first drive registers and deleted when the last one leaves, so
    // they are null while no drive is registered.
    Array<VehicleDrive*>* drives = nullptr;
    Array<VehicleSceneQueryData>* queries = nullptr;
    // Query filter bits gathered from the shapes of the vehicles set up so far. setup adds bits
    // and init_vehicle_sdk clears them; releasing a vehicle leaves them set.
    u32 masks[2] = {};
};
Vehicles state;

// The batch query goes first because it was created over the two buffers. The entry keeps its
// scene, filter shader and filter data for the next sizing.
void free_query_buffers(VehicleSceneQueryData& query) {
    if (query.batch_query)
        query.batch_query->release();
    default_allocator().deallocate(query.results);
    default_allocator().deallocate(query.hits);
    query.batch_query = nullptr;
    query.results = nullptr;
    query.hits = nullptr;
    query.capacity = 0;
}

VehicleSceneQueryData* find_query(const physx::Scene* scene) {
    if (state.queries) {
        for (VehicleSceneQueryData& query : *state.queries) {
            if (query.scene == scene)
                return &query;
        }
    }
    return nullptr;
}

u32 scene_wheel_count(const physx::Scene* scene) {
    u32 wheels = 0;
    for (VehicleDrive* drive : *state.drives) {
        if (drive->scene == scene)
            wheels += drive->wheel_bindings.size();
    }
    return wheels;
}

// Sizes the scene's query for the wheels of its vehicles; a scene left without wheels loses it.
void resize_scene_query(physx::Scene* scene) {
    u32 wheels = scene_wheel_count(scene);
    VehicleSceneQueryData* query = find_query(scene);
    if (!query) {
        if (wheels == 0)
            return;
        VehicleSceneQueryData added;
        added.scene = scene;
        added.pre_filter = vehicle_query_prefilter;
        state.queries->push_back(added);
        // push_back may move the entries or fail to add one, so the entry is looked up again and a
        // missing one ends the sizing.
        query = find_query(scene);
        if (!query)
            return;
    }
    // The buffers have a fixed capacity, so they are rebuilt whole on each sizing. Two vehicles
    // with 4 and 6 wheels in one scene give room for 10 results and 10 hits.
    free_query_buffers(*query);
    if (wheels == 0) {
        state.queries->erase(query);
        return;
    }
    Allocator& allocator = default_allocator();
    query->results = static_cast<physx::RaycastQueryResult*>(
        allocator.allocate(wheels * sizeof(physx::RaycastQueryResult), 16).pointer);
    query->hits = static_cast<physx::RaycastHit*>(
        allocator.allocate(wheels * sizeof(physx::RaycastHit), 16).pointer);
    // Without both buffers the entry stays in the list with no batch query and capacity 0; the
    // next sizing for the scene tries again.
    if (!query->results || !query->hits) {
        free_query_buffers(*query);
        return;
    }
    physx::BatchQueryDesc description;
    description.raycast_results = query->results;
    description.raycast_hits = query->hits;
    description.capacity = wheels;
    description.pre_filter_shader = query->pre_filter;
    description.filter_shader_data = query->filter_data;
    description.filter_shader_data_size = query->filter_data_size;
    query->batch_query = physx::create_batch_query(*scene, description);
    query->capacity = query->batch_query ? wheels : 0;
}

void register_vehicle_drive(VehicleDrive* drive) {
    if (!state.drives) {
        state.drives = make_object<Array<VehicleDrive*>>(default_allocator(), default_allocator());
        state.queries =
            make_object<Array<VehicleSceneQueryData>>(default_allocator(), default_allocator());
    }
    if (state.drives)
        state.drives->push_back(drive);
}

void unregister_vehicle_drive(VehicleDrive* drive) {
    if (!state.drives)
        return;
    for (u32 i = 0; i < state.drives->size(); ++i) {
        if ((*state.drives)[i] == drive) {
            state.drives->erase(&(*state.drives)[i]);
            break;
        }
    }
    // The drive is already out of the list here, so the scene's query is sized for the wheels that
    // remain, and dropped when there are none.
    if (drive->scene)
        resize_scene_query(drive->scene);
    if (!state.drives->empty())
        return;
    // No drives are left at this point. Entries still in the list give up their buffers before the
    // array that holds them is deleted.
    for (VehicleSceneQueryData& query : *state.queries)
        free_query_buffers(query);
    delete_object(default_allocator(), state.queries);
    delete_object(default_allocator(), state.drives);
    state.queries = nullptr;
    state.drives = nullptr;
    release_tire_friction_table();
}

// Per-axis extents of a convex mesh's vertices, in mesh space.
Vector3 mesh_extents(const physx::Shape& shape) {
    // The shape must be a convex mesh; create_vehicle has tested the chassis and wheel shapes with
    // convex before setup calls this.
    const physx::ConvexMesh* mesh = shape.geometry().convex_mesh().mesh;
    const physx::Bounds3& bounds = mesh->local_bounds();
    return {bounds.maximum.x - bounds.minimum.x, bounds.maximum.y - bounds.minimum.y,
            bounds.maximum.z - bounds.minimum.z};
}

Vector3 minus(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

const u32 wheeled_type = IdHash32("wheeled").id;
const u32 tank_type = IdHash32("tank").id;
const u32 standard_model = IdHash32("standard").id;
const u32 special_model = IdHash32("special").id;

constexpr u32 max_actor_shapes = 22;

// The node that carries shape i of the template: the shape's own (its further word), else the
// actor's.
u32 shape_node_name(const UnitActorTemplate& actor, u32 shape) {
    u32 node = actor.shapes[shape].further_word;
    return node != 0 ? node : actor.node;
}

bool convex(physx::RigidDynamic& body, u32 shape_index) {
    physx::Shape* shape = nullptr;
    body.get_shapes(&shape, 1, shape_index);
    return shape && shape->geometry_type() == physx::GeometryType::convex_mesh;
}

// Why the description cannot make a vehicle of actor, or null when it can.
const char* refusal(const Actor* actor, const UnitActorTemplate* actor_template,
                    const VehicleDescription& d) {
    if (!actor || !actor_template)
        return "the unit has no actor of that name";
    physx::RigidDynamic* body =
        actor->physx_actor ? actor->physx_actor->as_rigid_dynamic() : nullptr;
    if (!body)
        return "its actor is not a rigid dynamic body";
    if (body->nb_shapes() > max_actor_shapes)
        return "its actor has more than 22 shapes";
    // Template shape i is later used as shape i of the body, so both lists must have the same
    // length.
    if (body->nb_shapes() != actor_template->shapes.size())
        return "its actor lacks shapes of its template";
    if (d.type != wheeled_type && d.type != tank_type)
        return "its type is neither wheeled nor tank";
    if (d.type == tank_type && d.tank_model != standard_model && d.tank_model != special_model)
        return "its tank model is neither standard nor special";
    u32 wheels = d.wheels.size();
    // setup passes the wheel count minus 4 as the number of non-driven wheels, which would wrap
    // for fewer than 4.
    if (d.type == wheeled_type && wheels < 4)
        return "a wheeled vehicle needs at least 4 wheels";
    if (wheels > physx::vehicle_max_wheels)
        return "it has more than 20 wheels";
    // Reverse, neutral and one forward gear make the smallest gearbox; the upper bound keeps
    // setup's copy of the ratios within the layer's gear limit.
    if (d.gear_ratios.size() < 3 || d.gear_ratios.size() > physx::vehicle_max_gears)
        return "it needs 3 to 32 gear ratios";
    if (d.type == wheeled_type &&
        (d.steer_speed_table.size() < 1 || d.steer_speed_table.size() > 8))
        return "its steer table needs 1 to 8 pairs";
    for (const WheelDescription& wheel : d.wheels) {
        if (wheel.friction_vs_slip.size() > 6)
            return "a wheel has more than 6 friction values";
    }
    return nullptr;
}

} // namespace

// ---- Process-wide --------------------------------------------------------------------------

u32 vehicle_count() {
    return state.drives ? state.drives->size() : 0;
}

const Array<VehicleDrive*>* vehicle_drives() {
    return state.drives;
}

u32 total_wheel_count() {
    u32 wheels = 0;
    if (state.drives) {
        for (VehicleDrive* drive : *state.drives)
            wheels += drive->wheel_bindings.size();
    }
    return wheels;
}

// The answer points into the query array, so it may go stale when a vehicle is created or
// released; look it up again after that.
VehicleSceneQueryData* vehicle_scene_query(const physx::Scene* scene) {
    return find_query(scene);
}

void vehicle_filter_masks(u32& mask0, u32& mask1) {
    mask0 = state.masks[0];
    mask1 = state.masks[1];
}

physx::QueryHitType vehicle_query_prefilter(physx::FilterData, physx::FilterData object_filter,
                                            const void*, u32) {
    // One shared bit in either word is enough to let the ray pass: with a first mask of 0x4, a
    // shape whose word0 is 0x6 is skipped, while 0x2 does not match it.
    if ((object_filter.word0 & state.masks[0]) != 0 || (object_filter.word1 & state.masks[1]) != 0)
        return physx::QueryHitType::none;
    return physx::QueryHitType::block;
}

void init_vehicle_sdk(physx::Physics& physics) {
    physx::init_vehicle_sdk(physics);
    // Up is z and forward is y. setup depends on this: it takes the axle separation from y offsets
    // and the axle widths from x offsets.
    physx::vehicle_set_basis_vectors({0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f});
    physx::vehicle_set_update_mode(physx::VehicleUpdateMode::velocity_change);
    state.masks[0] = state.masks[1] = 0;
}

void close_vehicle_sdk() {
    physx::close_vehicle_sdk();
}

// ---- VehicleDrive ---------------------------------------------------------------------------

VehicleDrive::VehicleDrive(Allocator& allocator)
    : allocator(&allocator), wheel_bindings(allocator) {
    // Registration comes with construction, so a drive counts in vehicle_count before setup runs.
    // registered_ makes release take it off the list just once.
    register_vehicle_drive(this);
    registered_ = true;
}

physx::VehicleDrive* VehicleDrive::drive() const {
    // At most one of the two pointers is set, chosen by the type in the description; null means
    // that there is no drive.
    return drive_4w ? static_cast<physx::VehicleDrive*>(drive_4w) : drive_tank;
}

// Turns a checked description into a drive on the body. It relies on create_vehicle's tests
// (convex shapes, wheel and gear counts) and on bindings in the order of d.wheels. There is no
// return value: on failure drive() stays null and scene is not set, and the caller frees the
// vehicle.
void VehicleDrive::setup(const VehicleDescription& d, const Matrix4x4& chassis_pose,
                         physx::RigidDynamic* body_, i32 chassis_shape_index_,
                         const PodArray<WheelBinding>& bindings, physx::Scene* scene_,
                         physx::Physics& physics) {
    body = body_;
    flag = d.flag;
    value = d.value;
    chassis_shape_index = chassis_shape_index_;
    body->get_shapes(&chassis_shape, 1, u32(chassis_shape_index));
    for (const WheelBinding& binding : bindings) {
        WheelBinding bound = binding;
        bound.shape = nullptr;
        body->get_shapes(&bound.shape, 1, binding.shape_index);
        wheel_bindings.push_back(bound);
    }
    // The suspension rays pass through every vehicle's own shapes.
    auto add_masks = [](const physx::Shape* shape) {
        physx::FilterData words = shape->query_filter_data();
        state.masks[0] |= words.word0;
        state.masks[1] |= words.word1;
    };
    add_masks(chassis_shape);
    for (const WheelBinding& binding : wheel_bindings)
        add_masks(binding.shape);

    physx::VehicleDriveSimData4W data;
    Vector3 extents = mesh_extents(*chassis_shape);
    f32 m = d.mass, k = d.inertia_factor;
    // Moments of inertia of a box with the chassis mesh's extents. With extents 2, 4 and 1, mass
    // 1200 and a factor of 1/12, the x, y and z moments are 1700, 500 and 2000, the last then
    // scaled by inertia_factor_z.
    Vector3 inertia = {(extents.y * extents.y + extents.z * extents.z) * k * m,
                       (extents.x * extents.x + extents.z * extents.z) * k * m,
                       (extents.x * extents.x + extents.y * extents.y) * k * m *
                           d.inertia_factor_z};

    // Wheels.
    u32 n = wheel_bindings.size();
    physx::VehicleWheelsSimData* wheels = physx::VehicleWheelsSimData::allocate(n);
    if (!wheels)
        return;
    const PhysicsProperties* properties = global_physics_properties();
    for (u32 i = 0; i < n; ++i) {
        const WheelDescription& w = d.wheels[i];
        Vector3 size = mesh_extents(*wheel_bindings[i].shape);
        // The wheel mesh is taken to have its axle along x: the width is the x extent and the
        // radius half the larger of the other two. A mesh of 0.3 by 0.7 by 0.7 with scale 1 gives
        // a radius of 0.35.
        f32 radius = 0.5f * std::max(size.y, size.z) * w.radius_scale;
        physx::VehicleWheelData wheel;
        wheel.radius = radius;
        wheel.width = size.x;
        wheel.mass = w.mass;
        // A solid cylinder turning about its axle: mass 20 and radius 0.35 give 1.225.
        wheel.moi = 0.5f * w.mass * radius * radius;
        wheel.damping_rate = w.damping_rate;
        wheel.max_brake_torque = w.max_brake_torque;
        wheel.max_hand_brake_torque = w.max_handbrake_torque;
        wheel.max_steer = w.max_steer;
        wheel.toe_angle = 0.0f;
        wheels->set_wheel_data(i, wheel);

        physx::VehicleTireData tire;
        tire.lat_stiff_x = w.lat_stiff_x;
        tire.lat_stiff_y = w.lat_stiff_y;
        tire.longitudinal_stiffness_per_unit_gravity = w.long_stiffness;
        // Values fill the graph pair by pair, so value 3 lands in [1][1] and six values fill three
        // pairs. A shorter list leaves the rest as VehicleTireData made it.
        for (u32 v = 0; v < w.friction_vs_slip.size() && v < 6; ++v)
            tire.friction_vs_slip_graph[v / 2][v % 2] = w.friction_vs_slip[v];
        u32 tire_type = 0;
        if (properties)
            properties->tire_type_index(w.tire_type, tire_type);
        tire.type = tire_type;
        wheels->set_tire_data(i, tire);

        physx::VehicleSuspensionData suspension;
        suspension.spring_strength = w.spring_strength;
        suspension.spring_damper_rate = w.spring_damper_rate;
        suspension.max_compression = w.max_compression;
        suspension.max_droop = w.max_droop;
        // A sprung mass of 0 asks for an even share of the body's mass: 1600 over 4 wheels is 400
        // each.
        suspension.sprung_mass = w.sprung_mass != 0.0f ? w.sprung_mass : m / f32(n);
        wheels->set_suspension_data(i, suspension);

        wheels->set_susp_travel_direction(i, to_px(w.suspension_direction));
        // Wheel offsets are measured from the chassis, while PhysX wants them from the centre of
        // mass, so cm_offset is taken off: a height of -0.5 with a centre of mass at -0.2 becomes
        // -0.3. The force points below start from this wheel centre after its adjustment.
        Vector3 centre = minus(wheel_bindings[i].offset, d.cm_offset);
        centre = {centre.x + w.centre_adjust.x, centre.y + w.centre_adjust.y,
                  centre.z + w.centre_adjust.z};
        wheels->set_wheel_centre_offset(i, to_px(centre));
        wheels->set_susp_force_app_point_offset(i, {centre.x + w.suspension_force_offset.x,
                                                    centre.y + w.suspension_force_offset.y,
                                                    centre.z + w.suspension_force_offset.z});
        wheels->set_tire_force_app_point_offset(i, {centre.x + w.tire_force_offset.x,
                                                    centre.y + w.tire_force_offset.y,
                                                    centre.z + w.tire_force_offset.z});
    }

    // Drive data.
    data.differential.type = d.diff_type;
    data.differential.front_rear_split = d.front_rear_split;
    data.differential.front_left_right_split = d.front_left_right_split;
    data.differential.rear_left_right_split = d.rear_left_right_split;
    data.differential.centre_bias = d.centre_bias;
    data.differential.front_bias = d.front_bias;
    data.differential.rear_bias = d.rear_bias;
    data.engine.clear_torque_curve();
    // The curve is in fractions of max_omega and peak_torque: 80% of the torque at rest, all of it
    // at about a third of the top speed and 80% again at the top.
    data.engine.add_torque_curve_point(0.0f, 0.8f);
    data.engine.add_torque_curve_point(0.33f, 1.0f);
    data.engine.add_torque_curve_point(1.0f, 0.8f);
    data.engine.peak_torque = d.peak_torque;
    data.engine.max_omega = d.max_omega;
    data.engine.damping_rate_full_throttle = d.damping_full_throttle;
    data.engine.damping_rate_zero_throttle_clutch_engaged = d.damping_zero_throttle_clutch_engaged;
    data.engine.damping_rate_zero_throttle_clutch_disengaged =
        d.damping_zero_throttle_clutch_disengaged;
    data.gears.nb_ratios = d.gear_ratios.size();
    std::copy(d.gear_ratios.begin(), d.gear_ratios.end(), data.gears.ratios);
    data.gears.final_ratio = d.final_ratio;
    data.gears.switch_time = d.switch_time;
    data.clutch.strength = d.clutch_strength;
    data.ackermann.accuracy = d.ackermann_accuracy;
    // Wheels 0 and 1 are used as the front pair, 2 and 3 as the rear pair, so the order of wheels
    // in the description matters. A tank with fewer than 4 wheels keeps the default geometry.
    if (n >= 4) {
        const Vector3* o[4] = {&wheel_bindings[0].offset, &wheel_bindings[1].offset,
                               &wheel_bindings[2].offset, &wheel_bindings[3].offset};
        data.ackermann.front_width = std::fabs(o[1]->x - o[0]->x);
        data.ackermann.rear_width = std::fabs(o[3]->x - o[2]->x);
        data.ackermann.axle_separation = std::fabs(o[0]->y - o[2]->y);
    }

    body->set_mass(m);
    body->set_mass_space_inertia_tensor(to_px(inertia));
    // This is the centre of mass that the wheel offsets above were measured from; the two must
    // change together.
    body->set_cmass_local_pose({physx::Quat(), to_px(d.cm_offset)});

    bool wheeled = d.type == wheeled_type;
    if (wheeled) {
        drive_4w = physx::VehicleDrive4W::allocate(n);
        // Four wheels are driven and the other n - 4 are not, so 6 wheels pass 2. A drive whose
        // setup fails is released at once, so that drive() reports null.
        if (drive_4w && !drive_4w->setup(physics, *body, *wheels, data, n - 4)) {
            drive_4w->release();
            drive_4w = nullptr;
        }
    } else {
        drive_tank = physx::VehicleDriveTank::allocate(n);
        if (drive_tank && !drive_tank->setup(physics, *body, *wheels, data, n)) {
            drive_tank->release();
            drive_tank = nullptr;
        }
        if (drive_tank) {
            u32 model = d.tank_model == special_model ? 1 : 0;
            drive_tank->set_drive_model(physx::VehicleDriveTankModel(model));
            // Holds a tank's raw inputs while smoothing is on. Without it, smooth_inputs does
            // nothing for the tank.
            tank_input = make_object<TankInput>(*allocator);
            if (tank_input)
                tank_input->model = model;
        }
    }
    // Freed ahead of the early return so that a failed drive does not leak the wheel data; PhysX
    // drives keep their own copy.
    wheels->free();
    physx::VehicleDrive* made = drive();
    if (!made)
        return;
    // PhysX poses the wheel shapes through these indices, so the body's shape list must keep its
    // order while the vehicle lives.
    for (u32 i = 0; i < n; ++i)
        made->set_wheel_shape_mapping(i, i32(wheel_bindings[i].shape_index));

    for (u32 i = 0; i < VehicleDescription::smoothing_rates; ++i) {
        // A tank smooths the accelerator and its four side inputs.
        u32 to = wheeled ? i : i == 0 ? 0 : i >= 5 ? i - 4 : physx::vehicle_max_analog_inputs;
        // For a tank, rate 0 goes to input 0, rates 1 to 4 map to vehicle_max_analog_inputs and
        // fail this test, rate 5 goes to input 1 and rate 6 to input 2. A wheeled drive takes the
        // first five rates as they come.
        if (to < (wheeled ? 5u : physx::vehicle_max_analog_inputs)) {
            smoothing.rise_rates[to] = d.rise_rates[i];
            smoothing.fall_rates[to] = d.fall_rates[i];
        }
    }
    if (wheeled) {
        for (const SteerSpeedPair& pair : d.steer_speed_table) {
            if (steer_table.nb_data_pairs == physx::VehicleSteerVsForwardSpeedTable::max_pairs)
                break;
            steer_table.data[2 * steer_table.nb_data_pairs] = pair.speed;
            steer_table.data[2 * steer_table.nb_data_pairs + 1] = pair.factor;
            ++steer_table.nb_data_pairs;
        }
        // Spare rows repeat the last pair, so the factor stays flat above the last speed. With
        // pairs (0, 1) and (30, 0.2) the remaining rows are all (30, 0.2). The test for more than
        // 0 keeps last from wrapping on an empty table.
        while (steer_table.nb_data_pairs > 0 &&
               steer_table.nb_data_pairs < physx::VehicleSteerVsForwardSpeedTable::max_pairs) {
            u32 last = steer_table.nb_data_pairs - 1;
            steer_table.data[2 * steer_table.nb_data_pairs] = steer_table.data[2 * last];
            steer_table.data[2 * steer_table.nb_data_pairs + 1] = steer_table.data[2 * last + 1];
            ++steer_table.nb_data_pairs;
        }
    }

    made->set_to_rest_state();
    // Index 2 is first gear, as set_gear adds 1 to its argument. It is forced after the rest
    // state, which in PhysX puts the gearbox in neutral.
    made->drive_dyn_data().force_gear(2);
    body->set_global_pose(px_transform_from_matrix4x4(chassis_pose), true);
    made->drive_dyn_data().use_auto_gears = d.auto_gears != 0;
    // scene is set before the sizing because scene_wheel_count finds this drive's wheels by it.
    scene = scene_;
    resize_scene_query(scene);
}

// A second call finds null drives and registered_ false, so the drive leaves the list once.
// wheel_bindings and scene are still in place when it does, as the sizing of the scene's query
// needs scene.
void VehicleDrive::release() {
    if (drive_4w)
        drive_4w->release();
    if (drive_tank)
        drive_tank->release();
    drive_4w = nullptr;
    drive_tank = nullptr;
    if (registered_) {
        registered_ = false;
        unregister_vehicle_drive(this);
    }
    delete_object(*allocator, tank_input);
    tank_input = nullptr;
    wheel_bindings.clear();
}

Matrix4x4 VehicleDrive::chassis_pose() const {
    if (!chassis_shape)
        return Matrix4x4::identity();
    return matrix4x4_from_px_transform(shape_global_pose(*chassis_shape));
}

bool VehicleDrive::wheel_pose(u32 wheel, Matrix4x4& out) const {
    physx::VehicleDrive* made = drive();
    if (wheel >= wheel_bindings.size())
        return false;
    if (!made) {
        // Not driven: where its shape is.
        if (!wheel_bindings[wheel].shape)
            return false;
        out = matrix4x4_from_px_transform(shape_global_pose(*wheel_bindings[wheel].shape));
        return true;
    }
    physx::Transform actor = body->global_pose();
    physx::Transform local = made->wheel_local_pose(wheel);
    physx::Transform global;
    global.q = quaternion_multiply(actor.q, local.q);
    Matrix4x4 rotation = matrix4x4_from_px_transform({actor.q, {}});
    // The wheel's local position is turned by the body's rotation as a row vector, then moved by
    // the body's position. For a body at (10, 0, 0) turned a quarter round z, local (1, 0, 0) ends
    // at (10, 1, 0).
    Vector3 p = from_px(local.p);
    Vector3 turned = {p.x * rotation.m[0][0] + p.y * rotation.m[1][0] + p.z * rotation.m[2][0],
                      p.x * rotation.m[0][1] + p.y * rotation.m[1][1] + p.z * rotation.m[2][1],
                      p.x * rotation.m[0][2] + p.y * rotation.m[1][2] + p.z * rotation.m[2][2]};
    global.p = {actor.p.x + turned.x, actor.p.y + turned.y, actor.p.z + turned.z};
    out = matrix4x4_from_px_transform(global);
    return true;
}

f32* VehicleDrive::drive_input(u32 index) const {
    physx::VehicleDrive* made = drive();
    return made ? &made->drive_dyn_data().analog_inputs[index] : nullptr;
}

// Analog input 0 is the accelerator of both kinds of drive, so one setter serves both. With
// smoothing on, the value waits in the raw inputs until smooth_inputs runs.
void VehicleDrive::set_accelerator(f32 v) {
    if (drive_4w) {
        if (input_smoothing)
            raw_analog[0] = v;
        else
            *drive_input(0) = v;
    } else if (drive_tank) {
        if (input_smoothing)
            tank_input->analog[0] = v;
        else
            *drive_input(0) = v;
    }
}

namespace {

// A tank is left alone here, as set_tank leaves a wheeled drive alone, so the setters below can be
// called without asking which kind the vehicle is.
void set_wheeled(VehicleDrive& drive, u32 input, f32 v) {
    if (!drive.drive_4w)
        return;
    if (drive.input_smoothing)
        drive.raw_analog[input] = v;
    else
        drive.drive_4w->drive_dyn_data().analog_inputs[input] = v;
}

void set_tank(VehicleDrive& drive, u32 input, f32 v) {
    if (!drive.drive_tank)
        return;
    if (drive.input_smoothing && drive.tank_input)
        drive.tank_input->analog[input] = v;
    else
        drive.drive_tank->drive_dyn_data().analog_inputs[input] = v;
}

} // namespace

void VehicleDrive::set_brake(f32 v) {
    set_wheeled(*this, physx::drive_4w_analog_brake, v);
}
void VehicleDrive::set_handbrake(f32 v) {
    set_wheeled(*this, physx::drive_4w_analog_handbrake, v);
}
void VehicleDrive::set_steer(f32 v) {
    set_wheeled(*this, physx::drive_4w_analog_steer_right, v);
}
void VehicleDrive::set_left_thrust(f32 v) {
    set_tank(*this, physx::drive_tank_analog_left_thrust, v);
}
void VehicleDrive::set_right_thrust(f32 v) {
    set_tank(*this, physx::drive_tank_analog_right_thrust, v);
}
void VehicleDrive::set_left_brake(f32 v) {
    set_tank(*this, physx::drive_tank_analog_left_brake, v);
}
void VehicleDrive::set_right_brake(f32 v) {
    set_tank(*this, physx::drive_tank_analog_right_brake, v);
}

// Hands the raw values to the layer, which moves the drive's inputs towards them at the rise and
// fall rates over dt. It is meant for drives with input_smoothing on: it does not look at the
// flag, and the setters fill the raw values while it is on. The wheeled path also takes
// steer_table, which limits steering by speed.
void VehicleDrive::smooth_inputs(f32 dt) {
    if (drive_4w) {
        physx::VehicleDrive4WRawInputData raw;
        std::copy(raw_analog, raw_analog + 5, raw.analog);
        physx::vehicle_smooth_analog_raw_inputs_4w(smoothing, steer_table, raw, dt, *drive_4w);
    } else if (drive_tank && tank_input) {
        physx::VehicleDriveTankRawInputData raw;
        std::copy(tank_input->analog, tank_input->analog + 5, raw.analog);
        physx::vehicle_smooth_analog_raw_inputs_tank(smoothing, raw, dt, *drive_tank);
    }
}

// Gears are stored shifted by one: -1 (reverse) is 0, 0 (neutral) is 1 and 1 (first) is 2. The
// accepted range of -1 to 30 thus covers the indices 0 to 31.
bool VehicleDrive::set_gear(i32 gear) {
    physx::VehicleDrive* made = drive();
    if (!made || gear > 30 || gear < -1)
        return false;
    made->drive_dyn_data().force_gear(u32(gear + 1));
    return true;
}

void VehicleDrive::gear_up() {
    physx::VehicleDrive* made = drive();
    // This tests the stored index, not the gear that current_gear reports: 30 may go to 31, the
    // highest index set_gear can give.
    if (made && made->drive_dyn_data().current_gear <= 30)
        made->drive_dyn_data().force_gear(made->drive_dyn_data().current_gear + 1);
}

void VehicleDrive::gear_down() {
    physx::VehicleDrive* made = drive();
    if (made && made->drive_dyn_data().current_gear >= 1)
        made->drive_dyn_data().force_gear(made->drive_dyn_data().current_gear - 1);
}

i32 VehicleDrive::current_gear() const {
    physx::VehicleDrive* made = drive();
    // Undoes the shift of set_gear. An answer of 0 means neutral, or that there is no drive.
    return made ? i32(made->drive_dyn_data().current_gear) - 1 : 0;
}

i32 VehicleDrive::forward_gear_count() const {
    physx::VehicleDrive* made = drive();
    // The ratios include reverse and neutral: 7 ratios are 5 forward gears.
    return made ? i32(made->drive_sim_data().gears.nb_ratios) - 2 : 0;
}

bool VehicleDrive::auto_gears() const {
    physx::VehicleDrive* made = drive();
    return made && made->drive_dyn_data().use_auto_gears;
}

void VehicleDrive::set_auto_gears(bool on) {
    if (physx::VehicleDrive* made = drive())
        made->drive_dyn_data().use_auto_gears = on;
}

f32 VehicleDrive::engine_rotation_speed() const {
    physx::VehicleDrive* made = drive();
    return made ? made->drive_dyn_data().engine_omega : 0.0f;
}

void VehicleDrive::set_engine_rotation_speed(f32 speed) {
    if (physx::VehicleDrive* made = drive())
        made->drive_dyn_data().engine_omega = speed;
}

void VehicleDrive::add_force(const Vector3& force) {
    // The last argument wakes a sleeping body, so that the force takes effect on a parked vehicle.
    if (body)
        body->add_force(to_px(force), physx::ForceMode::force, true);
}

f32 VehicleDrive::forward_speed() const {
    physx::VehicleDrive* made = drive();
    return made ? made->compute_forward_speed() : 0.0f;
}

f32 VehicleDrive::sideways_speed() const {
    physx::VehicleDrive* made = drive();
    return made ? made->compute_sideways_speed() : 0.0f;
}

bool VehicleDrive::in_air() const {
    physx::VehicleDrive* made = drive();
    return made && made->is_in_air();
}

bool VehicleDrive::wheel_state(u32 wheel, WheelState& out) const {
    physx::VehicleDrive* made = drive();
    if (!made || wheel >= made->nb_wheels())
        return false;
    // Wheel data is kept in blocks of four: wheel 6 is slot 2 of block 1. out points into the
    // drive, so it must not be used after release.
    out = {&made->wheels4_dyn_data(wheel / 4), wheel % 4};
    return true;
}

void VehicleDrive::set_wheel_rotation_speed(u32 wheel, f32 speed) {
    physx::VehicleDrive* made = drive();
    if (made && wheel < made->nb_wheels())
        made->set_wheel_rotation_speed(wheel, speed);
}

void VehicleDrive::set_wheel_rotation_angle(u32 wheel, f32 angle) {
    physx::VehicleDrive* made = drive();
    if (made && wheel < made->nb_wheels())
        made->set_wheel_rotation_angle(wheel, angle);
}

// ---- Vehicle and its pool -------------------------------------------------------------------

Vehicle::Vehicle(Allocator& allocator_, PhysicsWorld* world_, u32 value_, u32 actor_name_,
                 u64 owner_)
    : allocator(&allocator_), world(world_), value(value_), actor_name(actor_name_),
      chassis_attached(allocator_), wheels(allocator_), owner(owner_),
      drive(allocator_) {
    // The drive points back at its vehicle and the process-wide list points at the drive, so a
    // Vehicle must stay at one address; the pool's blocks never move.
    drive.owner = this;
}

namespace {

// The link sits 8 bytes in, past the tag at the start of the record, so a freed slot can hold
// both.
Vehicle** free_link(void* record) {
    return reinterpret_cast<Vehicle**>(static_cast<u8*>(record) + sizeof(u64));
}

} // namespace

// Takes a freed slot first, then the next unused slot of the newest block, then a new block. used_
// equal to block_size means that a new block is needed, be it the first or a further one.
Vehicle* VehiclePool::allocate(PhysicsWorld* world, u32 value, u32 actor_name, u64 owner) {
    void* slot = free_;
    if (slot) {
        free_ = *free_link(slot);
    } else {
        if (used_ == block_size) {
            u8* block = static_cast<u8*>(
                allocator_->allocate(block_size * sizeof(Vehicle), alignof(Vehicle)).pointer);
            if (!block)
                return nullptr;
            blocks_.push_back(block);
            // A look at the last element tells whether push_back recorded the block; destroy_all
            // could not free one that is missing from the list.
            if (blocks_.empty() || blocks_.back() != block) {
                allocator_->deallocate(block);
                return nullptr;
            }
            used_ = 0;
        }
        slot = blocks_.back() + sizeof(Vehicle) * used_++;
    }
    ++live_;
    return new (slot) Vehicle(*allocator_, world, value, actor_name, owner);
}

// The drive is released before the destructor runs, so it leaves the process-wide list while its
// members are still alive. The slot then heads the free list and is the next one handed out.
void VehiclePool::free(Vehicle* vehicle) {
    retire_script_handle(vehicle->script_handle);
    vehicle->tag = 0;
    vehicle->drive.release();
    vehicle->~Vehicle();
    // A freed record reads tag 0 and carries the free list where its allocator was.
    *reinterpret_cast<u32*>(vehicle) = 0;
    *free_link(vehicle) = free_;
    free_ = vehicle;
    --live_;
}

void VehiclePool::destroy_all() {
    for (u32 b = 0; b < blocks_.size(); ++b) {
        // The last block is filled up to used_, the others whole. With 3 blocks and used_ at 5,
        // five slots of the third are visited; the rest were never constructed, so their tags mean
        // nothing. Freed slots read tag 0 and are passed over.
        u32 count = b + 1 == blocks_.size() ? used_ : block_size;
        for (u32 i = 0; i < count; ++i) {
            auto* vehicle = reinterpret_cast<Vehicle*>(blocks_[b] + sizeof(Vehicle) * i);
            if (vehicle->tag == Vehicle::script_tag)
                free(vehicle);
        }
    }
    for (u8* block : blocks_)
        allocator_->deallocate(block);
    blocks_.clear();
    // used_ at block_size makes the next allocate ask for a new block. The free list pointed into
    // the blocks just given back, so it has to be dropped too.
    used_ = block_size;
    free_ = nullptr;
}

// ---- Creation -------------------------------------------------------------------------------

Vehicle* PhysxWorld::create_vehicle(Actor* actor, const UnitActorTemplate* actor_template,
                                    const VehicleDescription* description,
                                    const Matrix4x4& chassis_pose, u64 owner,
                                    const NodePoses* poses, u32 description_value) {
    if (!description || !scene_)
        return nullptr;
    const VehicleDescription& d = *description;
    const char* why = refusal(actor, actor_template, d);

    // Which shape is the chassis and which each wheel, by the nodes that carry them.
    auto find_node = [poses](u32 name) { return poses ? poses->find(name) : -1; };
    i32 chassis_node = find_node(d.chassis_node);
    i32 chassis_shape = -1;
    PodArray<i32> wheel_shape(allocator_);
    for (u32 j = 0; j < d.wheels.size(); ++j)
        wheel_shape.push_back(-1);
    if (!why) {
        physx::RigidDynamic& body = *actor->physx_actor->as_rigid_dynamic();
        for (u32 i = 0; i < actor_template->shapes.size(); ++i) {
            u32 node = shape_node_name(*actor_template, i);
            // A shape goes to the first wheel that names its node, and a wheel keeps its first
            // shape. Two wheels naming one node therefore leave the second without a shape, and
            // the vehicle is refused. For the chassis the last matching shape wins.
            for (u32 j = 0; j < d.wheels.size(); ++j) {
                if (d.wheels[j].node != node)
                    continue;
                if (wheel_shape[j] < 0)
                    wheel_shape[j] = i32(i);
                break;
            }
            if (node == d.chassis_node)
                chassis_shape = i32(i);
        }
        if (!why && chassis_shape < 0)
            why = "no shape is on its chassis node";
        if (!why && !convex(body, u32(chassis_shape)))
            why = "its chassis shape is not a convex mesh";
        // Wheels must come in rising shape order: shapes 1, 2, 4, 3 are refused. Equal indices
        // cannot occur, as a shape is given to one wheel at most.
        for (u32 j = 0; j < d.wheels.size() && !why; ++j) {
            if (wheel_shape[j] < 0)
                why = "a wheel has no shape on its node";
            else if (!convex(body, u32(wheel_shape[j])))
                why = "a wheel shape is not a convex mesh";
            else if (j > 0 && wheel_shape[j] < wheel_shape[j - 1])
                why = "its wheels are not in shape order";
        }
    }
    if (why) {
        log_info("PhysicsWorld", "create_vehicle: no vehicle: %s.", why);
        return nullptr;
    }

    create_materials();
    Vehicle* vehicle = vehicles_.allocate(this, description_value, d.actor, owner);
    if (!vehicle)
        return nullptr;
    vehicle->poses = poses;
    vehicle->chassis_node = chassis_node;
    for (const AttachedNodeDescription& attached : d.chassis_attached)
        vehicle->chassis_attached.push_back({find_node(attached.node), attached.mode});
    PodArray<WheelBinding> bindings(allocator_);
    for (u32 j = 0; j < d.wheels.size(); ++j) {
        const WheelDescription& w = d.wheels[j];
        WheelNodes nodes(allocator_);
        nodes.node = find_node(w.node);
        for (const AttachedNodeDescription& attached : w.attached)
            nodes.attached.push_back({find_node(attached.node), attached.mode});
        vehicle->wheels.push_back(nodes);
        // The shape pointer stays null for setup to fill in from the body. The offset is the
        // wheel's position relative to the chassis.
        bindings.push_back({u32(wheel_shape[j]), nullptr, minus(w.position, d.chassis_position)});
    }
    vehicle->drive.setup(d, chassis_pose, actor->physx_actor->as_rigid_dynamic(), chassis_shape,
                         bindings, scene_, *sdk().physics());
    // setup returns nothing, so a missing drive is the sign that it failed. Freeing the vehicle
    // also takes its drive off the process-wide list.
    if (!vehicle->drive.drive()) {
        log_info("PhysicsWorld", "create_vehicle: no vehicle: the physics cannot make its drive.");
        vehicles_.free(vehicle);
        return nullptr;
    }
    return vehicle;
}

// Null, a vehicle of another world and an already freed record are ignored; the last reads tag 0
// while its slot stays free and its block is kept.
void PhysxWorld::destroy_vehicle(Vehicle* vehicle) {
    if (vehicle && vehicle->tag == Vehicle::script_tag && vehicle->world == this)
        vehicles_.free(vehicle);
}

} // namespace korvalin

/*
 * Simulates wheeled and tracked vehicles on a rigid body: rays find the ground under each wheel,
 * and the ground and the driver's inputs become wheel spins and a push on the body. A drive is
 * allocated, then set up with its actor and wheels. In a frame, input smoothing and the raycasts
 * come before vehicle_updates, which reads the analog inputs and the hits they left in the drive.
 * The update builds one short-lived VehicleStep per vehicle, whose stages pass results on through
 * its members and the drive's state, so their order matters.
 */
#include "platform/physx/vehicle_drive.h"

#include "platform/physx/allocation.h"
#include "platform/physx/batch_query.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/extensions.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/shape.h"

#include <algorithm>

namespace korvalin::physx {

namespace {

// Shared by all vehicles and read at the end of each step, in apply_to_body.
VehicleUpdateMode update_mode = VehicleUpdateMode::velocity_change;

// Below this speed slips are measured against it, so that a vehicle at rest has finite slips.
constexpr float min_slip_speed = 0.1f;
constexpr float two_pi = 6.28318530718f;

float move_toward(float current, float target, float rise, float fall, float dt) {
    // Moving away from zero on the same side uses the rise rate; moving back, or toward the other
    // side, uses the fall rate. From -0.5 toward 0.8 with a fall rate of 10 and dt 0.02, the step
    // is 0.2 and the result -0.3.
    bool rising = std::fabs(target) > std::fabs(current) && target * current >= 0.0f;
    float step = (rising ? rise : fall) * dt;
    // The min and max stop at the target, so a large step does not overshoot it.
    return current < target ? std::min(target, current + step) : std::max(target, current - step);
}

btVector3 basis_right() {
    // With forward (0, 0, 1) and up (0, 1, 0) this is (-1, 0, 0).
    return to_bullet(vehicle_forward_vector()).cross(to_bullet(vehicle_up_vector()));
}

// The kit's forward direction turned about up by a steer angle (right positive).
btVector3 steered_forward(float steer) {
    // A positive turn about up goes left, hence the minus sign for a steer angle that is positive
    // to the right.
    btVector3 up = to_bullet(vehicle_up_vector());
    return to_bullet(vehicle_forward_vector()).rotate(up, -steer);
}

float wheel_moi(const VehicleWheelData& wheel) {
    // Without a given moment of inertia the wheel counts as a solid cylinder: 20 kg at radius 0.5
    // gives 0.5 * 20 * 0.25 = 2.5.
    return wheel.moi > 0.0f ? wheel.moi : 0.5f * wheel.mass * wheel.radius * wheel.radius;
}

// Shares a pair's torque so that its faster wheel turns at most bias times the slower.
void limit_slip(float& share_a, float& share_b, float speed_a, float speed_b, float bias) {
    // Speeds are compared by size, so the direction of rolling does not matter. The floor under
    // the slower speed keeps a pair that hardly turns from counting as slipping.
    float a = std::fabs(speed_a), b = std::fabs(speed_b);
    float fast = std::max(a, b), slow = std::max(std::min(a, b), 1e-3f);
    // A bias below 1 switches the limit off.
    if (bias < 1.0f || fast <= bias * slow)
        return;
    float& faster = a > b ? share_a : share_b;
    float& slower = a > b ? share_b : share_a;
    // The pair's sum stays the same. With shares of 0.5 each, speeds 30 and 10 and bias 1.3, moved
    // is 0.5 * (1 - 13 / 30) = 0.28, leaving 0.22 for the faster side and 0.78 for the slower.
    float moved = faster * (1.0f - bias * slow / fast);
    faster -= moved;
    slower += moved;
}

} // namespace

void vehicle_set_update_mode(VehicleUpdateMode mode) {
    update_mode = mode;
}

// ---- The drive records ----------------------------------------------------------------------

VehicleDrive4W* VehicleDrive4W::allocate(uint32_t nb_wheels) {
    if (nb_wheels > vehicle_max_wheels) {
        report_error(error_invalid_parameter, "VehicleDrive4W::allocate: too many wheels");
        return nullptr;
    }
    VehicleDrive4W* drive = create<VehicleDrive4W>("VehicleDrive4W");
    // Only the number is kept; setup_wheels checks the wheels data against it.
    if (drive)
        drive->capacity_ = nb_wheels;
    return drive;
}

VehicleDriveTank* VehicleDriveTank::allocate(uint32_t nb_wheels) {
    if (nb_wheels > vehicle_max_wheels) {
        report_error(error_invalid_parameter, "VehicleDriveTank::allocate: too many wheels");
        return nullptr;
    }
    VehicleDriveTank* drive = create<VehicleDriveTank>("VehicleDriveTank");
    if (drive)
        drive->capacity_ = nb_wheels;
    return drive;
}

bool VehicleDrive::setup_wheels(RigidDynamic& actor, const VehicleWheelsSimData& wheels,
                                const VehicleDriveSimData& drive, uint32_t nb_driven_wheels) {
    // Driven wheels are the first ones of the wheels data, so there cannot be more of them than
    // wheels.
    if (wheels.nb_wheels() > capacity_ || nb_driven_wheels > wheels.nb_wheels()) {
        report_error(error_invalid_parameter, "VehicleDrive::setup: more wheels than allocated");
        return false;
    }
    actor_ = &actor;
    // The wheels data is copied, but drive_sim_ only points at its record. Both setup functions
    // therefore copy the caller's record into their own drive_ first and pass that, which lives as
    // long as the drive.
    wheels_ = wheels;
    drive_sim_ = &drive;
    nb_driven_wheels_ = nb_driven_wheels;
    std::fill(shape_mapping_, shape_mapping_ + vehicle_max_wheels, -1);
    // A new setup keeps no spins, gears or ground hits from an earlier one.
    set_to_rest_state();
    return true;
}

bool VehicleDrive4W::setup(Physics&, RigidDynamic& actor, const VehicleWheelsSimData& wheels,
                           const VehicleDriveSimData4W& drive, uint32_t nb_non_driven_wheels) {
    // Wheels 0 to 3 are front left, front right, rear left and rear right, as the steering and the
    // differential index them; further wheels roll undriven. Six wheels need nb_non_driven_wheels
    // = 2.
    if (wheels.nb_wheels() < 4 || nb_non_driven_wheels + 4 != wheels.nb_wheels()) {
        report_error(error_invalid_parameter, "VehicleDrive4W::setup: four driven wheels first");
        return false;
    }
    drive_ = drive;
    return setup_wheels(actor, wheels, drive_, 4);
}

bool VehicleDriveTank::setup(Physics&, RigidDynamic& actor, const VehicleWheelsSimData& wheels,
                             const VehicleDriveSimData& drive, uint32_t nb_driven_wheels) {
    drive_ = drive;
    return setup_wheels(actor, wheels, drive_, nb_driven_wheels);
}

void VehicleDrive::release() {
    // The cast hands destroy the type that allocate created.
    if (type_ == VehicleType::drive_4w)
        destroy(static_cast<VehicleDrive4W*>(this));
    else
        destroy(static_cast<VehicleDriveTank*>(this));
}

void VehicleDrive::set_to_rest_state() {
    // This clears the ray hits as well, so the wheels count as off the ground until the next
    // raycasts.
    for (VehicleWheels4DynData& block : wheels4_)
        block = VehicleWheels4DynData();
    // The choice of automatic gears is a setting rather than motion, so it outlives the reset.
    bool automatic = drive_dyn_.use_auto_gears;
    drive_dyn_ = VehicleDriveDynData();
    drive_dyn_.use_auto_gears = automatic;
}

void VehicleDrive::set_wheel_rotation_speed(uint32_t wheel, float speed) {
    // Wheel state is stored in blocks of four: wheel 6 is entry 2 of block 1.
    wheels4_[wheel / 4].wheel_speed[wheel % 4] = speed;
}

void VehicleDrive::set_wheel_rotation_angle(uint32_t wheel, float angle) {
    wheels4_[wheel / 4].rotation_angle[wheel % 4] = angle;
}

Transform VehicleDrive::wheel_local_pose(uint32_t wheel) const {
    const VehicleWheels4DynData& state = wheels4_[wheel / 4];
    uint32_t k = wheel % 4;
    btVector3 direction = to_bullet(wheels_.susp_travel_direction(wheel));
    // Jounce is positive in compression, so subtracting it along the travel direction lifts the
    // wheel toward the body. The offset is from the centre of mass, which is added to reach the
    // actor's own frame.
    btVector3 centre = to_bullet(actor_->cmass_local_pose().p) +
                       to_bullet(wheels_.wheel_centre_offset(wheel)) - direction * state.jounce[k];
    btQuaternion steer(to_bullet(vehicle_up_vector()), -state.steer_angle[k]);
    // Rolling forward turns the top of the wheel forward: against the right axis.
    btQuaternion spin(basis_right(), -state.rotation_angle[k]);
    // The product applies the spin first, about the unsteered axle, and then turns the spinning
    // wheel by the steer angle.
    return from_bullet(btTransform(steer * spin, centre));
}

float VehicleDrive::compute_forward_speed() const {
    // Velocity along the body's heading in world space; negative when reversing.
    btVector3 forward =
        quatRotate(to_bullet(actor_->global_pose().q), to_bullet(vehicle_forward_vector()));
    return float(to_bullet(actor_->linear_velocity()).dot(forward));
}

float VehicleDrive::compute_sideways_speed() const {
    btVector3 right = quatRotate(to_bullet(actor_->global_pose().q), basis_right());
    return float(to_bullet(actor_->linear_velocity()).dot(right));
}

bool VehicleDrive::is_in_air() const {
    // One wheel on the ground is enough for false. The flags are those of the last update, not of
    // the last raycasts.
    for (uint32_t i = 0; i < nb_wheels(); ++i) {
        if (!wheels4_[i / 4].in_air[i % 4])
            return false;
    }
    return true;
}

// ---- Input smoothing ------------------------------------------------------------------------

void vehicle_smooth_analog_raw_inputs_4w(const VehicleKeySmoothingData& smoothing,
                                         const VehicleSteerVsForwardSpeedTable& steer_table,
                                         const VehicleDrive4WRawInputData& raw, float dt,
                                         VehicleDrive4W& drive) {
    VehicleDriveDynData& dyn = drive.drive_dyn_data();
    for (uint32_t i = drive_4w_analog_accel; i <= drive_4w_analog_handbrake; ++i) {
        float target = std::clamp(raw.analog[i], 0.0f, 1.0f);
        dyn.analog_inputs[i] = move_toward(dyn.analog_inputs[i], target, smoothing.rise_rates[i],
                                           smoothing.fall_rates[i], dt);
    }
    float steer =
        std::clamp(raw.analog[drive_4w_analog_steer_right] - raw.analog[drive_4w_analog_steer_left],
                   -1.0f, 1.0f);
    // The absolute speed makes the table act alike in reverse.
    steer *= steer_table.factor(std::fabs(drive.compute_forward_speed()));
    // Steering is one signed input; which rates apply follows its side.
    uint32_t side = steer < 0.0f ? drive_4w_analog_steer_left : drive_4w_analog_steer_right;
    // Read before either input is written, since both belong to the old steering value.
    float current = dyn.analog_inputs[drive_4w_analog_steer_right] -
                    dyn.analog_inputs[drive_4w_analog_steer_left];
    dyn.analog_inputs[drive_4w_analog_steer_right] =
        move_toward(current, steer, smoothing.rise_rates[side], smoothing.fall_rates[side], dt);
    // The whole signed value now sits in the right input, so the right minus left of read_inputs
    // gives it back. Raw left 0.7 and right 0.2 aim at -0.5 before the speed factor, using the
    // left side's rates.
    dyn.analog_inputs[drive_4w_analog_steer_left] = 0.0f;
}

void vehicle_smooth_analog_raw_inputs_tank(const VehicleKeySmoothingData& smoothing,
                                           const VehicleDriveTankRawInputData& raw, float dt,
                                           VehicleDriveTank& drive) {
    VehicleDriveDynData& dyn = drive.drive_dyn_data();
    // Only the special model lets a track be thrust backward; otherwise negative thrust is cut to
    // 0.
    float low_thrust = drive.drive_model() == tank_model_special ? -1.0f : 0.0f;
    for (uint32_t i = 0; i < drive_tank_nb_analog_inputs; ++i) {
        bool thrust = i >= drive_tank_analog_left_thrust;
        float target = std::clamp(raw.analog[i], thrust ? low_thrust : 0.0f, 1.0f);
        dyn.analog_inputs[i] = move_toward(dyn.analog_inputs[i], target, smoothing.rise_rates[i],
                                           smoothing.fall_rates[i], dt);
    }
}

// ---- Suspension rays ------------------------------------------------------------------------

void vehicle_suspension_raycasts(BatchQuery& query, uint32_t nb_vehicles, VehicleDrive** vehicles,
                                 uint32_t nb_results, RaycastQueryResult* results) {
    uint32_t cast = 0, used = 0;
    for (; cast < nb_vehicles; ++cast) {
        VehicleDrive& drive = *vehicles[cast];
        // A vehicle is cast whole or not at all. The first one that does not fit ends the loop;
        // those before it are still cast, and those from it on keep their earlier hits.
        if (used + drive.nb_wheels() > nb_results) {
            report_error(error_invalid_parameter,
                         "vehicle_suspension_raycasts: too few results for the wheels");
            break;
        }
        btTransform pose = to_bullet(drive.actor_->global_pose());
        btVector3 cm = to_bullet(drive.actor_->cmass_local_pose().p);
        for (uint32_t i = 0; i < drive.nb_wheels(); ++i, ++used) {
            const VehicleWheelsSimData& wheels = drive.wheels_;
            float radius = wheels.wheel_data(i).radius;
            const VehicleSuspensionData& suspension = wheels.suspension_data(i);
            btVector3 direction = to_bullet(wheels.susp_travel_direction(i));
            // A missing travel direction means straight down in the actor's frame. Any other is
            // normalized, because the lengths below are measured along it.
            if (direction.length2() < 1e-12f)
                direction = -to_bullet(vehicle_up_vector());
            direction = pose.getBasis() * direction.normalized();
            btVector3 centre = pose * (cm + to_bullet(wheels.wheel_centre_offset(i)));
            // The ray starts at the top of the tire at full compression and ends at its bottom at
            // full droop. With compression 0.3, droop 0.1 and radius 0.5 it starts 0.8 above the
            // wheel centre and is 1.4 long, reaching 0.6 below it.
            btVector3 start = centre - direction * (suspension.max_compression + radius);
            float length = suspension.max_compression + suspension.max_droop + 2.0f * radius;
            VehicleWheels4DynData& state = drive.wheels4_[i / 4];
            // The line is kept because the update needs it: the direction for the suspension force
            // and the length for the contact test.
            state.susp_line_start[i % 4] = from_bullet(start);
            state.susp_line_dir[i % 4] = from_bullet(direction);
            state.susp_line_length[i % 4] = length;
            // The ray has a small minimum length, while the stored length stays as computed.
            query.raycast(from_bullet(start), from_bullet(direction), std::max(length, 1e-4f));
        }
    }
    query.execute();
    // Counting again from 0 in the same vehicle and wheel order pairs each result with its ray, so
    // both loops must visit the wheels alike.
    used = 0;
    for (uint32_t v = 0; v < cast; ++v) {
        VehicleDrive& drive = *vehicles[v];
        for (uint32_t i = 0; i < drive.nb_wheels(); ++i, ++used) {
            VehicleWheels4DynData& state = drive.wheels4_[i / 4];
            uint32_t k = i % 4;
            const RaycastQueryResult& result = results[used];
            // After a miss the other hit fields keep old values; they mean something only while
            // hit is true.
            state.hit[k] = result.nb_hits > 0;
            if (!state.hit[k])
                continue;
            const RaycastHit& hit = result.hits[0];
            state.hit_distance[k] = hit.distance;
            state.contact_point[k] = hit.impact;
            state.contact_normal[k] = hit.normal;
            // A shape's first material stands for the whole shape. A null material is looked up
            // like any other and normally ends as an unknown surface.
            state.hit_material[k] =
                hit.shape->nb_materials() > 0 ? hit.shape->material(0) : nullptr;
        }
    }
}

// ---- The update -----------------------------------------------------------------------------

// One drive's update over dt: the header's model, step by step.
class VehicleStep {
public:
    // The drive must have an actor, which vehicle_updates checks before building a step.
    VehicleStep(VehicleDrive& drive, float dt, float gravity,
                const VehicleDrivableSurfaceToTireFrictionPairs& pairs)
        : drive_(drive), wheels_(drive.wheels_), dyn_(drive.drive_dyn_), dt_(dt), g_(gravity),
          pairs_(pairs), body_(*drive.actor_) {}

    void run();

private:
    // Picks one wheel's entry of a per-wheel field out of the blocks of four, by reference, so
    // that it can be written too.
    float& wheel(float (VehicleWheels4DynData::*field)[4], uint32_t i) {
        return (drive_.wheels4_[i / 4].*field)[i % 4];
    }
    void read_inputs();
    void shift_gears();
    void steer_wheels();
    void suspensions();
    // The engine through the clutch, gears and differential: the engine's and the driven wheels'
    // new spins.
    void drivetrain();
    void tires();
    void integrate_wheels();
    void apply_to_body();

    VehicleDrive& drive_;
    const VehicleWheelsSimData& wheels_;
    VehicleDriveDynData& dyn_;
    float dt_, g_;
    const VehicleDrivableSurfaceToTireFrictionPairs& pairs_;
    RigidDynamic& body_;

    // World-space values taken once by run after its early returns; the stages work from these and
    // not from a body that changes under them.
    btTransform pose_;
    btVector3 centre_of_mass_, velocity_, spin_;
    float mass_share_ = 0.0f; // of the body per wheel on the ground

    // The foot brake, handbrake and steering stay 0 for a tank, and the thrusts and side brakes
    // stay 0 for a four-wheel drive.
    float accel_ = 0.0f, brake_ = 0.0f, handbrake_ = 0.0f, steer_ = 0.0f;
    float thrust_[2] = {}, side_brake_[2] = {};

    // Forward force of each tire, passed from tires to integrate_wheels, which applies its
    // reaction to the wheel.
    float tire_long_[vehicle_max_wheels] = {};
    // Sums over the wheels in world axes, with the torque taken about the centre of mass.
    btVector3 force_ = btVector3(0, 0, 0), torque_ = btVector3(0, 0, 0);
};

void VehicleStep::run() {
    // A kinematic body is not moved by forces, so its vehicle is left untouched.
    if (body_.is_kinematic())
        return;
    read_inputs();
    bool inputs = accel_ != 0.0f || brake_ != 0.0f || handbrake_ != 0.0f || steer_ != 0.0f ||
                  thrust_[0] != 0.0f || thrust_[1] != 0.0f;
    // A body at rest stays asleep until someone drives it.
    if (body_.is_sleeping() && !inputs)
        return;
    pose_ = to_bullet(body_.global_pose());
    centre_of_mass_ = pose_ * to_bullet(body_.cmass_local_pose().p);
    velocity_ = to_bullet(body_.linear_velocity());
    spin_ = to_bullet(body_.angular_velocity());

    // Each stage needs the ones before it: the gear decides whether the clutch is open, the
    // suspensions give the tires their load, the drivetrain spins the wheels whose slip the tires
    // measure, and the wheels then take the tires' reaction. The body is changed last.
    shift_gears();
    steer_wheels();
    suspensions();
    drivetrain();
    tires();
    integrate_wheels();
    apply_to_body();
}

void VehicleStep::read_inputs() {
    const float* a = dyn_.analog_inputs;
    // The accelerator is input 0 in both control enums, so it is read before the type is known.
    accel_ = std::clamp(a[0], 0.0f, 1.0f);
    if (drive_.type() == VehicleType::drive_4w) {
        brake_ = std::clamp(a[drive_4w_analog_brake], 0.0f, 1.0f);
        handbrake_ = std::clamp(a[drive_4w_analog_handbrake], 0.0f, 1.0f);
        steer_ =
            std::clamp(a[drive_4w_analog_steer_right] - a[drive_4w_analog_steer_left], -1.0f, 1.0f);
        return;
    }
    bool special = static_cast<VehicleDriveTank&>(drive_).drive_model() == tank_model_special;
    for (int side = 0; side < 2; ++side) {
        // Adding side works because left and right are neighbours in the enum: brakes 1 and 2,
        // thrusts 3 and 4.
        side_brake_[side] = std::clamp(a[drive_tank_analog_left_brake + side], 0.0f, 1.0f);
        thrust_[side] =
            std::clamp(a[drive_tank_analog_left_thrust + side], special ? -1.0f : 0.0f, 1.0f);
    }
}

void VehicleStep::shift_gears() {
    const VehicleDriveSimData& sim = drive_.drive_sim_data();
    // A shift under way takes precedence over the automatic box. With switch_time 0.5 and dt 0.1
    // it takes about five updates, during which drivetrain sees two different gears and opens the
    // clutch.
    if (dyn_.target_gear != dyn_.current_gear) {
        dyn_.gear_switch_time += dt_;
        if (dyn_.gear_switch_time >= sim.gears.switch_time) {
            dyn_.current_gear = dyn_.target_gear;
            dyn_.gear_switch_time = 0.0f;
        }
        return;
    }
    dyn_.gear_switch_time = 0.0f;
    if (!dyn_.use_auto_gears)
        return;
    // This clock stands still during a shift, so the latency runs from the shift's completion: by
    // default about 0.5 + 2 seconds pass between two requests.
    dyn_.auto_box_switch_time += dt_;
    uint32_t gear = dyn_.current_gear;
    // In neutral the throttle alone asks for first gear, without waiting for the latency.
    if (gear == 1) {
        if (accel_ > 0.0f) {
            dyn_.target_gear = 2;
            dyn_.auto_box_switch_time = 0.0f;
        }
        return;
    }
    // The box does not shift out of reverse by itself.
    if (gear < 2 || dyn_.auto_box_switch_time < sim.auto_box.latency)
        return;
    float ratio = sim.engine.max_omega > 0.0f ? dyn_.engine_omega / sim.engine.max_omega : 0.0f;
    // At 420 of 600 radians per second the ratio is 0.7, above 0.65, so the box goes up if a
    // higher gear exists. At 270 it is 0.45, below 0.5, so it goes down, but not below first.
    if (ratio > sim.auto_box.up_ratios[gear] && gear + 1 < sim.gears.nb_ratios)
        dyn_.target_gear = gear + 1;
    else if (ratio < sim.auto_box.down_ratios[gear] && gear > 2)
        dyn_.target_gear = gear - 1;
    if (dyn_.target_gear != gear)
        dyn_.auto_box_switch_time = 0.0f;
}

void VehicleStep::steer_wheels() {
    // Every wheel gets its plain angle first. For a tank steer_ is 0, which makes all angles 0.
    for (uint32_t i = 0; i < drive_.nb_wheels(); ++i)
        wheel(&VehicleWheels4DynData::steer_angle, i) = steer_ * wheels_.wheel_data(i).max_steer;
    if (drive_.type() != VehicleType::drive_4w || steer_ == 0.0f)
        return;
    const VehicleAckermannGeometryData& geometry =
        static_cast<VehicleDrive4W&>(drive_).drive_sim_data_4w().ackermann;
    float& left = wheel(&VehicleWheels4DynData::steer_angle, 0);
    float& right = wheel(&VehicleWheels4DynData::steer_angle, 1);
    // The wheel on the inside of the turn gives the reference angle, taken without its sign; the
    // sign comes back at the end.
    float angle = std::fabs(steer_ < 0.0f ? left : right);
    if (geometry.axle_separation <= 0.0f || angle <= 1e-4f)
        return;
    // The axles meet on the rear axle's line: the inner wheel turns about a nearer point.
    float reach = geometry.axle_separation / std::tan(angle);
    float half = 0.5f * geometry.front_width;
    // With axle separation 2.5, front width 1.5 and angle 0.5, reach is 2.5 / 0.546 = 4.58, so the
    // inner wheel turns atan(2.5 / 3.83) = 0.58 and the outer atan(2.5 / 5.33) = 0.44. If the
    // turning point falls at or inside the inner wheel, a right angle bounds it and avoids
    // dividing by zero or less.
    float inner =
        reach > half ? std::atan(geometry.axle_separation / (reach - half)) : 0.5f * 3.14159265f;
    float outer = std::atan(geometry.axle_separation / (reach + half));
    float sign = steer_ < 0.0f ? -1.0f : 1.0f;
    float& inside = steer_ < 0.0f ? left : right;
    float& outside = steer_ < 0.0f ? right : left;
    // Accuracy blends from the plain angle: 0 leaves both wheels parallel, 1 gives the full
    // geometry.
    inside = sign * (angle + geometry.accuracy * (inner - angle));
    outside = sign * (angle + geometry.accuracy * (outer - angle));
}

void VehicleStep::suspensions() {
    uint32_t grounded = 0;
    for (uint32_t i = 0; i < drive_.nb_wheels(); ++i) {
        VehicleWheels4DynData& state = drive_.wheels4_[i / 4];
        uint32_t k = i % 4;
        const VehicleSuspensionData& suspension = wheels_.suspension_data(i);
        float radius = wheels_.wheel_data(i).radius;
        // The hits are those of the last raycasts; an update without new ones works from the same
        // distances again.
        bool touching = state.hit[k] && state.hit_distance[k] <= state.susp_line_length[k];
        float jounce = -suspension.max_droop;
        if (touching)
            jounce = std::clamp(suspension.max_compression + 2.0f * radius - state.hit_distance[k],
                                -suspension.max_droop, suspension.max_compression);
        // On the first step of contact the speed is 0: the change from hanging to touching is no
        // real motion and would kick the damper. This reads the old jounce and contact flag, so it
        // must precede their update below.
        float speed = touching && state.had_contact[k] ? (jounce - state.jounce[k]) / dt_ : 0.0f;
        float force = 0.0f;
        if (touching)
            force =
                std::max(0.0f, suspension.sprung_mass * g_ + suspension.spring_strength * jounce +
                                   suspension.spring_damper_rate * speed);
        state.previous_jounce[k] = state.jounce[k];
        state.jounce[k] = jounce;
        state.had_contact[k] = touching;
        state.in_air[k] = !touching;
        state.suspension_force[k] = force;
        grounded += touching ? 1 : 0;
    }
    // Four grounded wheels under 1200 kg answer for 300 kg each. Counting at least one avoids a
    // division by zero in the air.
    mass_share_ = body_.mass() / float(std::max(grounded, 1u));
}

void VehicleStep::drivetrain() {
    const VehicleDriveSimData& sim = drive_.drive_sim_data();
    const VehicleEngineData& engine = sim.engine;
    uint32_t n = drive_.nb_wheels();
    float shares[vehicle_max_wheels] = {};
    if (drive_.type() == VehicleType::drive_4w) {
        const VehicleDifferential4WData& diff =
            static_cast<VehicleDrive4W&>(drive_).drive_sim_data_4w().differential;
        // The open types 3 to 5 repeat the order of the limited-slip types 0 to 2, so the
        // remainder gives the driven axles: 0 both, 1 front, 2 rear.
        uint32_t kind = diff.type % 3;
        float front = kind == 0 ? diff.front_rear_split : kind == 1 ? 1.0f : 0.0f;
        float speed[4];
        for (uint32_t i = 0; i < 4; ++i)
            speed[i] = wheel(&VehicleWheels4DynData::wheel_speed, i);
        if (diff.type <= differential_ls_rear_wd && kind == 0) {
            float rear = 1.0f - front;
            // limit_slip keeps the sum at 1, so the rear's part can be taken as 1 - front below
            // and the local rear may be dropped.
            limit_slip(front, rear, 0.5f * (speed[0] + speed[1]), 0.5f * (speed[2] + speed[3]),
                       diff.centre_bias);
        }
        // The defaults give each front wheel 0.45 * 0.5 = 0.225 and each rear wheel 0.55 * 0.5 =
        // 0.275.
        shares[0] = front * diff.front_left_right_split;
        shares[1] = front * (1.0f - diff.front_left_right_split);
        shares[2] = (1.0f - front) * diff.rear_left_right_split;
        shares[3] = (1.0f - front) * (1.0f - diff.rear_left_right_split);
        if (diff.type <= differential_ls_rear_wd) {
            limit_slip(shares[0], shares[1], speed[0], speed[1], diff.front_bias);
            limit_slip(shares[2], shares[3], speed[2], speed[3], diff.rear_bias);
        }
    } else {
        // Even wheels are the left track, odd ones the right.
        float sum = std::fabs(thrust_[0]) + std::fabs(thrust_[1]);
        // Full thrust on both sides of eight wheels gives each 1 / 2 / 4 = 0.125. Opposite thrusts
        // give shares of opposite sign, which turn the tracks against each other.
        uint32_t per_side[2] = {(n + 1) / 2, n / 2};
        for (uint32_t i = 0; sum > 0.0f && i < drive_.nb_driven_wheels_; ++i)
            shares[i] = thrust_[i % 2] / sum / float(std::max(per_side[i % 2], 1u));
    }

    uint32_t gear = dyn_.current_gear;
    bool shifting = dyn_.target_gear != dyn_.current_gear;
    // A ratio of 0 stands for an open clutch, in neutral or during a shift. First gear by default
    // is 4 * 4 = 16, reverse -16.
    float ratio = gear < sim.gears.nb_ratios && !shifting
                      ? sim.gears.ratios[gear] * sim.gears.final_ratio
                      : 0.0f;
    float wheel_side_speed = 0.0f, wheel_side_compliance = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        if (shares[i] == 0.0f)
            continue;
        float inertia = wheel_moi(wheels_.wheel_data(i));
        // The driven wheels seen as one shaft: its speed is the share-weighted wheel speed. A unit
        // of torque speeds wheel i up by share / inertia, which counts by its share again, hence
        // the square.
        wheel_side_speed += shares[i] * wheel(&VehicleWheels4DynData::wheel_speed, i);
        wheel_side_compliance += shares[i] * shares[i] / std::max(inertia, 1e-6f);
    }
    // Without a driven wheel there is nothing to couple to, and the engine runs free.
    if (wheel_side_compliance == 0.0f)
        ratio = 0.0f;

    float engine_inertia = std::max(engine.moi, 1e-6f);
    float damping = accel_ > 0.0f   ? engine.damping_rate_full_throttle
                    : ratio != 0.0f ? engine.damping_rate_zero_throttle_clutch_engaged
                                    : engine.damping_rate_zero_throttle_clutch_disengaged;
    float normalised = engine.max_omega > 0.0f ? dyn_.engine_omega / engine.max_omega : 0.0f;
    float torque = accel_ * engine.peak_torque * engine.torque_factor(normalised);
    // The engine's speed as if the clutch were open. Dividing by the damping term, instead of
    // subtracting it, keeps strong damping from turning the speed negative.
    float free_speed = (dyn_.engine_omega + dt_ * torque / engine_inertia) /
                       (1.0f + dt_ * damping / engine_inertia);
    float clutch = 0.0f;
    if (ratio != 0.0f) {
        // Solved for the speed difference at the end of the step, so a stiff clutch stays stable.
        float strength = sim.clutch.strength;
        // With strength 10, dt 0.02, engine inertia 1, ratio 16 and compliance 0.1 the divisor is
        // 1 + 0.2 * (1 + 25.6) = 6.32, so a difference of 100 ends at 15.8. Applying the clutch to
        // the starting difference would change it by 532, far past zero.
        float difference =
            (free_speed - ratio * wheel_side_speed) /
            (1.0f +
             dt_ * strength * (1.0f / engine_inertia + ratio * ratio * wheel_side_compliance));
        clutch = strength * difference;
    }
    dyn_.engine_omega = std::clamp(free_speed - dt_ * clutch / engine_inertia, 0.0f,
                                   std::max(engine.max_omega, 0.0f));
    // The wheels take the drive and the brakes before the tires act, so the tires see and bound
    // what they did. A brake stops a wheel but never turns it back.
    bool tank = drive_.type() == VehicleType::drive_tank;
    for (uint32_t i = 0; i < n; ++i) {
        const VehicleWheelData& data = wheels_.wheel_data(i);
        float inertia = std::max(wheel_moi(data), 1e-6f);
        float& speed = wheel(&VehicleWheels4DynData::wheel_speed, i);
        // The clutch torque reaches the wheel multiplied by the gear ratio and its share, while
        // the engine loses the plain clutch torque above.
        speed += ratio * clutch * shares[i] * dt_ / inertia;
        float brake =
            tank ? side_brake_[i % 2] * data.max_brake_torque
                 : brake_ * data.max_brake_torque + handbrake_ * data.max_hand_brake_torque;
        // The most speed the brake can take in this step: 1500 * 0.02 / 2.5 = 12. A wheel at 8
        // stops, one at 30 goes to 18 and one at -30 to -18.
        float stop = brake * dt_ / inertia;
        speed = std::fabs(speed) <= stop ? 0.0f : speed - std::copysign(stop, speed);
    }
}

void VehicleStep::tires() {
    btMatrix3x3 rotation = pose_.getBasis();
    for (uint32_t i = 0; i < drive_.nb_wheels(); ++i) {
        VehicleWheels4DynData& state = drive_.wheels4_[i / 4];
        uint32_t k = i % 4;
        // Cleared first, so that a wheel leaving the loop early passes no reaction to
        // integrate_wheels.
        tire_long_[i] = 0.0f;
        const VehicleWheelData& data = wheels_.wheel_data(i);
        const VehicleTireData& tire = wheels_.tire_data(i);
        btVector3 direction = to_bullet(state.susp_line_dir[k]);
        btVector3 centre = pose_ * (to_bullet(body_.cmass_local_pose().p) +
                                    to_bullet(wheels_.wheel_centre_offset(i)));
        btVector3 suspension_point =
            centre + rotation * to_bullet(wheels_.susp_force_app_point_offset(i));
        btVector3 tire_point =
            centre + rotation * to_bullet(wheels_.tire_force_app_point_offset(i));
        if (state.in_air[k]) {
            state.long_slip[k] = state.lat_slip[k] = state.friction[k] = 0.0f;
            state.surface_type[k] = vehicle_unknown_surface;
            continue;
        }
        float load = state.suspension_force[k];
        btVector3 suspension_force = -direction * load;
        force_ += suspension_force;
        // The suspension and tire forces act at their own points, so their offsets from the centre
        // of mass decide how far the body pitches and rolls.
        torque_ += (suspension_point - centre_of_mass_).cross(suspension_force);

        btVector3 normal = to_bullet(state.contact_normal[k]);
        btVector3 forward = rotation * steered_forward(state.steer_angle[k]);
        // The wheel's heading is laid into the contact plane, so tire forces do not push along the
        // normal. If nothing is left of it, the wheel keeps only its suspension force.
        forward -= normal * forward.dot(normal);
        if (forward.length2() < 1e-8f)
            continue;
        forward.normalize();
        btVector3 lateral = forward.cross(normal);
        btVector3 contact = to_bullet(state.contact_point[k]);
        // The body's velocity at the contact point, including what its rotation adds there.
        btVector3 contact_velocity = velocity_ + spin_.cross(contact - centre_of_mass_);
        float along = contact_velocity.dot(forward), across = contact_velocity.dot(lateral);
        float rim = wheel(&VehicleWheels4DynData::wheel_speed, i) * data.radius;
        // Positive when the wheel spins faster than the ground passes. Rim 22 over ground speed 20
        // gives 2 / 22 = 0.09; a locked wheel at 20 gives -1.
        float slip = (rim - along) / std::max({std::fabs(along), std::fabs(rim), min_slip_speed});
        float angle = std::atan2(across, std::max(std::fabs(along), min_slip_speed));

        uint32_t surface = pairs_.surface_type(state.hit_material[k]);
        float friction =
            pairs_.type_pair_friction(surface, tire.type) * tire.friction_at(std::fabs(slip));

        // Lateral stiffness is scaled by the load at rest. Without a sprung mass the present load
        // takes its place.
        float rest_load = wheels_.suspension_data(i).sprung_mass * g_;
        if (rest_load <= 0.0f)
            rest_load = std::max(load, 1e-3f);
        // Grows with the load until lat_stiff_x rest loads. With the defaults a wheel at its rest
        // load has 18 * 1 / 2 = 9 rest loads per radian, and from twice that load on it has 18.
        float lateral_stiffness =
            tire.lat_stiff_y * rest_load *
            std::min(1.0f, load / std::max(tire.lat_stiff_x * rest_load, 1e-6f));
        float long_force = tire.longitudinal_stiffness_per_unit_gravity * g_ * slip;
        float lat_force = -lateral_stiffness * angle;
        float limit = friction * load;
        float magnitude = std::sqrt(long_force * long_force + lat_force * lat_force);
        // Both parts share one friction limit and shrink together, so the direction stays: 3000
        // and 4000 under a limit of 2500 become 1500 and 2000.
        if (magnitude > limit && magnitude > 0.0f) {
            long_force *= limit / magnitude;
            lat_force *= limit / magnitude;
        }
        // Never more than what cancels the slip within the step: explicit tire forces would
        // otherwise overshoot and shake a slow vehicle.
        float inertia = std::max(wheel_moi(data), 1e-6f);
        float share = std::max(mass_share_, 1e-6f);
        // The force closes the gap from both ends, by turning the wheel and by moving the body's
        // share. With a gap of 2, radius 0.5, inertia 2.5, share 300 and dt 0.02 the cap is 2 /
        // (0.02 * 0.1033), about 968.
        float long_cap =
            std::fabs(rim - along) / (dt_ * (data.radius * data.radius / inertia + 1.0f / share));
        float lat_cap = std::fabs(across) * share / dt_;
        // The caps only make the forces smaller, so the friction limit still holds afterwards.
        long_force = std::clamp(long_force, -long_cap, long_cap);
        lat_force = std::clamp(lat_force, -lat_cap, lat_cap);

        btVector3 tire_force = forward * long_force + lateral * lat_force;
        force_ += tire_force;
        torque_ += (tire_point - centre_of_mass_).cross(tire_force);
        tire_long_[i] = long_force;

        state.long_slip[k] = slip;
        state.lat_slip[k] = angle;
        state.friction[k] = friction;
        state.surface_type[k] = surface;
        state.long_dir[k] = from_bullet(forward);
        state.lat_dir[k] = from_bullet(lateral);
    }
}

void VehicleStep::integrate_wheels() {
    uint32_t n = drive_.nb_wheels();
    bool tank = drive_.type() == VehicleType::drive_tank;
    for (uint32_t i = 0; i < n; ++i) {
        const VehicleWheelData& data = wheels_.wheel_data(i);
        float inertia = std::max(wheel_moi(data), 1e-6f);
        float& speed = wheel(&VehicleWheels4DynData::wheel_speed, i);
        // A tire that pushes the body forward slows its wheel by the same force at the wheel's
        // radius.
        speed -= tire_long_[i] * data.radius * dt_ / inertia;
        speed /= 1.0f + data.damping_rate * dt_ / inertia;
    }
    // Tracks turn every wheel of a side together.
    if (tank) {
        // Runs before the angles advance, so the wheels of a track also turn by the same angle.
        for (uint32_t side = 0; side < 2; ++side) {
            float sum = 0.0f;
            uint32_t count = 0;
            for (uint32_t i = side; i < n; i += 2, ++count)
                sum += wheel(&VehicleWheels4DynData::wheel_speed, i);
            for (uint32_t i = side; count > 0 && i < n; i += 2)
                wheel(&VehicleWheels4DynData::wheel_speed, i) = sum / float(count);
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        float& angle = wheel(&VehicleWheels4DynData::rotation_angle, i);
        // Kept within one turn either way, with its sign, so that long drives do not wear away the
        // float's precision.
        angle = std::fmod(angle + wheel(&VehicleWheels4DynData::wheel_speed, i) * dt_, two_pi);
    }
}

void VehicleStep::apply_to_body() {
    float mass = body_.mass();
    // Written with a negation so that a mass that is not a number is turned away as well.
    if (!(mass > 0.0f))
        return;
    // This mode hands over the summed force and torque; the other works out the new velocities
    // itself and sets them.
    if (update_mode == VehicleUpdateMode::acceleration) {
        body_.add_force(from_bullet(force_), ForceMode::force, true);
        body_.add_torque(from_bullet(torque_), ForceMode::force, true);
        return;
    }
    // The inverse inertia in world axes: the body's principal axes are the actor's.
    btMatrix3x3 axes = pose_.getBasis() * btMatrix3x3(to_bullet(body_.cmass_local_pose().q));
    Vec3 inertia = body_.mass_space_inertia_tensor();
    // An axis with zero inertia gets a zero inverse, so torque does not spin the body about it.
    btVector3 inverse(inertia.x > 0.0f ? 1.0f / inertia.x : 0.0f,
                      inertia.y > 0.0f ? 1.0f / inertia.y : 0.0f,
                      inertia.z > 0.0f ? 1.0f / inertia.z : 0.0f);
    // The torque is turned into the mass frame, where the inertia is one number per axis, scaled
    // there and turned back. For a rotation the transpose is the inverse.
    btVector3 local = axes.transpose() * (torque_ * dt_);
    btVector3 spin_change = axes * (local * inverse);
    // A force of 6000 on 1200 kg over 0.02 seconds adds 0.1 to the velocity read at the start of
    // the step.
    body_.set_linear_velocity(from_bullet(velocity_ + force_ * (dt_ / mass)), true);
    body_.set_angular_velocity(from_bullet(spin_ + spin_change), true);
}

void vehicle_updates(float dt, const Vec3& gravity,
                     const VehicleDrivableSurfaceToTireFrictionPairs& friction_pairs,
                     uint32_t nb_vehicles, VehicleDrive** vehicles) {
    // The step divides by dt, so zero, negative and non-numeric values end here.
    if (!(dt > 0.0f))
        return;
    // Only the strength of gravity is used, for loads and tire stiffness; the step adds no gravity
    // force to the body.
    float g = float(to_bullet(gravity).length());
    for (uint32_t v = 0; v < nb_vehicles; ++v) {
        if (vehicles[v] && vehicles[v]->actor())
            VehicleStep(*vehicles[v], dt, g, friction_pairs).run();
    }
}

} // namespace korvalin::physx

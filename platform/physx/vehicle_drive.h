// The vehicle kit's drives: a dynamic body on wheels, driven as four wheels (VehicleDrive4W: the
// first four wheels driven through a differential, front left, front right, rear left, rear
// right; the rest free) or as a tank (VehicleDriveTank: every wheel driven, even wheels on the
// left track and odd ones on the right). The kit moves the body by the forces of its wheels; the
// scene moves it by everything else.
//
// The model, per update of dt seconds (vehicle_updates), in the frame the kit's basis vectors give
// (extensions.h), with g the length of the update's gravity:
//
//   Suspension. Each wheel's ray (vehicle_suspension_raycasts) runs along its travel direction d
//   from its rest centre c - d (max_compression + r) for max_compression + max_droop + 2r. A hit
//   at t gives the jounce j = max_compression + 2r - t, clamped to [-max_droop, max_compression];
//   no hit, or t beyond the droop, is a wheel in the air. The spring pushes the body against d
//   with F = sprung_mass g + spring_strength j + spring_damper_rate dj/dt (never pulling), at the
//   suspension force point: a body of its sprung masses rests at j = 0.
//
//   Tires. On the ground, the tire's longitudinal direction is the wheel's forward (steered)
//   projected on the contact plane and its lateral one that cross the normal (to the right). With
//   v_l, v_t the contact point's velocity along them and w the wheel's spin:
//     longitudinal slip s = (w r - v_l) / max(|v_l|, |w r|, 0.1)
//     lateral slip a = atan2(v_t, max(|v_l|, 0.1))
//     F_l = longitudinal_stiffness_per_unit_gravity g s
//     F_t = -lat_stiff_y L0 min(1, L / (lat_stiff_x L0)) a     (L load, L0 = sprung_mass g)
//   and (F_l, F_t) is scaled down to at most mu L, with mu = table(surface, tire type) times the
//   friction-versus-slip graph at |s|. Neither force is larger than the one that would cancel its
//   slip within the step (the wheel's and the body's share of mass), so the tire never overshoots.
//
//   Wheels. The drive torque turns them first and the brake (max_brake_torque x brake plus
//   max_hand_brake_torque x handbrake) takes up to its torque times dt of spin, never reversing
//   it; then the tires act on that spin (I dw = -F_l r dt), and damping_rate slows it
//   (w / (1 + damping dt / I)).
//
//   Engine (engine omega e, gear ratio G = ratio x final ratio; G = 0 in neutral and while a shift
//   is under way). The clutch carries T = strength (e - G wg), wg the driven wheels' mean spin,
//   solved implicitly against the engine's and the driven wheels' inertias. The engine takes accel
//   x peak torque x curve(e / max_omega) - T, damped by the full-throttle rate, or the
//   zero-throttle rate for an engaged or open clutch, and stays within [0, max_omega]. G T reaches
//   the wheels through the differential: front share front_rear_split (all of it front- or
//   rear-wheel drive), each axle left share its split; a limited-slip pair whose faster wheel turns
//   more than bias times the slower gives the faster one only bias / ratio of its share. A tank
//   gives each side G T times its thrust over the sum of |thrusts| (brakes per side), and its
//   tracks keep every wheel of a side at one spin. The standard tank model takes thrusts in [0, 1],
//   the special one in [-1, 1].
//
//   Gears. A shift to another target opens the clutch for switch_time, then the current gear
//   becomes the target. The automatic box (on by default) shifts up above up_ratios[gear] x
//   max_omega and down below down_ratios[gear] x max_omega in forward gears, no sooner than its
//   latency after its last shift, and leaves neutral for first under throttle.
//
//   Steer: wheel steer angle = max_steer x (steer right - steer left); with Ackermann geometry the
//   inner front wheel turns further, by accuracy. Steering right turns the vehicle to the right.
//
// The body gets the sum of wheel forces as a change of velocity (vehicle_update_mode_velocity_
// change, the default) or as forces over the next step. A sleeping body with all its analog
// inputs at 0 is left asleep.
//
// Per-wheel state as the last update left it lives in blocks of four (wheel i: entry i % 4 of
// block i / 4). Wheel shapes are not moved: wheel_local_pose gives where the wheel is drawn.
//
// Ownership: allocate, setup, then release; the drive copies the sim data and refers to the body,
// which must outlive it. Main thread, while the body's scene does not step. Failure: setup with
// more wheels than allocated, or fewer than four for four wheels, is an invalid parameter
// (reported, false).
#pragma once

#include "platform/physx/vehicle_data.h"

namespace korvalin::physx {

class BatchQuery;
class Physics;
class RigidDynamic;
struct RaycastQueryResult;

enum class VehicleType : uint32_t { drive_4w = 0, drive_tank = 1 };

enum VehicleDriveTankModel : uint32_t { tank_model_standard = 0, tank_model_special = 1 };

enum class VehicleUpdateMode : uint32_t { velocity_change = 0, acceleration = 1 };
void vehicle_set_update_mode(VehicleUpdateMode mode);

struct VehicleWheels4DynData {
    float wheel_speed[4] = {};
    float rotation_angle[4] = {};
    float steer_angle[4] = {};
    float jounce[4] = {};
    float previous_jounce[4] = {};
    float long_slip[4] = {};
    float lat_slip[4] = {};
    float friction[4] = {};
    float suspension_force[4] = {};
    uint32_t surface_type[4] = {vehicle_unknown_surface, vehicle_unknown_surface,
                                vehicle_unknown_surface, vehicle_unknown_surface};
    Vec3 contact_point[4];
    Vec3 contact_normal[4];
    Vec3 long_dir[4];
    Vec3 lat_dir[4];
    Vec3 susp_line_start[4];
    Vec3 susp_line_dir[4];
    float susp_line_length[4] = {};
    bool in_air[4] = {true, true, true, true};
    bool had_contact[4] = {};
    // The last suspension raycast: hit, distance along the line, what was hit.
    bool hit[4] = {};
    float hit_distance[4] = {};
    const class Material* hit_material[4] = {};
};

struct VehicleDriveDynData {
    void set_analog_input(uint32_t i, float value) { analog_inputs[i] = value; }
    float analog_input(uint32_t i) const { return analog_inputs[i]; }
    // Both gears at once: a change that takes effect now.
    void force_gear(uint32_t gear) { current_gear = target_gear = gear; }

    float analog_inputs[vehicle_max_analog_inputs] = {};
    uint32_t current_gear = 2;
    uint32_t target_gear = 2;
    bool use_auto_gears = true;
    float engine_omega = 0.0f;
    float gear_switch_time = 0.0f;     // since the current shift began
    float auto_box_switch_time = 0.0f; // since the box last shifted
};

class VehicleDrive {
public:
    VehicleDrive(const VehicleDrive&) = delete;
    VehicleDrive& operator=(const VehicleDrive&) = delete;

    VehicleType type() const { return type_; }
    RigidDynamic* actor() const { return actor_; }
    const VehicleWheelsSimData& wheels_sim_data() const { return wheels_; }
    uint32_t nb_wheels() const { return wheels_.nb_wheels(); }
    const VehicleDriveSimData& drive_sim_data() const { return *drive_sim_; }
    VehicleDriveDynData& drive_dyn_data() { return drive_dyn_; }
    const VehicleDriveDynData& drive_dyn_data() const { return drive_dyn_; }

    // Which of the body's shapes is wheel i (-1 none).
    void set_wheel_shape_mapping(uint32_t wheel, int32_t shape) { shape_mapping_[wheel] = shape; }
    int32_t wheel_shape_mapping(uint32_t wheel) const { return shape_mapping_[wheel]; }

    uint32_t nb_wheels4() const { return (nb_wheels() + 3) / 4; }
    VehicleWheels4DynData& wheels4_dyn_data(uint32_t block) { return wheels4_[block]; }
    const VehicleWheels4DynData& wheels4_dyn_data(uint32_t block) const { return wheels4_[block]; }
    void set_wheel_rotation_speed(uint32_t wheel, float speed);
    void set_wheel_rotation_angle(uint32_t wheel, float angle);
    // Wheel i in the actor's frame: its centre after suspension travel, turned by steer and spin.
    Transform wheel_local_pose(uint32_t wheel) const;

    // Of the body's centre of mass along the kit's forward direction, and to its right.
    float compute_forward_speed() const;
    float compute_sideways_speed() const;
    // No wheel touches the ground.
    bool is_in_air() const;

    // At rest: wheels still and unsprung, engine stopped, inputs 0, in first gear.
    void set_to_rest_state();
    void release();

    ~VehicleDrive() = default;

protected:
    explicit VehicleDrive(VehicleType type) : type_(type) {}
    uint32_t capacity_ = 0; // wheels allocated
    bool setup_wheels(RigidDynamic& actor, const VehicleWheelsSimData& wheels,
                      const VehicleDriveSimData& drive, uint32_t nb_driven_wheels);

private:
    friend class VehicleStep;
    friend void vehicle_suspension_raycasts(BatchQuery&, uint32_t, VehicleDrive**, uint32_t,
                                            RaycastQueryResult*);

    VehicleType type_;
    RigidDynamic* actor_ = nullptr;
    VehicleWheelsSimData wheels_;
    const VehicleDriveSimData* drive_sim_ = nullptr; // the derived drive's own copy
    VehicleDriveDynData drive_dyn_;
    uint32_t nb_driven_wheels_ = 0;
    int32_t shape_mapping_[vehicle_max_wheels] = {};
    VehicleWheels4DynData wheels4_[vehicle_max_wheels / 4];
};

class VehicleDrive4W final : public VehicleDrive {
public:
    static VehicleDrive4W* allocate(uint32_t nb_wheels);
    // The first four wheels are driven; nb_non_driven_wheels more follow them.
    bool setup(Physics& physics, RigidDynamic& actor, const VehicleWheelsSimData& wheels,
               const VehicleDriveSimData4W& drive, uint32_t nb_non_driven_wheels);
    const VehicleDriveSimData4W& drive_sim_data_4w() const { return drive_; }
    VehicleDriveSimData4W& drive_sim_data_4w() { return drive_; }

    // Made by allocate.
    VehicleDrive4W() : VehicleDrive(VehicleType::drive_4w) {}

private:
    VehicleDriveSimData4W drive_;
};

class VehicleDriveTank final : public VehicleDrive {
public:
    static VehicleDriveTank* allocate(uint32_t nb_wheels);
    bool setup(Physics& physics, RigidDynamic& actor, const VehicleWheelsSimData& wheels,
               const VehicleDriveSimData& drive, uint32_t nb_driven_wheels);
    VehicleDriveTankModel drive_model() const { return model_; }
    void set_drive_model(VehicleDriveTankModel model) { model_ = model; }
    VehicleDriveSimData& drive_sim_data_tank() { return drive_; }

    // Made by allocate.
    VehicleDriveTank() : VehicleDrive(VehicleType::drive_tank) {}

private:
    VehicleDriveSimData drive_;
    VehicleDriveTankModel model_ = tank_model_standard;
};

// Moves the drive's analog inputs toward the raw ones by the rise and fall rates over dt; a
// four-wheel drive's steer target is scaled by the table at its forward speed (a table of no
// pairs scales by 1). Rising means moving away from 0.
void vehicle_smooth_analog_raw_inputs_4w(const VehicleKeySmoothingData& smoothing,
                                         const VehicleSteerVsForwardSpeedTable& steer_table,
                                         const VehicleDrive4WRawInputData& raw, float dt,
                                         VehicleDrive4W& drive);
void vehicle_smooth_analog_raw_inputs_tank(const VehicleKeySmoothingData& smoothing,
                                           const VehicleDriveTankRawInputData& raw, float dt,
                                           VehicleDriveTank& drive);

// Casts every wheel's suspension ray of the vehicles, in order, through query; results holds
// one entry per wheel in all (nb_results of them; vehicles past it are not cast, reported). The
// wheels keep what their ray hit for the next vehicle_updates.
void vehicle_suspension_raycasts(BatchQuery& query, uint32_t nb_vehicles, VehicleDrive** vehicles,
                                 uint32_t nb_results, RaycastQueryResult* results);

// Steps the drives over dt by the model above.
void vehicle_updates(float dt, const Vec3& gravity,
                     const VehicleDrivableSurfaceToTireFrictionPairs& friction_pairs,
                     uint32_t nb_vehicles, VehicleDrive** vehicles);

} // namespace korvalin::physx

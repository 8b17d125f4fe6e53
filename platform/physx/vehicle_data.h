// The vehicle kit's description records: what a vehicle's wheels, tires and suspensions are
// (VehicleWheelsSimData), what drives them (engine, gears, clutch, automatic box, and for four
// wheels the differential and the Ackermann geometry), the analog inputs and their smoothing, and
// the table of tire friction per drivable surface and tire type.
//
// Plain records with the kit's defaults, copied into a drive at setup; the wheels data and the
// friction table are made with allocate and go with free / release. Main thread. Failure:
// allocating more than vehicle_max_wheels wheels, or a table of no tire type, is an invalid
// parameter (reported, null).
#pragma once

#include "platform/physx/types.h"

namespace korvalin::physx {

class Material;

constexpr uint32_t vehicle_max_wheels = 20;
constexpr uint32_t vehicle_max_gears = 32;
constexpr uint32_t vehicle_max_analog_inputs = 16;

struct VehicleWheelData {
    float radius = 0.0f;
    float width = 0.0f;
    float mass = 20.0f;
    float moi = 0.0f; // about the axle
    float damping_rate = 0.25f;
    float max_brake_torque = 1500.0f;
    float max_hand_brake_torque = 0.0f;
    float max_steer = 0.0f; // radians
    float toe_angle = 0.0f;
};

// Friction against slip: three (longitudinal slip, factor) points, linear between them and flat
// after the last.
struct VehicleTireData {
    float lat_stiff_x = 2.0f;  // the load, in rest loads, at which lateral stiffness stops growing
    float lat_stiff_y = 18.0f; // lateral stiffness per radian, in rest loads
    float longitudinal_stiffness_per_unit_gravity = 1000.0f;
    float camber_stiffness = 0.0f;
    float friction_vs_slip_graph[3][2] = {{0.0f, 1.0f}, {0.1f, 1.0f}, {1.0f, 1.0f}};
    uint32_t type = 0;

    float friction_at(float slip) const;
};

struct VehicleSuspensionData {
    float spring_strength = 0.0f;
    float spring_damper_rate = 0.0f;
    float max_compression = 0.3f;
    float max_droop = 0.1f;
    float sprung_mass = 0.0f;
};

// Offsets are from the body's centre of mass, in the actor's axes.
class VehicleWheelsSimData {
public:
    static VehicleWheelsSimData* allocate(uint32_t nb_wheels);
    void free();

    uint32_t nb_wheels() const { return nb_wheels_; }
    void set_wheel_data(uint32_t i, const VehicleWheelData& data) { wheels_[i] = data; }
    void set_tire_data(uint32_t i, const VehicleTireData& data) { tires_[i] = data; }
    void set_suspension_data(uint32_t i, const VehicleSuspensionData& data) {
        suspensions_[i] = data;
    }
    void set_susp_travel_direction(uint32_t i, const Vec3& direction) {
        directions_[i] = direction;
    }
    void set_wheel_centre_offset(uint32_t i, const Vec3& offset) { centres_[i] = offset; }
    void set_susp_force_app_point_offset(uint32_t i, const Vec3& offset) {
        suspension_points_[i] = offset;
    }
    void set_tire_force_app_point_offset(uint32_t i, const Vec3& offset) {
        tire_points_[i] = offset;
    }

    const VehicleWheelData& wheel_data(uint32_t i) const { return wheels_[i]; }
    const VehicleTireData& tire_data(uint32_t i) const { return tires_[i]; }
    const VehicleSuspensionData& suspension_data(uint32_t i) const { return suspensions_[i]; }
    const Vec3& susp_travel_direction(uint32_t i) const { return directions_[i]; }
    const Vec3& wheel_centre_offset(uint32_t i) const { return centres_[i]; }
    const Vec3& susp_force_app_point_offset(uint32_t i) const { return suspension_points_[i]; }
    const Vec3& tire_force_app_point_offset(uint32_t i) const { return tire_points_[i]; }

private:
    uint32_t nb_wheels_ = 0;
    VehicleWheelData wheels_[vehicle_max_wheels];
    VehicleTireData tires_[vehicle_max_wheels];
    VehicleSuspensionData suspensions_[vehicle_max_wheels];
    Vec3 directions_[vehicle_max_wheels];
    Vec3 centres_[vehicle_max_wheels];
    Vec3 suspension_points_[vehicle_max_wheels];
    Vec3 tire_points_[vehicle_max_wheels];
};

// Torque at a normalised engine speed (0 to 1), as a factor of the peak torque.
struct VehicleEngineData {
    static constexpr uint32_t max_curve_points = 8;

    void clear_torque_curve() { nb_curve_points = 0; }
    void add_torque_curve_point(float normalised_speed, float factor) {
        if (nb_curve_points < max_curve_points)
            torque_curve[nb_curve_points++] = {normalised_speed, factor};
    }
    float torque_factor(float normalised_speed) const;

    struct Point {
        float speed, factor;
    };
    Point torque_curve[max_curve_points] = {{0.0f, 0.8f}, {0.33f, 1.0f}, {1.0f, 0.8f}};
    uint32_t nb_curve_points = 3;
    float moi = 1.0f;
    float peak_torque = 500.0f;
    float max_omega = 600.0f; // radians per second
    float damping_rate_full_throttle = 0.15f;
    float damping_rate_zero_throttle_clutch_engaged = 2.0f;
    float damping_rate_zero_throttle_clutch_disengaged = 0.35f;
};

// Ratios: 0 reverse (negative), 1 neutral (0), 2 first and up.
struct VehicleGearsData {
    float ratios[vehicle_max_gears] = {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f, 1.0f};
    uint32_t nb_ratios = 7;
    float final_ratio = 4.0f;
    float switch_time = 0.5f; // the clutch is open this long while a shift completes
};

struct VehicleClutchData {
    float strength = 10.0f; // torque per unit of speed difference across the clutch
};

// The box shifts up above up_ratios[gear] and down below down_ratios[gear] of the engine's
// maximum speed, no sooner than latency seconds after its last shift.
struct VehicleAutoBoxData {
    VehicleAutoBoxData() {
        for (uint32_t i = 0; i < vehicle_max_gears; ++i) {
            up_ratios[i] = 0.65f;
            down_ratios[i] = 0.5f;
        }
    }
    float up_ratios[vehicle_max_gears];
    float down_ratios[vehicle_max_gears];
    float latency = 2.0f;
};

enum VehicleDifferentialType : uint32_t {
    differential_ls_4wd = 0,
    differential_ls_front_wd = 1,
    differential_ls_rear_wd = 2,
    differential_open_4wd = 3,
    differential_open_front_wd = 4,
    differential_open_rear_wd = 5,
};

// Splits are the front's and the left's shares. A limited-slip differential lets the faster
// side of a pair turn at most bias times the slower one's speed before torque moves away from it.
struct VehicleDifferential4WData {
    float front_rear_split = 0.45f;
    float front_left_right_split = 0.5f;
    float rear_left_right_split = 0.5f;
    float centre_bias = 1.3f;
    float front_bias = 1.3f;
    float rear_bias = 1.3f;
    uint32_t type = differential_ls_4wd;
};

// Front wheels steer so that their axles meet on the rear axle's line, by accuracy (0 parallel, 1
// exact).
struct VehicleAckermannGeometryData {
    float accuracy = 1.0f;
    float front_width = 0.0f;
    float rear_width = 0.0f;
    float axle_separation = 0.0f;
};

struct VehicleDriveSimData {
    VehicleEngineData engine;
    VehicleGearsData gears;
    VehicleClutchData clutch;
    VehicleAutoBoxData auto_box;
};

struct VehicleDriveSimData4W : VehicleDriveSimData {
    VehicleDifferential4WData differential;
    VehicleAckermannGeometryData ackermann;
};

// Analog inputs of a four-wheel drive.
enum VehicleDrive4WControl : uint32_t {
    drive_4w_analog_accel = 0,
    drive_4w_analog_brake = 1,
    drive_4w_analog_handbrake = 2,
    drive_4w_analog_steer_left = 3,
    drive_4w_analog_steer_right = 4,
    drive_4w_nb_analog_inputs = 5,
};

// Analog inputs of a tank drive.
enum VehicleDriveTankControl : uint32_t {
    drive_tank_analog_accel = 0,
    drive_tank_analog_left_brake = 1,
    drive_tank_analog_right_brake = 2,
    drive_tank_analog_left_thrust = 3,
    drive_tank_analog_right_thrust = 4,
    drive_tank_nb_analog_inputs = 5,
};

// How fast each smoothed analog input may rise and fall, per second.
struct VehicleKeySmoothingData {
    float rise_rates[vehicle_max_analog_inputs] = {};
    float fall_rates[vehicle_max_analog_inputs] = {};
};

// Steering factor over forward speed: up to eight (speed, factor) pairs, linear between them and
// flat outside.
struct VehicleSteerVsForwardSpeedTable {
    static constexpr uint32_t max_pairs = 8;
    float data[max_pairs * 2] = {};
    uint32_t nb_data_pairs = 0;

    float factor(float speed) const;
};

// Raw inputs that smoothing moves the drive's analog inputs toward. Steer is signed: right
// positive, and steer left is subtracted from it.
struct VehicleDrive4WRawInputData {
    float analog[drive_4w_nb_analog_inputs] = {};
};

struct VehicleDriveTankRawInputData {
    float analog[drive_tank_nb_analog_inputs] = {};
};

// Friction of each tire type on each drivable surface: a surface is a material given a surface
// type. A material the table does not list is driven on with friction 1 and reported as
// vehicle_unknown_surface.
constexpr uint32_t vehicle_unknown_surface = 0xFFFFFFFF;

class VehicleDrivableSurfaceToTireFrictionPairs {
public:
    static VehicleDrivableSurfaceToTireFrictionPairs* allocate(uint32_t nb_tire_types,
                                                               uint32_t nb_surfaces);
    // surface_types[i] is materials[i]'s type; frictions start at 1.
    void setup(uint32_t nb_tire_types, uint32_t nb_surfaces, const Material* const* materials,
               const uint32_t* surface_types);
    void release();

    // Ignored for a surface type or tire type the table does not hold.
    void set_type_pair_friction(uint32_t surface_type, uint32_t tire_type, float friction);
    float type_pair_friction(uint32_t surface_type, uint32_t tire_type) const;
    // vehicle_unknown_surface for a material the table does not list.
    uint32_t surface_type(const Material* material) const;

    uint32_t nb_tire_types() const { return nb_tire_types_; }
    uint32_t nb_surfaces() const { return nb_surfaces_; }
    uint32_t max_surface_type() const { return max_surface_type_; }

private:
    uint32_t nb_tire_types_ = 0;
    uint32_t nb_surfaces_ = 0;
    uint32_t max_surface_type_ = 0; // one past the highest
    const Material** materials_ = nullptr;
    uint32_t* surface_types_ = nullptr;
    float* frictions_ = nullptr; // [surface type][tire type]
};

} // namespace korvalin::physx

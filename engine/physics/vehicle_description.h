// VehicleDescription: the drivable body a unit resource describes (at most one per resource):
// the chassis actor and node, the engine, gears, differential, input smoothing, steering table
// and the wheels, in the order the data gives them. Physics worlds build a vehicle from it.
//
// Owned by the unit resource; its arrays use the resource's allocator. Plain data, read on the
// loader thread and used on the main thread.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"

namespace korvalin {

// A node that follows the chassis or a wheel, with its follow mode (1, 2 or 3).
struct AttachedNodeDescription {
    u32 node; // IdHash32
    u32 mode;
};

struct SteerSpeedPair {
    f32 speed;
    f32 factor;
};

struct WheelDescription {
    explicit WheelDescription(Allocator& allocator)
        : attached(allocator), friction_vs_slip(allocator) {}

    u32 node = 0; // IdHash32 of the node that carries the wheel's shape
    PodArray<AttachedNodeDescription> attached;
    Vector3 position = {};
    f32 mass = 0.0f;
    f32 radius_scale = 1.0f;
    Vector3 centre_adjust = {};
    f32 max_brake_torque = 0.0f;
    f32 max_handbrake_torque = 0.0f;
    f32 max_steer = 0.0f;
    f32 damping_rate = 0.0f;
    u32 tire_type = 0; // IdHash32
    f32 lat_stiff_x = 0.0f;
    f32 lat_stiff_y = 0.0f;
    f32 long_stiffness = 0.0f;
    Vector3 tire_force_offset = {};
    PodArray<f32> friction_vs_slip; // (slip, friction) points
    f32 max_compression = 0.0f;
    f32 max_droop = 0.0f;
    f32 spring_strength = 0.0f;
    f32 spring_damper_rate = 0.0f;
    f32 sprung_mass = 0.0f; // 0: the chassis mass shared by the wheels
    Vector3 suspension_direction = {};
    Vector3 suspension_force_offset = {};
};

struct VehicleDescription {
    static constexpr u32 smoothing_rates = 9;

    explicit VehicleDescription(Allocator& allocator)
        : chassis_attached(allocator), gear_ratios(allocator), steer_speed_table(allocator),
          wheels(allocator) {}

    u8 flag = 0;
    u32 value = 0;
    u32 actor = 0;      // IdHash32 of the unit's actor that becomes the body
    u32 type = 0;       // IdHash32 of "wheeled" or "tank"
    u32 tank_model = 0; // IdHash32 of "standard" or "special"
    u32 chassis_node = 0;
    PodArray<AttachedNodeDescription> chassis_attached;
    Vector3 chassis_position = {};
    f32 mass = 0.0f;
    Vector3 cm_offset = {};
    f32 inertia_factor = 0.0f;
    f32 inertia_factor_z = 0.0f;
    f32 peak_torque = 0.0f;
    f32 max_omega = 0.0f;
    f32 damping_full_throttle = 0.0f;
    f32 damping_zero_throttle_clutch_engaged = 0.0f;
    f32 damping_zero_throttle_clutch_disengaged = 0.0f;
    u32 diff_type = 0;
    f32 front_rear_split = 0.0f;
    f32 front_left_right_split = 0.0f;
    f32 rear_left_right_split = 0.0f;
    f32 centre_bias = 0.0f;
    f32 front_bias = 0.0f;
    f32 rear_bias = 0.0f;
    u8 auto_gears = 1;
    f32 final_ratio = 0.0f;
    f32 switch_time = 0.0f;
    PodArray<f32> gear_ratios; // reverse, neutral, first...
    f32 clutch_strength = 0.0f;
    f32 ackermann_accuracy = 0.0f;
    // Accelerator, brake, handbrake, steer left, steer right, tank left brake, tank right brake,
    // tank left thrust, tank right thrust.
    f32 rise_rates[smoothing_rates] = {};
    f32 fall_rates[smoothing_rates] = {};
    PodArray<SteerSpeedPair> steer_speed_table;
    Array<WheelDescription> wheels;
};

} // namespace korvalin

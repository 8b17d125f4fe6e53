// Vehicle: a drivable body of a unit: one dynamic actor of the unit carrying the chassis and
// wheel shapes, driven by the layer's vehicle kit as four wheels or a tank (VehicleDrive), and the
// nodes of the unit's scene graph that follow the chassis and each wheel (follow modes 1 the whole
// pose, 2 the position only, 3 the rotation only).
//
// Records belong to their world's vehicle pool (VehiclePool: blocks of 1024 kept until the world
// goes, so a freed record keeps its address and reads tag 0); PhysicsWorld::create_vehicle hands
// one out and destroy_vehicle takes it back. The body belongs to the unit's actor, not to the
// vehicle. The node indices are the unit's; the indexed reads trust their index except the wheel
// pose and the wheel node, which refuse one past the wheels that have nodes.
//
// Process-wide state, shared by every vehicle of every world: the list of drives (creation
// order), the two query filter masks that the suspension rays pass through, and the tire friction
// table (tire_friction_table.h). Each scene with vehicles has its own suspension query, sized for
// its own wheels. All of it lives while a vehicle exists and is freed with the last one.
//
// Main thread only: script calls and the world update. Failure: creation refuses a description
// that breaks the data's rules (logged under "PhysicsWorld", no vehicle); wheel indices outside
// the wheels read nothing and change nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "platform/physx/batch_query.h"
#include "platform/physx/vehicle_drive.h"

namespace korvalin {

class PhysicsWorld;
struct NodePoses;
struct VehicleDescription;
namespace physx {
class Physics;
class RigidDynamic;
class Scene;
class Shape;
} // namespace physx

struct AttachedNode {
    i32 node;
    u32 mode; // 1, 2 or 3
};

struct WheelNodes {
    explicit WheelNodes(Allocator& allocator) : attached(allocator) {}

    i32 node = -1;
    PodArray<AttachedNode> attached;
};

struct WheelBinding {
    u32 shape_index;
    physx::Shape* shape;
    Vector3 offset; // wheel position minus chassis position
};

struct TankInput {
    u32 model = 0;      // 0 standard, 1 special
    f32 analog[5] = {}; // accelerator, left brake, right brake, left thrust, right thrust
    u8 digital[5] = {};
    u8 gear_up = 0;
    u8 gear_down = 0;
};

// The per-wheel state the kit left, by name.
struct WheelState {
    const physx::VehicleWheels4DynData* block;
    u32 k; // entry in the block
};

class VehicleDrive {
public:
    explicit VehicleDrive(Allocator& allocator);
    ~VehicleDrive() { release(); }
    VehicleDrive(const VehicleDrive&) = delete;
    VehicleDrive& operator=(const VehicleDrive&) = delete;

    // Builds the kit's drive for body from the description (which creation has checked).
    void setup(const VehicleDescription& description, const Matrix4x4& chassis_pose,
               physx::RigidDynamic* body, i32 chassis_shape_index,
               const PodArray<WheelBinding>& bindings, physx::Scene* scene,
               physx::Physics& physics);
    // Hands the kit's drive back and leaves the process-wide state (freed with the last drive).
    void release();

    physx::VehicleDrive* drive() const;
    bool is_tank() const { return drive_tank != nullptr; }
    bool is_wheeled() const { return drive_4w != nullptr; }

    // The chassis shape's world pose; identity without one.
    Matrix4x4 chassis_pose() const;
    // Where the kit draws the wheel (its shape's place without a drive); false past the wheels.
    bool wheel_pose(u32 wheel, Matrix4x4& out) const;
    u32 wheel_count() const { return wheel_bindings.size(); }

    // Inputs: into the raw input with smoothing on, else straight into the drive. A setter of the
    // other drive kind does nothing.
    void set_accelerator(f32 value);
    void set_brake(f32 value);
    void set_handbrake(f32 value);
    void set_steer(f32 value); // right positive
    void set_left_thrust(f32 value);
    void set_right_thrust(f32 value);
    void set_left_brake(f32 value);
    void set_right_brake(f32 value);
    void set_input_smoothing(bool on) { input_smoothing = on ? 1 : 0; }

    // Gears in script numbering: -1 reverse, 0 neutral, 1 first, up to 30.
    bool set_gear(i32 gear);
    void gear_up();
    void gear_down();
    i32 current_gear() const;
    i32 forward_gear_count() const;
    bool auto_gears() const;
    void set_auto_gears(bool on);
    f32 engine_rotation_speed() const;
    void set_engine_rotation_speed(f32 speed);

    void add_force(const Vector3& force);
    f32 forward_speed() const;
    f32 sideways_speed() const;
    bool in_air() const;

    // False past the wheels.
    bool wheel_state(u32 wheel, WheelState& out) const;
    void set_wheel_rotation_speed(u32 wheel, f32 speed);
    void set_wheel_rotation_angle(u32 wheel, f32 angle);

    // The smoothing step of update_vehicles.
    void smooth_inputs(f32 dt);

    Allocator* allocator;
    u8 raw_digital[5] = {}; // accelerator, brake, handbrake, steer left, steer right
    f32 raw_analog[5] = {};
    u8 raw_gear_up = 0;
    u8 raw_gear_down = 0;
    TankInput* tank_input = nullptr;
    u8 input_smoothing = 1;
    u8 flag = 0;   // the description's, kept
    u32 value = 0; // the description's, kept
    i32 chassis_shape_index = -1;
    physx::Shape* chassis_shape = nullptr;
    PodArray<WheelBinding> wheel_bindings;
    physx::RigidDynamic* body = nullptr;
    physx::VehicleDrive4W* drive_4w = nullptr;
    physx::VehicleDriveTank* drive_tank = nullptr;
    physx::VehicleKeySmoothingData smoothing;
    physx::VehicleSteerVsForwardSpeedTable steer_table;
    physx::Scene* scene = nullptr;
    class Vehicle* owner = nullptr;

private:
    bool registered_ = false;
    f32* drive_input(u32 index) const;
};

class Vehicle {
public:
    static constexpr u32 script_tag = 0x1CC8461A;

    Vehicle(Allocator& allocator, PhysicsWorld* world, u32 value, u32 actor_name, u64 owner);

    // The chassis shape's world pose.
    Matrix4x4 chassis_pose() const { return drive.chassis_pose(); }
    u32 wheel_count() const { return drive.wheel_count(); }
    // Wheel i's world pose; false for a wheel without nodes or past the drive's.
    bool wheel_pose(u32 wheel, Matrix4x4& out) const {
        return wheel < wheels.size() && drive.wheel_pose(wheel, out);
    }
    // -1 for a wheel without nodes.
    i32 wheel_node(u32 wheel) const { return wheel < wheels.size() ? wheels[wheel].node : -1; }

    u32 tag = script_tag; // first: 0 while the record is free
    Allocator* allocator;
    PhysicsWorld* world;
    u32 value;      // the description's, kept
    u32 actor_name; // IdHash32
    const NodePoses* poses = nullptr; // the unit's, whose nodes the chassis and wheels drive
    i32 chassis_node = -1;
    PodArray<AttachedNode> chassis_attached;
    Array<WheelNodes> wheels;
    u64 owner; // the chassis actor's owner word
    VehicleDrive drive;
};

// The world's vehicle records.
class VehiclePool {
public:
    static constexpr u32 block_size = 1024;

    explicit VehiclePool(Allocator& allocator) : allocator_(&allocator), blocks_(allocator) {}
    ~VehiclePool() { destroy_all(); }
    VehiclePool(const VehiclePool&) = delete;
    VehiclePool& operator=(const VehiclePool&) = delete;

    // Null without memory.
    Vehicle* allocate(PhysicsWorld* world, u32 value, u32 actor_name, u64 owner);
    // Releases the vehicle (its drive, its node arrays) and puts the record on the free list.
    void free(Vehicle* vehicle);
    // Frees every live record, then the blocks.
    void destroy_all();
    u32 live_count() const { return live_; }

private:
    Allocator* allocator_;
    Array<u8*> blocks_;
    u32 used_ = block_size; // of the newest block
    Vehicle* free_ = nullptr;
    u32 live_ = 0;
};

// The suspension query of one scene: a result and a hit per wheel of the scene's vehicles.
struct VehicleSceneQueryData {
    const physx::Scene* scene = nullptr;
    physx::BatchQuery* batch_query = nullptr;
    physx::RaycastQueryResult* results = nullptr;
    physx::RaycastHit* hits = nullptr;
    physx::BatchQueryPreFilterShader pre_filter = nullptr;
    const void* filter_data = nullptr;
    u32 filter_data_size = 0;
    u32 capacity = 0;
};

// Process-wide.
u32 vehicle_count();
u32 total_wheel_count();
// The suspension query of scene; null when it has no vehicle.
VehicleSceneQueryData* vehicle_scene_query(const physx::Scene* scene);
// The list of drives in creation order; null when no vehicle exists.
const Array<VehicleDrive*>* vehicle_drives();
// What vehicle_query_prefilter passes rays through: the OR of the query words 0 and 1 of every
// vehicle's chassis and wheel shapes since the kit started.
void vehicle_filter_masks(u32& mask0, u32& mask1);
// The shape is ignored (none) when it shares a word-0 bit with mask 0 or a word-1 bit with mask 1;
// else it blocks.
physx::QueryHitType vehicle_query_prefilter(physx::FilterData query_filter,
                                            physx::FilterData object_filter,
                                            const void* constant_block, u32 constant_block_size);

// The kit's start (up z, forward y, velocity-change updates, masks cleared) and close.
void init_vehicle_sdk(physx::Physics& physics);
void close_vehicle_sdk();

// Whether pointer is a live vehicle record: its type tag.
bool is_live_vehicle(const void* pointer);

} // namespace korvalin

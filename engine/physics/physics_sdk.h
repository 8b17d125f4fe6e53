// PhysicsSdk: the one process-wide physics object. It starts the physics layer with the engine's
// allocator, error reporting and dispatcher threads, makes and destroys the physics worlds of the
// game's worlds, and turns cooked mesh data into the layer's meshes and height fields.
//
// Built by the application during start-up from the "physx" settings and destroyed at shutdown
// after every world is gone; main thread only. The SDK is itself the allocator "physics_sdk" over
// the default allocator: its record and every world come from it; the layer's own memory comes
// from "physics" beneath it, from any thread the layer works on.
//
// Failure: when the record cannot be allocated, physx_record() is null and so is every layer
// object; worlds are then made without a scene. Mesh creation returns null for damaged data
// (reported under "PhysX" with code 4, as every layer error is).
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "physics/physics_settings.h"
#include "platform/physx/foundation.h"

namespace korvalin {

class LineObjectSet;
class PhysicsWorld;
namespace physx {
class ConvexMesh;
class DefaultCpuDispatcher;
class HeightField;
class Physics;
class ProfileZoneManager;
class TriangleMesh;
} // namespace physx

// Four 32-bit values, as the settings block "physx" gives them; only the dispatcher threads are
// used.
struct PhysxSettings {
    i32 cpu_dispatcher_threads = 2;
    i32 spu_dispatcher_spus = 5;
    u32 gpu_acceleration = 0;
    f32 apex_cloth_lod_unit_cost = 0.0001f;
};

// What physics draws for debugging; all off until the application reads its settings. Drawn
// actors show their height fields unless draw_height_fields is off: a terrain's field covers the
// whole ground in lines.
struct PhysicsDebugSwitches {
    bool draw_actors = false;
    bool draw_raycasts = false;
    bool draw_overlaps = false;
    bool draw_movers = false;
    bool draw_vehicles = false;
    bool draw_height_fields = true;
};

// The allocator handed to the layer: every request 16-byte aligned from the proxy "physics".
class PhysicsAllocator final : public physx::AllocatorCallback {
public:
    explicit PhysicsAllocator(Allocator& backing) : proxy("physics", backing) {}
    void* allocate(size_t size, const char* type_name, const char* file, int line) override;
    void deallocate(void* pointer) override;

    ProxyAllocator proxy;
};

// The layer's error reports, filtered into log_info under "PhysX".
class PhysicsErrorCallback final : public physx::ErrorCallback {
public:
    void report_error(physx::ErrorCode code, const char* message, const char* file,
                      int line) override;
};

struct PhysxRecord {
    explicit PhysxRecord(Allocator& backing) : backing(&backing), allocator(backing) {}

    Allocator* backing;
    PhysicsAllocator allocator;
    PhysicsErrorCallback error_callback;
    physx::Foundation* foundation = nullptr;
    physx::ProfileZoneManager* profile_zone_manager = nullptr;
    physx::Physics* physics = nullptr;
    physx::DefaultCpuDispatcher* dispatcher = nullptr;
    PhysxSettings settings;
};

class PhysicsSdk : public ProxyAllocator {
public:
    explicit PhysicsSdk(const PhysxSettings& settings);
    ~PhysicsSdk() override;
    PhysicsSdk(const PhysicsSdk&) = delete;
    PhysicsSdk& operator=(const PhysicsSdk&) = delete;

    // Null when the world's memory cannot be had. Virtual so that tests can hand worlds a
    // physics world of their own.
    virtual PhysicsWorld* create_world(LineObjectSet& line_object_set,
                                       const PhysicsSettings& settings);
    // Null is ignored.
    virtual void destroy_world(PhysicsWorld* world);

    physx::Physics* physics() const { return physx_ ? physx_->physics : nullptr; }
    physx::DefaultCpuDispatcher* dispatcher() const {
        return physx_ ? physx_->dispatcher : nullptr;
    }
    PhysxRecord* physx_record() const { return physx_; }

    // Cooked data as the data tools write it (platform/physx/cooked_format.h); null when it is
    // damaged or physics did not start. Virtual so that tests can record what resources ask.
    virtual physx::TriangleMesh* create_triangle_mesh(const void* blob, u32 size);
    virtual physx::ConvexMesh* create_convex_mesh(const void* blob, u32 size);
    // The blob's header must give these rows and columns.
    virtual physx::HeightField* create_height_field(const void* blob, u32 size, u32 rows,
                                                    u32 columns);
    virtual void release_triangle_mesh(physx::TriangleMesh* mesh);
    virtual void release_convex_mesh(physx::ConvexMesh* mesh);
    virtual void release_height_field(physx::HeightField* field);

    const PhysicsDebugSwitches& debug_switches() const { return debug_; }
    void set_debug_switches(const PhysicsDebugSwitches& switches) { debug_ = switches; }

private:
    PhysicsDebugSwitches debug_;
    PhysxRecord* physx_ = nullptr;
};

} // namespace korvalin

/*
 * Brings the physics layer up in dependency order, tears it down in reverse, and routes its memory
 * and error reports through objects held in one record. Start-up stops at the first object that
 * cannot be made, and the pointers left null tell shutdown and the mesh functions how far it got.
 * Worlds and the record are allocated from the SDK object itself.
 */
#include "physics/physics_sdk.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "physics/physx_world.h"
#include "physics/vehicle.h"
#include "platform/physx/physx.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr physx::TolerancesScale engine_scale{1.0f, 1000.0f, 10.0f};

// Reports the data carries by design, compared as whole texts.
constexpr const char* expected_asset_report =
    "This asset contains regular collision volumes and new ones.";
constexpr const char* expected_contact_report = "Dropping contacts in sphere vs mesh";

// The foundation keeps using the record's allocator and error callback, so the record must stay in
// place until shutdown_physx has released it.
void init_physx(PhysxRecord& record, const PhysxSettings& settings) {
    record.settings = settings;
    record.foundation =
        physx::create_foundation(physx::physics_version, record.allocator, record.error_callback);
    if (!record.foundation)
        return;
    record.physics = physx::create_base_physics(physx::physics_version, *record.foundation,
                                                engine_scale, false, nullptr);
    if (!record.physics)
        return;
    physx::register_height_fields(*record.physics);
    physx::init_extensions(*record.physics);
    korvalin::init_vehicle_sdk(*record.physics);
    // Negative settings become 0 before the cast: -1 would otherwise turn into 4294967295 threads.
    u32 threads = settings.cpu_dispatcher_threads > 0 ? u32(settings.cpu_dispatcher_threads) : 0;
    record.dispatcher = physx::default_cpu_dispatcher_create(threads);
}

void shutdown_physx(PhysxRecord& record) {
    // A null physics means start-up stopped before the extensions, vehicle SDK and dispatcher, so
    // only the foundation can remain to be released.
    if (record.physics) {
        korvalin::close_vehicle_sdk();
        if (record.dispatcher)
            record.dispatcher->release();
        physx::close_extensions();
        record.physics->release();
    }
    if (record.foundation)
        record.foundation->release();
}

} // namespace

void* PhysicsAllocator::allocate(size_t size, const char*, const char*, int) {
    return proxy.allocate(size, 16).pointer;
}

void PhysicsAllocator::deallocate(void* pointer) {
    proxy.deallocate(pointer);
}

void PhysicsErrorCallback::report_error(physx::ErrorCode code, const char* message,
                                        const char* file, int line) {
    // A break leads to the shared log line at the end, while a return skips it. The two expected
    // reports are dropped only under their own code and with exactly equal text.
    switch (code) {
    case physx::error_invalid_parameter:
        if (std::strcmp(message, expected_asset_report) == 0)
            return;
        break;
    case physx::error_internal_error:
        if (std::strcmp(message, expected_contact_report) == 0)
            return;
        break;
    case physx::error_debug_info:
    case physx::error_debug_warning:
        break;
    case physx::error_performance_warning:
        // Returns after logging, so the report is not written a second time below.
        log_info("PhysX", "PhysX: [performance warning] %s %s %i", message, file, line);
        return;
    default:
        return;
    }
    log_info("PhysX", "PhysX: %s %s %i", message, file, line);
}

PhysicsSdk::PhysicsSdk(const PhysxSettings& settings)
    : ProxyAllocator("physics_sdk", default_allocator()) {
    // The first argument is the allocator the record comes from, the second the backing its
    // "physics" proxy draws on.
    physx_ = make_object<PhysxRecord>(*this, *this);
    if (physx_)
        init_physx(*physx_, settings);
}

PhysicsSdk::~PhysicsSdk() {
    if (!physx_)
        return;
    shutdown_physx(*physx_);
    // Freed in the destructor body, while the ProxyAllocator base that supplied the memory still
    // exists.
    delete_object(*this, physx_);
}

PhysicsWorld* PhysicsSdk::create_world(LineObjectSet& line_object_set,
                                       const PhysicsSettings& settings) {
    return make_object<PhysxWorld>(*this, *this, line_object_set, settings);
}

void PhysicsSdk::destroy_world(PhysicsWorld* world) {
    // Must be the SDK that created the world, since the memory goes back to this allocator. The
    // virtual destructor lets the base pointer destroy the PhysxWorld.
    delete_object(*this, world);
}

physx::TriangleMesh* PhysicsSdk::create_triangle_mesh(const void* blob, u32 size) {
    if (!physics())
        return nullptr;
    // The stream is a local over the caller's blob and ends with this call.
    physx::MemoryInputStream stream(blob, size);
    return physics()->create_triangle_mesh(stream);
}

physx::ConvexMesh* PhysicsSdk::create_convex_mesh(const void* blob, u32 size) {
    if (!physics())
        return nullptr;
    physx::MemoryInputStream stream(blob, size);
    return physics()->create_convex_mesh(stream);
}

physx::HeightField* PhysicsSdk::create_height_field(const void* blob, u32 size, u32 rows,
                                                    u32 columns) {
    if (!physics())
        return nullptr;
    physx::HeightFieldDesc description;
    description.nb_rows = rows;
    description.nb_columns = columns;
    description.format = physx::height_field_format_s16_tm;
    description.samples.data = physx::cooked_height_field_samples(blob, size, rows, columns);
    // Bytes from one sample to the next: sample 10 starts 40 bytes after the first.
    description.samples.stride = 4;
    description.thickness = -1000.0f;
    description.convex_edge_threshold = 0.0f;
    description.flags = 0;
    return physics()->create_height_field(description);
}

// Null is accepted because creation can return it, so callers can release whatever they were
// given.
void PhysicsSdk::release_triangle_mesh(physx::TriangleMesh* mesh) {
    if (mesh)
        mesh->release();
}

void PhysicsSdk::release_convex_mesh(physx::ConvexMesh* mesh) {
    if (mesh)
        mesh->release();
}

void PhysicsSdk::release_height_field(physx::HeightField* field) {
    if (field)
        field->release();
}

} // namespace korvalin

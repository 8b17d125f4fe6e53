// Feeds arbitrary bytes to the check of unit physics data, as a unit resource's bring-in does, and
// what the check accepts to the collection reader and the accessors, as spawning does: both parts
// are read (the per-unit one with the shared one's objects as its user references) and every
// record is walked. Every answer is a refusal or objects that are then released; anything else is
// a fault. Byte 0 chooses between the block as it is and the block read as one collection alone.
#include "physics/unit_physics_data.h"
#include "platform/physx/collection.h"
#include "platform/physx/physx.h"

#include <cstdlib>

using namespace korvalin;

namespace {

class Callbacks final : public physx::AllocatorCallback, public physx::ErrorCallback {
public:
    void* allocate(size_t size, const char*, const char*, int) override {
        return std::aligned_alloc(16, (size + 15) & ~size_t(15));
    }
    void deallocate(void* pointer) override { std::free(pointer); }
    void report_error(physx::ErrorCode, const char*, const char*, int) override {}
};

Callbacks callbacks;
physx::Physics* physics = [] {
    physx::Foundation* foundation =
        physx::create_foundation(physx::physics_version, callbacks, callbacks);
    physx::Physics* made = physx::create_base_physics(physx::physics_version, *foundation,
                                                      physx::TolerancesScale(), false, nullptr);
    physx::register_height_fields(*made);
    return made;
}();

volatile u32 sink;

void release(physx::Collection* collection) {
    if (collection) {
        collection->release_objects();
        collection->release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* bytes, size_t size) {
    if (size < 1)
        return 0;
    if (bytes[0] & 1) {
        release(physx::deserialize_collection(*physics, bytes + 1, size - 1, nullptr, nullptr));
        return 0;
    }
    UnitPhysicsData data{bytes + 1, u32(size - 1)};
    if (!check_unit_physics_data(data))
        return 0;
    UnitPhysicsData shared = unit_physics_shared_part(data);
    UnitPhysicsData unit = unit_physics_unit_part(data);
    physx::UserReferences references;
    physx::Collection* shared_objects =
        physx::deserialize_collection(*physics, shared.bytes, shared.size, nullptr, &references);
    physx::Collection* unit_objects =
        shared_objects
            ? physx::deserialize_collection(*physics, unit.bytes, unit.size, &references, nullptr)
            : nullptr;
    u32 checksum = 0;
    for (u32 a = 0; a < unit_physics_actor_count(data); ++a) {
        UnitPhysicsActorRecord record = unit_physics_actors(data)[a];
        if (unit_objects && !unit_objects->rigid_actor(record.collection_index))
            std::abort(); // the check promised an actor there
        for (u32 j = 0; j < unit_physics_joint_count(data, a); ++j) {
            UnitPhysicsJointRecord joint;
            if (!unit_physics_joint(data, u32(unit_physics_joint_index(data, a, j)), joint))
                std::abort(); // and joints below the joint count
            checksum += joint.collection_index;
        }
        checksum += unit_physics_actor_name(data, a);
    }
    sink = checksum;
    release(unit_objects);
    release(shared_objects);
    return 0;
}

/*
 * Checks the lifetime rules of the foundation, the extensions and the vehicle kit, the routing of
 * Bullet's memory through the allocator callback, and the limits on material values. Refused calls
 * are recognised by a null or false result, or by unchanged state, together with the error codes
 * the callbacks collected, in call order.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <LinearMath/btAlignedAllocator.h>

namespace korvalin::test {
namespace {

TEST(PhysxFoundation, OnlyOneFoundationOfTheRightVersionExists) {
    CountingCallbacks callbacks;
    // A wrong version is an invalid parameter, while a second foundation is an invalid operation;
    // the codes below are expected in that order.
    EXPECT_EQ(physx::create_foundation(0x03030000, callbacks, callbacks), nullptr);
    physx::Foundation* first =
        physx::create_foundation(physx::physics_version, callbacks, callbacks);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(physx::get_foundation(), first);
    EXPECT_EQ(physx::create_foundation(physx::physics_version, callbacks, callbacks), nullptr);
    EXPECT_EQ(callbacks.taken_codes(),
              (std::vector<int>{physx::error_invalid_parameter, physx::error_invalid_operation}));
    first->release();
    EXPECT_EQ(physx::get_foundation(), nullptr);
    // Everything allocated through the callbacks must be back by the time the foundation is
    // released.
    EXPECT_EQ(callbacks.live.load(), 0);
}

TEST_F(PhysxTest, TheExtensionsHoldTheFoundationUntilClosed) {
    ASSERT_TRUE(physx::init_extensions(*physics));
    EXPECT_EQ(foundation->reference_count(), 2u);
    // With the extensions holding the second reference, this release is refused and takes none
    // away: closing the extensions alone brings the count from 2 to 1.
    foundation->release();
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_operation});
    EXPECT_EQ(physx::get_foundation(), foundation);
    physx::close_extensions();
    EXPECT_EQ(foundation->reference_count(), 1u);
}

TEST_F(PhysxTest, LibraryMemoryGoesThroughTheCallbackWhileTheFoundationLives) {
    int64_t before = callbacks.live.load();
    void* block = btAlignedAlloc(100, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    // One aligned Bullet allocation counts as one live block, whatever padding its alignment
    // needs.
    EXPECT_EQ(callbacks.live.load(), before + 1);
    btAlignedFree(block);
    EXPECT_EQ(callbacks.live.load(), before);
}

TEST(PhysxFoundation, TheLibraryGetsItsOwnAllocatorBackWithTheFoundation) {
    CountingCallbacks callbacks;
    physx::Foundation* foundation =
        physx::create_foundation(physx::physics_version, callbacks, callbacks);
    ASSERT_NE(foundation, nullptr);
    foundation->release();
    // Allocated after the release, so a count still at 0 shows that Bullet no longer calls the
    // callbacks.
    void* block = btAlignedAlloc(32, 16);
    EXPECT_EQ(callbacks.live.load(), 0);
    btAlignedFree(block);
}

TEST_F(PhysxTest, TheVehicleKitKeepsItsBasisUntilClosed) {
    ASSERT_TRUE(physx::init_vehicle_sdk(*physics));
    // A second start while the kit is open is refused. Its code is the only one expected at the
    // end, so setting the basis and closing must report nothing.
    EXPECT_FALSE(physx::init_vehicle_sdk(*physics));
    physx::vehicle_set_basis_vectors({0, 0, 1}, {0, 1, 0});
    EXPECT_EQ(physx::vehicle_up_vector().z, 1.0f);
    EXPECT_EQ(physx::vehicle_forward_vector().y, 1.0f);
    physx::close_vehicle_sdk();
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_operation});
}

TEST_F(PhysxTest, MaterialsRefuseImpossibleValues) {
    physx::Material* material = physics->create_material(0.5f, 0.4f, 0.1f);
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->dynamic_friction(), 0.4f);
    EXPECT_EQ(material->friction_combine_mode(), physx::combine_average);
    material->release();
    // A friction below 0, then a restitution above 1: each gives null and one code.
    EXPECT_EQ(physics->create_material(-1.0f, 0.0f, 0.0f), nullptr);
    EXPECT_EQ(physics->create_material(0.0f, 0.0f, 1.5f), nullptr);
    EXPECT_EQ(callbacks.taken_codes(),
              (std::vector<int>{physx::error_invalid_parameter, physx::error_invalid_parameter}));
}

} // namespace
} // namespace korvalin::test

/*
 * Writes small physics descriptions into binary blocks, reads them back as collections and checks
 * both the objects made and the refusal of damaged bytes. A block holds a shared part with
 * materials and meshes and a unit part with actors and shapes. The shared part is read first and
 * fills a UserReferences list, which the unit part then needs to resolve its references. Objects
 * are released in the opposite order, the unit's before the shared ones they use. The damage tests
 * overwrite single words at fixed offsets, so they depend on the exact layout of the block.
 */
#include "platform/physx/collection.h"
#include "tests/platform_physx/physx_fixture.h"
#include "tools/data_writer/unit_physics_writer.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace korvalin::test {
namespace {

// A unit physics block's two collections, found through its footer.
struct Parts {
    std::string shared, unit;
};

// The footer is addressed from the block's end: the shared part's offset and length are the words
// 120 and 116 bytes before it, the unit part's those at 48 and 44. The block must therefore be at
// least 120 bytes long. Words are copied out with memcpy because nothing guarantees their
// alignment inside a string.
Parts parts_of(const std::string& block) {
    auto word = [&](size_t from_end) {
        uint32_t value;
        std::memcpy(&value, block.data() + block.size() - from_end, 4);
        return value;
    };
    return {block.substr(word(120), word(116)), block.substr(word(48), word(44))};
}

// Overwrites four bytes in place without a bounds check, so at + 4 must not pass the end of bytes.
void put_word(std::string& bytes, size_t at, uint32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}

// Gives a NaN as its raw bits, so that put_word can plant it in a field the reader takes as a
// float.
uint32_t nan_bits() {
    float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t bits;
    std::memcpy(&bits, &nan, 4);
    return bits;
}

// The shared part gets stone as object 0 and hull as object 1. The unit part gets the crate, its
// box and convex shapes, the floor and its sphere as objects 0 to 4.
const char* crate = "physics_material stone static=0.7 dynamic=0.6 restitution=0.2\n"
                    "physics_mesh hull kind=convex box=0.5,0.5,0.5\n"
                    "physics_actor crate position=0,0,2 mass=2\n"
                    "physics_shape box size=0.5,0.5,0.5 material=stone\n"
                    "physics_shape convex mesh=hull position=0,0,1\n"
                    "physics_actor floor kind=static\n"
                    "physics_shape sphere size=3\n";

// Reuses the actor fixture under its own suite name.
class CollectionTest : public ActorTest {};

TEST_F(CollectionTest, ObjectsReadInOrderAndNameTheSharedPartThroughUserReferences) {
    Parts parts = parts_of(data_writer::unit_physics_data(crate));
    // The shared read passes this list last, to be filled; the unit read passes it one place
    // earlier, to be looked up.
    physx::UserReferences shared_objects;
    physx::Collection* shared = physx::deserialize_collection(
        *physics, parts.shared.data(), parts.shared.size(), nullptr, &shared_objects);
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared_objects.size(), 2u);
    EXPECT_EQ(shared_objects.kind(0), physx::CollectionKind::material);
    EXPECT_EQ(shared_objects.object(1), shared->convex_mesh(1));
    physx::Collection* unit = physx::deserialize_collection(
        *physics, parts.unit.data(), parts.unit.size(), &shared_objects, nullptr);
    ASSERT_NE(unit, nullptr);

    using K = physx::CollectionKind;
    const K kinds[] = {K::rigid_dynamic, K::shape, K::shape, K::rigid_static, K::shape};
    ASSERT_EQ(unit->nb_objects(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(unit->kind(i), kinds[i]) << i;
    // Index 5 is one past the last object and answers with none. Index 1 exists but is a shape, so
    // asking for it as an actor gives null.
    EXPECT_EQ(unit->kind(5), K::none);
    EXPECT_EQ(unit->rigid_actor(1), nullptr);

    physx::RigidDynamic* body = unit->rigid_actor(0)->as_rigid_dynamic();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->nb_shapes(), 2u);
    EXPECT_FLOAT_EQ(body->mass(), 2.0f);
    EXPECT_FLOAT_EQ(body->global_pose().p.z, 2.0f);
    // Compares pointers, not contents: the shape must use the shared mesh itself and not a copy of
    // it.
    EXPECT_EQ(unit->shape(2)->geometry().convex_mesh().mesh, shared->convex_mesh(1));
    EXPECT_EQ(unit->shape(1)->material(0), shared->material(0));
    EXPECT_FLOAT_EQ(shared->material(0)->static_friction(), 0.7f);
    // A shape that names no material takes the first.
    EXPECT_EQ(unit->shape(4)->material(0), shared->material(0));

    unit->add_to_scene(*scene);
    EXPECT_EQ(scene->nb_actors(), 2u);
    // The shape holds its own reference on the shared mesh, given back with its actor.
    EXPECT_EQ(shared->convex_mesh(1)->reference_count(), 2u);
    // The unit goes first because its shapes use the shared mesh and material. The mesh's count
    // falling from 2 to 1 shows that the shape's reference came back.
    unit->release_objects();
    unit->release();
    EXPECT_EQ(scene->nb_actors(), 0u);
    EXPECT_EQ(shared->convex_mesh(1)->reference_count(), 1u);
    shared->release_objects();
    shared->release();
}

TEST_F(CollectionTest, DamagedBlocksAreRefusedBeforeAnythingIsMade) {
    Parts parts =
        parts_of(data_writer::unit_physics_data("physics_material stone\n"
                                                "physics_mesh hull kind=convex box=0.5,0.5,0.5\n"
                                                "physics_actor crate\n"
                                                "physics_shape box size=0.5,0.5,0.5\n"));
    physx::UserReferences shared_objects;
    physx::Collection* shared = physx::deserialize_collection(
        *physics, parts.shared.data(), parts.shared.size(), nullptr, &shared_objects);
    ASSERT_NE(shared, nullptr);

    // The per-unit part: header at 0; the actor at 12 (body from 20); the shape at 64 (body from
    // 72: actor 72, type 76, pose 96, material count 160, material 164).
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const uint32_t user = physx::collection_user_reference;
    // The unit part holds two objects, the actor as 0 and its shape as 1. So a count of 3 runs out
    // of bytes, actor index 1 makes the shape its own owner, and material 0 names the actor.
    // 0xbf800000 is -1.0f. Of the shared objects, 1 is the hull, and 7 is past the list of two.
    const Case cases[] = {
        {"tag", 0, 0},
        {"more objects than bytes", 8, 3},
        {"an actor pose that is not finite", 20, nan_bits()},
        {"a kind that is none", 64, 0},
        {"a body past the block", 68, 1000},
        {"a shape of itself", 72, 1},
        {"a geometry type past the kinds", 76, 9},
        {"a box of negative size", 80, 0xbf800000},
        {"a shape pose that is not finite", 96, nan_bits()},
        {"five materials", 160, 5},
        {"a mesh for a material", 164, user | 1},
        {"a user reference past the imports", 164, user | 7},
        {"a local material that is an actor", 164, 0},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps the damage to one word, so a refusal can't be due to an
        // earlier case.
        std::string bytes = parts.unit;
        put_word(bytes, c.at, c.value);
        // The count of live allocations is taken before the attempt; finding it unchanged
        // afterwards shows that the refused block left nothing behind.
        int64_t live = callbacks.live.load();
        EXPECT_FALSE(physx::check_collection(bytes.data(), bytes.size(), &shared_objects, nullptr))
            << c.what;
        EXPECT_EQ(physx::deserialize_collection(*physics, bytes.data(), bytes.size(),
                                                &shared_objects, nullptr),
                  nullptr)
            << c.what;
        EXPECT_EQ(callbacks.live.load(), live) << c.what;
    }
    // The length must match exactly: one byte too few and one too many are both refused. The
    // joined string is a temporary, but it lives until the call that reads it has returned.
    EXPECT_FALSE(physx::check_collection(parts.unit.data(), parts.unit.size() - 1, &shared_objects,
                                         nullptr));
    EXPECT_FALSE(physx::check_collection((parts.unit + "x").data(), parts.unit.size() + 1,
                                         &shared_objects, nullptr));
    // Without the shared part its references name nothing.
    EXPECT_FALSE(physx::check_collection(parts.unit.data(), parts.unit.size(), nullptr, nullptr));
    // The untouched bytes still pass, so the refusals above come from the damage and not from the
    // block itself.
    EXPECT_TRUE(
        physx::check_collection(parts.unit.data(), parts.unit.size(), &shared_objects, nullptr));
    callbacks.taken_codes();
    shared->release_objects();
    shared->release();
}

TEST_F(CollectionTest, AnObjectTheLayerRefusesReleasesWhatWasMadeBeforeIt) {
    Parts parts = parts_of(data_writer::unit_physics_data(
        "physics_material stone\nphysics_mesh hull kind=convex box=0.5,0.5,0.5\n"));
    // The hull's first vertex (the material object takes bytes 12 to 40; the hull's cooked body
    // starts at 48, its vertices 44 bytes into it) is not a number: its size still holds.
    put_word(parts.shared, 48 + 44, nan_bits());
    int64_t live = callbacks.live.load();
    // The check accepts the block because it doesn't look at the hull's vertices. The fault
    // surfaces only when the mesh is created, after the material has already been made.
    EXPECT_TRUE(
        physx::check_collection(parts.shared.data(), parts.shared.size(), nullptr, nullptr));
    physx::UserReferences exports;
    EXPECT_EQ(physx::deserialize_collection(*physics, parts.shared.data(), parts.shared.size(),
                                            nullptr, &exports),
              nullptr);
    // A failed read must leave no exports, since an entry for the material would point at an
    // object that has been released.
    EXPECT_EQ(exports.size(), 0u);
    EXPECT_EQ(callbacks.live.load(), live);
    EXPECT_EQ(callbacks.taken_codes(), std::vector<int>{physx::error_invalid_parameter});
}

} // namespace
} // namespace korvalin::test

/*
 * Writes physics properties from a small text vocabulary with the data writer, loads the bytes
 * back through the resource loader and checks what the lookups answer. The load tests share a
 * fixture whose allocator must have no live blocks at the end, so a loaded resource has to be
 * unloaded and a refused one must give back whatever it took. Besides the good data in both byte
 * orders, the tests cover lookups that miss, damaged bytes and texts that the writer itself must
 * reject.
 */
#include "physics/physics_properties.h"

#include "foundation/text/id_hash.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/physics_properties_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {
namespace {

using data_writer::id32_of;
using data_writer::write_physics_properties;

// Chosen so that mistakes show. The 64-bit masks have unlike halves, which reveals halves swapped
// along with the byte order. The tire frictions come in the opposite order to the tire types, so
// they must be matched by name. Each friction line has one value per drivable surface.
const char* const vocabulary = R"(
material stone 0.4 0.6 0.1 2500
material rubber 0.9 1.0 0.8 1100 average max
shape_template solid swept mask_a 0x8000000000000001 mask_b 0x3FFFFFFFFFFFFFFE
shape_template sensor trigger no_scene_queries mask_a 2 mask_b 4
actor_template crate dynamic gravity_disabled mass 10 inertia 1 2 3 linear_damping 0.5
collision_filter players mask_a 0x10 mask_b 0xC000000000000020
drivable_surface stone
drivable_surface rubber
tire_type soft
tire_type hard
tire_friction hard 0.5 0.25
tire_friction soft 1.5 1.25
)";

class PhysicsPropertiesTest : public testing::Test {
protected:
    // swap has to agree with the byte order the bytes were written in. Returns null when the
    // loader refuses them.
    PhysicsProperties* load(const std::string& bytes, bool swap = false) {
        InputArchive archive = memory_archive(bytes, allocator, swap);
        return static_cast<PhysicsProperties*>(
            load_physics_properties_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
    }
    void unload(PhysicsProperties* properties) {
        unload_physics_properties_resource(nullptr, properties, allocator, nullptr);
    }
    // Runs after every test of the fixture, so a refused load that kept a block fails here.
    void TearDown() override { EXPECT_EQ(allocator.live_blocks, 0u); }

    TestAllocator allocator;
    u64 name = IdHash64("global").id;
};

TEST_F(PhysicsPropertiesTest, EitherByteOrderLoadsToTheSameValues) {
    std::string little = write_physics_properties(vocabulary);
    std::string big = write_physics_properties(std::string("byte_order big\n") + vocabulary);
    // If both orders gave the same bytes, the second pass would prove nothing about swapping.
    ASSERT_NE(little, big);
    for (const std::string* bytes : {&little, &big}) {
        SCOPED_TRACE(bytes == &big ? "big" : "little");
        PhysicsProperties* p = load(*bytes, bytes == &big);
        ASSERT_NE(p, nullptr);

        MaterialValues rubber;
        ASSERT_TRUE(p->material(id32_of("rubber"), rubber));
        // The second number of a material line is its static friction and the fourth its density.
        // The trailing word max gives the 3 checked below.
        EXPECT_EQ(rubber.static_friction, 1.0f);
        EXPECT_EQ(rubber.density, 1100.0f);
        EXPECT_EQ(rubber.restitution_combine, 3u);

        ShapeTemplate solid;
        ASSERT_TRUE(p->shape_template(id32_of("solid"), solid));
        EXPECT_EQ(solid.flags, 16u);
        EXPECT_EQ(solid.filter.mask_a, 0x8000000000000001ull);
        EXPECT_EQ(solid.filter.mask_b, 0x3FFFFFFFFFFFFFFEull);

        ActorTemplate crate;
        ASSERT_TRUE(p->actor_template(id32_of("crate"), crate));
        // Dynamic gives 1 and gravity_disabled 16.
        EXPECT_EQ(crate.flags, 1u | 16u);
        EXPECT_EQ(crate.mass, 10.0f);
        EXPECT_EQ(crate.inertia.z, 3.0f);
        EXPECT_EQ(crate.linear_damping, 0.5f);
        // The crate's line names neither this damping nor the inertia ratio below, so both come
        // from the defaults.
        EXPECT_EQ(crate.angular_damping, 0.05f);
        EXPECT_FLOAT_EQ(crate.min_inertia_ratio, 0.1f);

        CollisionFilter players;
        ASSERT_TRUE(p->collision_filter(id32_of("players"), players));
        EXPECT_EQ(players.mask_b, 0xC000000000000020ull);

        u32 surface, tire_type, index;
        ASSERT_TRUE(p->drivable_surface(1, surface));
        EXPECT_EQ(surface, id32_of("rubber")) << "in the order given";
        ASSERT_TRUE(p->tire_type(0, tire_type));
        // soft was declared first and keeps index 0, although its friction line comes second.
        EXPECT_EQ(tire_type, id32_of("soft"));
        EXPECT_TRUE(p->tire_type_index(id32_of("hard"), index));
        EXPECT_EQ(index, 1u);
        const PodArray<f32>* hard = p->tire_friction(id32_of("hard"));
        ASSERT_NE(hard, nullptr);
        ASSERT_EQ(hard->size(), 2u);
        // The second value of hard's line, 0.5 0.25.
        EXPECT_EQ((*hard)[1], 0.25f);
        unload(p);
    }
}

TEST_F(PhysicsPropertiesTest, MissesFindNothingAndAnswerTheSpawnDefaults) {
    PhysicsProperties* p = load(write_physics_properties("material stone 1 1 0 1\n"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->shape_templates.empty());
    u32 missing = id32_of("nothing");
    // Left unset on purpose: the failed lookup itself has to fill in the defaults compared below.
    MaterialValues material;
    EXPECT_FALSE(p->material(missing, material));
    EXPECT_EQ(std::memcmp(&material, &default_material_values, sizeof material), 0);
    // Starts with sevens so that the checks show a miss overwrites what was there.
    ShapeTemplate shape{7, {7, 7}};
    EXPECT_FALSE(p->shape_template(missing, shape));
    EXPECT_EQ(shape.flags, 0u);
    EXPECT_EQ(shape.filter.mask_b, 0x3FFFFFFFFFFFFFFFull);
    ActorTemplate actor;
    EXPECT_FALSE(p->actor_template(missing, actor));
    EXPECT_EQ(actor.angular_damping, 0.05f);
    EXPECT_EQ(p->tire_friction(missing), nullptr);
    u32 value = 9;
    EXPECT_FALSE(p->tire_type_index(missing, value));
    // Index 0 is also what a hit on the first tire type gives, so only the return value tells a
    // miss from a hit.
    EXPECT_EQ(value, 0u) << "the first tire type's index";
    EXPECT_FALSE(p->drivable_surface(0, value));
    EXPECT_FALSE(p->tire_type(0, value));
    unload(p);
}

TEST_F(PhysicsPropertiesTest, DamagedDataIsRefusedWithAMessage) {
    std::string whole = write_physics_properties(vocabulary);
    // Each case damages its own copy, and whole stays intact for the others.
    auto with_u32 = [&](size_t at, u32 value) {
        std::string bytes = whole;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    // Two materials of 28 bytes from offset 8: the second's id at 36.
    u32 first_material;
    // The data starts with the version at 0 and the material count at 4, which puts the first
    // material's id at 8 and the second's at 8 + 28 = 36. Writing first_material - 1 there makes
    // the second id smaller than the first and breaks the ascending order.
    std::memcpy(&first_material, whole.data() + 8, 4);
    struct Case {
        std::string bytes;
        const char* message;
    };
    // The count 0x10000000 is 268435456, far more than the bytes could hold. Six bytes contain the
    // version and only half of the count. Tire frictions come last, so losing one byte cuts into
    // them.
    const Case cases[] = {
        {with_u32(0, 11), "has version 11, not 12"},
        {with_u32(4, 0x10000000), "counts 268435456 materials, more than its data holds"},
        {with_u32(36, first_material - 1), "has its materials out of id order"},
        {whole.substr(0, whole.size() - 1), "ends inside its tire frictions"},
        {whole.substr(0, 6), "ends before its materials"},
        {"", "ends before its version"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(load(c.bytes), nullptr) << c.message;
        EXPECT_TRUE(log.contains(std::string("Resource damaged: ") +
                                 IdHash64::to_string(IdHash64(name)) + ".physics_properties " +
                                 c.message))
            << c.message;
    }
    // No cut of the data loads.
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ(load(whole.substr(0, size)), nullptr) << size;
}

TEST(PhysicsPropertiesWriter, NamesAreDeclaredOnceAndReferencesMustExist) {
    // In order: a name declared twice, a surface without its material, one friction value where
    // there are no surfaces, friction for an undeclared tire type, an unknown shape flag, an
    // unknown combine word and an unknown byte order.
    const char* const refused[] = {
        "material a 1 1 1 1\nmaterial a 2 2 2 2\n",
        "drivable_surface nowhere\n",
        "tire_type t\ntire_friction t 1\n",
        "tire_friction t\n",
        "shape_template s sticky\n",
        "material a 1 1 1 1 sometimes\n",
        "byte_order middle\n",
    };
    for (const char* text : refused)
        EXPECT_THROW(write_physics_properties(text), std::invalid_argument) << text;
    // A name that starts with # is read as the id itself in hexadecimal, not hashed: 0x2a is 42.
    EXPECT_EQ(id32_of("#0000002a"), 42u);
}

} // namespace
} // namespace korvalin::test

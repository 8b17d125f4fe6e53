// The "physx" settings block: which of the platform block, the common block and the defaults
// gives each value, and which kinds each key accepts.
#include "application/physx_settings.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"

#include <cstring>
#include <gtest/gtest.h>

namespace korvalin {
namespace {

// Everything one text gives, gathered so that a test can check it after the blob it was read from
// has been freed.
struct Read {
    PhysxSettings physx;
    WorldConfig world;
    PhysicsDebugSwitches debug;
};

// Takes the text down the whole path: parsed into a tree, written as a binary blob, then read by
// both readers from the blob's root. A parse error is reported with the text but does not stop the
// function, so the checks that follow still run.
Read read_settings(const char* text) {
    ConfigValue tree(default_allocator());
    SjsonReport report;
    EXPECT_EQ(sjson_parse({text, u32(std::strlen(text))}, tree, report), nullptr) << text;
    BinaryConfigBlob blob = write_binary_config(default_allocator(), tree, false);
    Read result;
    read_physx_settings(BinaryConfigValue::root(blob.data), result.physx, result.world);
    result.debug = read_physics_debug_switches(BinaryConfigValue::root(blob.data));
    // The views made by root point into the blob, so it is freed only once both readers are done,
    // and by the allocator it was written with.
    default_allocator().deallocate(blob.data);
    return result;
}

TEST(PhysxSettings, PlatformBlockThenCommonBlockThenDefault) {
    // The block is chosen by whether it has the key, and only then is the kind checked. With 120
    // in common and 30.5 under win32 the answer is therefore neither, but the default 60. A win32
    // block without the key hides nothing, so 120 stands there.
    const struct {
        const char* text;
        i32 step_frequency;
    } cases[] = {
        {"", 60},
        {"physx = { step_frequency = 120 }", 120},
        {"physx = { step_frequency = 120 win32 = { step_frequency = 30 } }", 30},
        // The platform's value hides the common one even when an integer key cannot take it.
        {"physx = { step_frequency = 120 win32 = { step_frequency = 30.5 } }", 60},
        {"physx = { step_frequency = 120 win32 = { max_substeps = 2 } }", 120},
        {"physx = { step_frequency = \"fast\" }", 60},
        {"physx = 5", 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_settings(c.text).world.step_frequency, c.step_frequency) << c.text;
}

TEST(PhysxSettings, FloatKeysTakeIntegersAndOtherKeysOnlyTheirOwnKind) {
    // The two apex values are written without a fraction and must arrive as 1.0f and 2.0f.
    // Booleans land in integer fields as 1 or 0.
    Read all = read_settings("physx = {\n"
                             "  cpu_dispatcher_threads = 6 spu_dispatcher_spus = 3\n"
                             "  gpu_acceleration = true apex_cloth_lod_unit_cost = 1\n"
                             "  apex_lod_resource_budget = 2 max_substeps = 8\n"
                             "  async_timestep = true swept_integration = false\n"
                             "}");
    EXPECT_EQ(all.physx.cpu_dispatcher_threads, 6);
    EXPECT_EQ(all.physx.spu_dispatcher_spus, 3);
    EXPECT_EQ(all.physx.gpu_acceleration, 1u);
    EXPECT_EQ(all.physx.apex_cloth_lod_unit_cost, 1.0f);
    EXPECT_EQ(all.world.apex_lod_resource_budget, 2.0f);
    EXPECT_EQ(all.world.max_substeps, 8);
    EXPECT_EQ(all.world.async_timestep, 1);
    EXPECT_EQ(all.world.swept_integration, 0);
    EXPECT_EQ(all.world.apex_cloth, 1); // no key reaches it

    // Each key here gets a kind it does not take and falls back to its default: a fraction for an
    // integer, a number or a string for a boolean. 6.5 threads become 2, not 6.
    Read wrong = read_settings("physx = {\n"
                               "  cpu_dispatcher_threads = 6.5 gpu_acceleration = 1\n"
                               "  async_timestep = 1 swept_integration = \"no\"\n"
                               "}");
    EXPECT_EQ(wrong.physx.cpu_dispatcher_threads, 2);
    EXPECT_EQ(wrong.physx.gpu_acceleration, 0u);
    EXPECT_EQ(wrong.world.async_timestep, 0);
    EXPECT_EQ(wrong.world.swept_integration, 1);
    EXPECT_FLOAT_EQ(wrong.physx.apex_cloth_lod_unit_cost, 0.0001f);
    EXPECT_EQ(wrong.world.apex_lod_resource_budget, 1.0f);
}

TEST(PhysxSettings, DebugSwitchesAreBooleansOffByDefaultHeightFieldsAside) {
    Read none = read_settings("");
    EXPECT_FALSE(none.debug.draw_actors || none.debug.draw_raycasts || none.debug.draw_overlaps ||
                 none.debug.draw_movers || none.debug.draw_vehicles);
    EXPECT_TRUE(none.debug.draw_height_fields) << "drawn actors show their height fields";
    // Height fields need an explicit false, being on by default. Vehicles are set in both blocks,
    // movers only under win32, so both the override and the platform-only case are covered.
    Read some =
        read_settings("physx = { draw_actors = true draw_overlaps = 1 draw_vehicles = true\n"
                      "  draw_height_fields = false\n"
                      "  win32 = { draw_vehicles = false draw_movers = true } }");
    EXPECT_TRUE(some.debug.draw_actors);
    EXPECT_FALSE(some.debug.draw_height_fields);
    EXPECT_FALSE(some.debug.draw_raycasts);
    EXPECT_FALSE(some.debug.draw_overlaps) << "a number is no boolean";
    EXPECT_TRUE(some.debug.draw_movers);
    EXPECT_FALSE(some.debug.draw_vehicles) << "the platform block wins";
}

} // namespace
} // namespace korvalin

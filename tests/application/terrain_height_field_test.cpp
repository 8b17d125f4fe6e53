// A terrain unit written with its height field, in a world of the real physics layer: bodies
// dropped on it rest on the height map's heights, and on the heights a script gives it through
// the Terrain and Unit tables.
#include "application/script/unit_script.h"
#include "application/script/unit_script_arguments.h"
#include "physics/physics_sdk.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/terrain.h"
#include "script/math/math_tables.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tests/support/temp_directory.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// A 16 x 16 terrain 4 high over a 5 x 5 map whose rows run along y: rows 0 and 1 (y -8 and -4)
// at red 0, rows 2 to 4 (y 0 to 8) at red 255, so a step rises between y -4 and 0.
struct TerrainHeightField : ::testing::Test {
    TerrainHeightField() {
        std::vector<u8> rgba(5 * 5 * 4, 0);
        for (u32 row = 2; row < 5; ++row)
            for (u32 column = 0; column < 5; ++column)
                rgba[(row * 5 + column) * 4] = 255;
        std::string map = directory / "step.png";
        EXPECT_NE(stbi_write_png(map.c_str(), 5, 5, 4, rgba.data(), 20), 0);
        const std::string units[][2] = {
            {"units/ground", "node root\nterrain bounds=-8.0,-8.0,0.0,8.0,8.0,4.0 height_map=" +
                                 map + " height_field=ground\n"},
            {"units/crate", "node root\nphysics_actor crate node=root\n"
                            "physics_shape box size=0.25,0.25,0.25\n"},
        };
        for (const auto& [name, text] : units) {
            kit.add_unit(name.c_str(), text);
            bring_in_unit_resource(&installed, kit.resource(name.c_str()));
        }
        lua = std::make_unique<LuaEnvironment>(default_allocator(), nullptr,
                                               LuaEnvironmentSettings{});
        register_math_tables(*lua);
        lua->get_or_create_table("World");
        lua_pop(lua->state(), 1);
        register_unit_script_api(*lua);
        register_terrain_script_api(*lua);
    }
    ~TerrainHeightField() {
        for (const char* name : {"units/ground", "units/crate"})
            bring_out_unit_resource(&installed, kit.resource(name));
    }

    // A crate dropped from a metre over the height it should come to rest at, at (x, y), after
    // two seconds: where it rests.
    Vector3 dropped_at(f32 x, f32 y, f32 rest) {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][0] = x, pose.m[3][1] = y, pose.m[3][2] = rest + 1.0f;
        Unit* crate = kit.spawn("units/crate", pose);
        EXPECT_NE(crate, nullptr);
        for (int i = 0; i < 120; ++i)
            kit.world->update(1.0f / 60.0f, 1.0f / 60.0f);
        if (!crate)
            return {};
        const Matrix4x4& world = crate->scene_graph.worlds[0];
        return {world.m[3][0], world.m[3][1], world.m[3][2]};
    }
    std::string run(const std::string& source) { return test::run_lua(*lua, source); }

    test::TempDirectory directory;
    test::GlobalPhysicsProperties global{""};
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    PhysicsSdk* installed = &sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    std::unique_ptr<LuaEnvironment> lua;
};

TEST_F(TerrainHeightField, BodiesRestOnTheMapsHeightsAndOnTheHeightsAScriptGivesIt) {
    Unit* ground = kit.spawn("units/ground");
    ASSERT_NE(ground, nullptr);
    ASSERT_EQ(ground->terrains.size(), 1u);
    ASSERT_EQ(ground->actors.size(), 1u);
    // High on the +y side (rows along y), low on the -y side, whichever x: a field turned or
    // mirrored would put one of them on the other's side.
    EXPECT_NEAR(dropped_at(-4.0f, 4.0f, 4.25f).z, 4.25f, 0.05f);
    EXPECT_NEAR(dropped_at(4.0f, -6.0f, 0.25f).z, 0.25f, 0.05f);

    push_unit_reference(lua->state(), ground);
    lua_setglobal(lua->state(), "u");
    ASSERT_EQ(run("t = Unit.terrain(u, 0)\n"
                  "local columns, rows = Terrain.height_map_size(t)\n"
                  "assert(columns == 5 and rows == 5)\n"
                  "assert(math.abs(Terrain.height(t, 4, 0) - 4) < 1e-3)\n"
                  "assert(Terrain.height(t, 1, 4) == 0)\n"
                  "for row = 0, rows - 1 do\n"
                  "    for column = 0, columns - 1 do Terrain.set_height(t, row, column, 1.5) end\n"
                  "end\n"
                  "assert(math.abs(Terrain.height(t, 2, 2) - 1.5) < 1e-3)\n"),
              "");
    // Changed samples reach the field only when the script asks.
    EXPECT_NEAR(dropped_at(4.0f, 4.0f, 4.25f).z, 4.25f, 0.05f);
    ASSERT_EQ(run("Unit.terrain_update_height_field(u, 0)"), "");
    EXPECT_NEAR(dropped_at(-4.0f, -6.0f, 1.75f).z, 1.75f, 0.05f);
    EXPECT_NEAR(dropped_at(0.0f, -2.0f, 1.75f).z, 1.75f, 0.05f);

    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"Terrain.height(t, 5, 0)", "Terrain.height: argument 2 must be a height sample row"},
        {"Terrain.set_height(t, 0, -1, 1)",
         "Terrain.set_height: argument 3 must be a height sample column"},
        {"Terrain.set_height(t, 0, 0, 'high')", "Terrain.set_height: argument 4 must be a height"},
    };
    for (const auto& c : refused)
        EXPECT_NE(run(c.call).find(c.error), std::string::npos) << c.call << ": " << run(c.call);
}

} // namespace
} // namespace korvalin

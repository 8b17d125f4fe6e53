// A terrain unit written with its height field, in a world of the real physics layer: bodies
// dropped on it rest on the height map's heights, and on the heights a script gives it through
// the Terrain and Unit tables.
#include "physics/actor.h"
#include "physics/physics_sdk.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/terrain.h"
#include "script/math/math_tables.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tests/support/temp_directory.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/unit_script.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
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
        // A map curved along y and sloped along x, where half a texel's shift shows.
        slope.assign(5 * 5 * 4, 0);
        for (u32 row = 0; row < 5; ++row)
            for (u32 column = 0; column < 5; ++column)
                slope[(row * 5 + column) * 4] = u8(column * 30 + row * row * 8);
        std::string slope_map = directory / "slope.png";
        EXPECT_NE(stbi_write_png(slope_map.c_str(), 5, 5, 4, slope.data(), 20), 0);
        const std::string units[][2] = {
            {"units/ground", "node root\nterrain bounds=-8.0,-8.0,0.0,8.0,8.0,4.0 height_map=" +
                                 map + " height_field=ground\n"},
            {"units/crate", "node root\nphysics_actor crate node=root\n"
                            "physics_shape box size=0.25,0.25,0.25\n"},
            {"units/slope", "node root\nterrain bounds=-8.0,-8.0,0.0,8.0,8.0,4.0 height_map=" +
                                slope_map + " height_field=ground\n"},
            // The slope map a metre and six metres high.
            {"units/low", "node root\nterrain bounds=-8.0,-8.0,0.0,8.0,8.0,1.0 height_map=" +
                              slope_map + " height_field=ground\n"},
            {"units/high", "node root\nterrain bounds=-8.0,-8.0,0.0,8.0,8.0,6.0 height_map=" +
                               slope_map + " height_field=ground\n"},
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
        register_unit_script_api(*lua, host);
        register_terrain_script_api(*lua);
    }
    ~TerrainHeightField() {
        for (const char* name :
             {"units/ground", "units/crate", "units/slope", "units/low", "units/high"})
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
        const Matrix4x4& world = crate->graph().worlds[0];
        return {world.m[3][0], world.m[3][1], world.m[3][2]};
    }
    std::string run(const std::string& source) { return test::run_lua(*lua, source); }

    // The height the terrain's vertex stage gives the slope map at (x, y): it samples the map
    // bilinearly with texel i's centre i / 4 of the way across the bounds.
    f32 drawn_height(f32 x, f32 y) const {
        f32 u = (x + 8.0f) / 16.0f * 4.0f, v = (y + 8.0f) / 16.0f * 4.0f;
        u32 column = std::min(u32(u), 3u), row = std::min(u32(v), 3u);
        f32 fu = u - f32(column), fv = v - f32(row);
        auto red = [&](u32 r, u32 c) { return f32(slope[(r * 5 + c) * 4]) / 255.0f * 4.0f; };
        return (1 - fv) * ((1 - fu) * red(row, column) + fu * red(row, column + 1)) +
               fv * ((1 - fu) * red(row + 1, column) + fu * red(row + 1, column + 1));
    }

    test::TempDirectory directory;
    test::GlobalPhysicsProperties global{""};
    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    PhysicsSdk* installed = &sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    // The Lua state keeps a pointer to it: made first, gone last.
    test::ListedWorlds host;
    std::unique_ptr<LuaEnvironment> lua;
    std::vector<u8> slope;
};

TEST_F(TerrainHeightField, BodiesRestOnTheMapsHeightsAndOnTheHeightsAScriptGivesIt) {
    Unit* ground = kit.spawn("units/ground");
    ASSERT_NE(ground, nullptr);
    ASSERT_EQ(ground->terrain_list().size(), 1u);
    ASSERT_EQ(ground->actor_list().size(), 1u);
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

// Two units of one terrain resource: the heights one of them is given stay its own, and the
// other keeps the map's, whichever unit is changed first.
TEST_F(TerrainHeightField, EachUnitOfATerrainKeepsItsOwnHeights) {
    Matrix4x4 far = Matrix4x4::identity();
    far.m[3][0] = 40.0f;
    Unit* grounds[2] = {kit.spawn("units/ground"), kit.spawn("units/ground", far)};
    ASSERT_NE(grounds[0], nullptr);
    ASSERT_NE(grounds[1], nullptr);
    for (int changed = 0; changed < 2; ++changed) {
        push_unit_reference(lua->state(), grounds[changed]);
        lua_setglobal(lua->state(), "u");
        // The first unit goes to 1.5 everywhere, the second to 0.5.
        ASSERT_EQ(run("local t = Unit.terrain(u, 0)\n"
                      "for row = 0, 4 do\n"
                      "    for column = 0, 4 do Terrain.set_height(t, row, column, " +
                      std::string(changed == 0 ? "1.5" : "0.5") +
                      ") end\n"
                      "end\n"
                      "Unit.terrain_update_height_field(u, 0)\n"),
                  "");
        const f32 rest = changed == 0 ? 1.75f : 0.75f;
        const f32 x = changed == 0 ? 0.0f : 40.0f;
        EXPECT_NEAR(dropped_at(x - 4.0f, 4.0f, rest).z, rest, 0.05f) << "unit " << changed;
        if (changed == 0)
            EXPECT_NEAR(dropped_at(44.0f, 4.0f, 4.25f).z, 4.25f, 0.05f)
                << "the unchanged unit took the other's heights";
        else
            EXPECT_NEAR(dropped_at(4.0f, -6.0f, 1.75f).z, 1.75f, 0.05f)
                << "the first unit took the second's heights";
    }
    // A unit spawned afterwards starts from the map again.
    Matrix4x4 third = Matrix4x4::identity();
    third.m[3][1] = 40.0f;
    ASSERT_NE(kit.spawn("units/ground", third), nullptr);
    EXPECT_NEAR(dropped_at(-4.0f, 44.0f, 4.25f).z, 4.25f, 0.05f);
}

// A ray cast down onto the height field meets the ground where the terrain draws it. The points
// lie on the map's texel lines, where the drawn surface and the field's triangles are both
// straight, so any shift between them shows however the cells are split.
TEST_F(TerrainHeightField, TheFieldIsWhereTheSurfaceIsDrawn) {
    Unit* ground = kit.spawn("units/slope");
    ASSERT_NE(ground, nullptr);
    ASSERT_EQ(ground->actor_list().size(), 1u);
    ASSERT_NE(ground->actor_list()[0], nullptr);
    const f32 points[][2] = {{-8.0f, -8.0f}, {0.0f, -5.0f}, {-3.0f, 4.0f},  {6.5f, 0.0f},
                             {4.0f, 7.0f},   {-4.0f, 2.5f}, {7.99f, 7.99f}, {1.0f, -4.0f}};
    for (const auto& p : points) {
        ActorMaterialHit hit =
            ground->actor_list()[0]->raycast_material({p[0], p[1], 10.0f}, {0, 0, -1}, 20.0f);
        ASSERT_TRUE(hit.hit) << p[0] << ", " << p[1];
        EXPECT_NEAR(10.0f - hit.distance, drawn_height(p[0], p[1]), 0.01f)
            << "at " << p[0] << ", " << p[1];
    }
}

// A ray cast down onto a sample of the field meets it at the height map's height there: the
// height scale the unit carries is the terrain's height over the samples' full scale to the last
// bit, however small it is for a low terrain.
TEST_F(TerrainHeightField, AtItsSamplesTheFieldHasTheMapsHeights) {
    const struct {
        const char* unit;
        f32 height;
    } terrains[] = {{"units/low", 1.0f}, {"units/high", 6.0f}};
    for (const auto& t : terrains) {
        SCOPED_TRACE(t.unit);
        Unit* ground = kit.spawn(t.unit);
        ASSERT_NE(ground, nullptr);
        ASSERT_EQ(ground->actor_list().size(), 1u);
        for (u32 row = 1; row < 4; ++row) {
            for (u32 column = 1; column < 4; ++column) {
                f32 x = -8.0f + 4.0f * f32(column), y = -8.0f + 4.0f * f32(row);
                ActorMaterialHit hit =
                    ground->actor_list()[0]->raycast_material({x, y, 10.0f}, {0, 0, -1}, 20.0f);
                ASSERT_TRUE(hit.hit) << x << ", " << y;
                EXPECT_NEAR(10.0f - hit.distance,
                            f32(slope[(row * 5 + column) * 4]) / 255.0f * t.height, 1e-4f)
                    << "at " << x << ", " << y;
            }
        }
        kit.world->destroy_unit(ground);
    }
}

} // namespace
} // namespace korvalin

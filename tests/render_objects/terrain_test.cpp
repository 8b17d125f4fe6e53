// Terrains of spawned units: the material table they clone, the decoration meshes they register
// in their mesh database, what reaches their twin, and the Terrain table.
#include "render_objects/render_objects_script_api.h"
#include "render_objects/terrain.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/cullable_objects.h"
#include "renderer/twins/render_terrain.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/material_writer.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace korvalin::test {
namespace {

// Checks what a spawned terrain builds from its unit's data and how later changes travel. Each
// test spawns units through the fixture's kit, then reads the game-side Terrain, the render twin
// found through its link handle, the recorded device calls, or the answers of Lua calls. Spawning
// and changes reach the twin only after kit.apply(), so tests apply before they look at it. Names
// are compared as 32-bit hashes, which is why expected ids go through the same hash the data uses.
u32 id32(const char* name) {
    return IdHash32(name).id;
}

// Layer 0 (height) names a material and a slot, which a height layer ignores. Layer 1 names
// grass twice (two entries), rock, "blade" of the flora twice (one registration), "pebble", an
// empty slot and a mesh the flora lacks. Layer 2 has the same property as layer 1.
const char* const field = R"(node root
default_material units/ground
terrain words=7,0,0 flags=3 bounds=-8.0,-8.0,0.0,8.0,8.0,2.0 patch=0.0,2.0,4294967295,0,0,0 material=base
layer kind=0 materials=dirt,dirt,dirt,dirt slot=0:0:units/flora:blade:1.0
layer kind=1 materials=grass,rock,grass,missing slot=0:0:units/flora:blade:0.5 slot=0:1:units/flora:pebble:0.25 slot=1:0:units/flora:blade:0.1 slot=1:1::x:1.0 slot=2:0:units/flora:absent:1.0 property=friction:1,2,3,4
layer kind=1 property=friction:9,9,9,9 property=wet:5,6,7,8
)";

// Members are destroyed in reverse order, so the Lua environment goes before the kit whose
// terrains its globals refer to.
class Terrains : public ::testing::Test {
protected:
    void SetUp() override {
        // The set every clone is made from. It has no "missing", so a layer naming that must end
        // up with id 0 instead of a table entry.
        kit.add_material("units/ground", "material grass shader=terrain\n"
                                         "material rock shader=terrain\n"
                                         "material base shader=terrain\n"
                                         "material dirt shader=terrain\n");
        // Blade hangs on node 1, one unit up, and uses the first mesh (grass); pebble sits on the
        // root and uses the second (rock). The different node and material let a test tell which
        // mesh an entry was built from.
        kit.add_unit("units/flora", "node root\nnode tip parent=0 position=0.0,0.0,1.0\n"
                                    "default_material units/ground\n"
                                    "mesh source=box:1,1,1 material=grass\n"
                                    "mesh source=box:1,1,1 material=rock material=grass\n"
                                    "mesh_template blade node=1 mesh=1 flags=1\n"
                                    "mesh_template pebble node=0 mesh=2 flags=1\n");
        kit.add_unit("units/field", field);
        // No layers at all: the base material alone has to make a one-entry table.
        kit.add_unit("units/plain", "node root\ndefault_material units/ground\n"
                                    "terrain flags=3 bounds=-1.0,-1.0,0.0,1.0,1.0,1.0 "
                                    "patch=0.0,1.0,4294967295,0,0,0 material=base\n");
        // With flags=0 this terrain gets no render twin, which the posting test relies on.
        kit.add_unit("units/hidden", "node root\ndefault_material units/ground\n"
                                     "terrain flags=0 material=base\n");
        // Units and materials added to the kit are spawned only after a rebuild; a test that adds
        // its own units has to call it again.
        kit.rebuild();
        register_math_tables(lua);
        register_terrain_script_api(lua);
        register_material_script_api(lua);
    }
    // Spawned units are kept in spawn order, so a test reaches the unit of its first terrain as
    // units[0] to hide or destroy it. The reference is valid only while that unit lives.
    Terrain& spawn_terrain(const char* unit) {
        Unit* spawned = kit.spawn(unit);
        EXPECT_NE(spawned, nullptr);
        units.push_back(spawned);
        return *spawned->terrain_list()[0];
    }
    // Makes the terrain a Lua global that outlives the terrain itself; calls through it after the
    // unit is destroyed must be refused.
    void set_terrain(const char* name, Terrain& terrain) {
        push_script_record(lua.state(), &terrain);
        lua_setglobal(lua.state(), name);
    }
    // Gives an empty string when the script succeeds and the error text otherwise, so a failed Lua
    // assert shows up as a non-empty result.
    std::string run(const std::string& source) { return run_lua(lua, source); }

    WorldKit kit;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    std::vector<Unit*> units;
};

TEST_F(Terrains, TheTableHoldsEveryNamedMaterialSortedWithAClonePerEntry) {
    Terrain& terrain = spawn_terrain("units/field");
    const auto& table = terrain.materials();
    // Base, grass twice and rock; dirt comes from a height layer and "missing" is not the unit's.
    ASSERT_EQ(table.size(), 4u);
    std::vector<u32> ids;
    // A set of pointers: four distinct ones prove that the two grass entries do not share a clone.
    std::set<const Material*> clones;
    for (const Terrain::MaterialEntry& entry : table) {
        ids.push_back(entry.id);
        clones.insert(entry.material);
    }
    std::vector<u32> expected = {id32("base"), id32("grass"), id32("grass"), id32("rock")};
    // The table is ordered by hash value, not by name, so the expected ids are sorted the same
    // way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(clones.size(), 4u);
    EXPECT_EQ(terrain.settings.base_material, id32("base"));
    // The fourth sub-layer names "missing", which the unit's materials lack, so its id is cleared
    // to 0.
    EXPECT_EQ(terrain.settings.layers[1].sub_layer_materials[3], 0u);
    // Dirt does exist in the material set, yet a height layer's materials are cleared too.
    EXPECT_EQ(terrain.settings.layers[0].sub_layer_materials[0], 0u);

    Terrain& plain = spawn_terrain("units/plain");
    ASSERT_EQ(plain.materials().size(), 1u);
    EXPECT_EQ(plain.materials()[0].id, id32("base"));
}

TEST_F(Terrains, DecorationMeshesAreRegisteredOncePerUnitAndMesh) {
    Terrain& terrain = spawn_terrain("units/field");
    const auto& entries = terrain.meshes.entries();
    // blade, pebble and the absent one; the height layer's slot registers nothing.
    ASSERT_EQ(entries.size(), 3u);
    const TerrainLayer& layer = terrain.settings.layers[1];
    // Indices follow first use: blade registers as 0, pebble as 1, sub-layer 1 finds blade again
    // and reuses 0, and the absent mesh still takes 2. A slot without a mesh holds -1, as in
    // sub-layer 3, which names none.
    EXPECT_EQ(layer.sub_layers[0].mesh_indices[0], 0);
    EXPECT_EQ(layer.sub_layers[0].mesh_indices[1], 1);
    EXPECT_EQ(layer.sub_layers[1].mesh_indices[0], 0);
    EXPECT_EQ(layer.sub_layers[1].mesh_indices[1], -1); // no unit: an empty slot
    EXPECT_EQ(layer.sub_layers[2].mesh_indices[0], 2);
    EXPECT_EQ(layer.sub_layers[3].mesh_indices[0], -1);
    EXPECT_EQ(layer.sub_layers[0].densities[1], 0.25f);
    // Asking again for a registered unit and mesh pair returns its index and must not grow the
    // list.
    EXPECT_EQ(terrain.meshes.find_or_add(IdHash64("units/flora").id, id32("blade"),
                                         kit.world->resource_manager()),
              0);
    EXPECT_EQ(entries.size(), 3u);

    // Each mesh its own clones, one per batch, placed by its node inside the unit.
    ASSERT_EQ(entries[0]->materials.size(), 1u);
    ASSERT_EQ(entries[1]->materials.size(), 1u);
    EXPECT_NE(entries[0]->materials[0].material, nullptr);
    EXPECT_EQ(entries[0]->materials[0].material->name, id32("grass"));
    EXPECT_EQ(entries[1]->materials[0].material->name, id32("rock"));
    // Row 3 of the matrix holds the translation: blade carries its node's z of 1, pebble the
    // root's 0.
    EXPECT_EQ(entries[0]->node_transform.m[3][2], 1.0f);
    EXPECT_EQ(entries[1]->node_transform.m[3][2], 0.0f);
    EXPECT_NE(entries[0]->vertex_stream, 0u);
    // A mesh the unit lacks: an entry that draws nothing.
    EXPECT_TRUE(entries[2]->materials.empty());
    EXPECT_EQ(entries[2]->vertex_stream, 0u);
}

TEST_F(Terrains, TheTwinGetsSettingsMaterialsAndMeshesAndEveryCloneGoesWithTheUnit) {
    // Empties the log of what the setup recorded, so the counts below cover this terrain alone.
    kit.log.take();
    Terrain& terrain = spawn_terrain("units/field");
    kit.apply();
    std::vector<std::string> made = kit.log.take("create");
    // Four terrain clones, one per mesh slot, the scene graph and the terrain.
    EXPECT_EQ(std::count(made.begin(), made.end(), "create material"), 6);
    EXPECT_EQ(std::count(made.begin(), made.end(), "create terrain"), 1);
    auto* twin =
        static_cast<RenderTerrain*>(kit.render.world.object_for_handle(terrain.link.handle));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->settings().layer_count, 3u);
    // The absent mesh keeps its place on the render side too, so that the layers' mesh indices
    // stay valid there.
    EXPECT_EQ(twin->drawer().entries().size(), 3u);
    EXPECT_NE(twin->drawer().entries()[0]->batches[0].material, nullptr);
    EXPECT_EQ(twin->graph != nullptr, true);

    // The log is read with no apply in between: destroying the unit must itself release all six
    // materials, the four of the table and the one each of blade and pebble.
    kit.world->destroy_unit(units[0]);
    units.clear();
    std::vector<std::string> gone = kit.log.take("destroy");
    EXPECT_EQ(std::count(gone.begin(), gone.end(), "destroy material"), 6);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), "destroy terrain"), 1);
}

// A terrain keeps the heights its record's extra data carries (tag, columns, rows, then 16-bit
// samples of its height) only when they are whole; changes stay within the map and the height.
TEST_F(Terrains, HeightsComeOnlyFromAWellFormedRecord) {
    const std::string header = "4b464854" "02000000" "02000000";
    // Low byte first, these are 0, 32767, 16384 and 1. The full 32767 stands for the terrain's
    // height of 2, so 16384 gives 16384 / 32767 * 2, about 1.00003.
    const std::string samples = "0000" "ff7f" "0040" "0100";
    const struct {
        const char* unit;
        std::string extra;
        bool kept;
    } cases[] = {
        {"units/heights", header + samples, true},
        {"units/short", header + samples.substr(0, 12), false},
        {"units/long", header + samples + "00", false},
        {"units/other_tag", "4b464855" + header.substr(8) + samples, false},
        {"units/one_column", "4b464854" "01000000" "04000000" + samples, false},
        {"units/none", "", false},
    };
    for (const auto& c : cases) {
        std::string extra = c.extra.empty() ? "" : " extra=" + c.extra;
        kit.add_unit(c.unit, "node root\nterrain flags=0 bounds=-1.0,-1.0,0.0,1.0,1.0,2.0 "
                             "patch=0.0,2.0,4294967295,0,0,0" + extra + "\n");
    }
    kit.rebuild();
    for (const auto& c : cases) {
        Terrain& terrain = spawn_terrain(c.unit);
        EXPECT_EQ(terrain.height_samples() != nullptr, c.kept) << c.unit;
        EXPECT_EQ(terrain.height_rows(), c.kept ? 2u : 0u) << c.unit;
        EXPECT_EQ(terrain.height_columns(), c.kept ? 2u : 0u) << c.unit;
    }

    // The well-formed case is first in the list and so was spawned first.
    Terrain& terrain = *units[0]->terrain_list()[0];
    EXPECT_EQ(terrain.height(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(terrain.height(0, 1), 2.0f);
    // The first argument picks the run of two samples: (1, 0) is sample 2, and (0, 1) above is
    // sample 1.
    EXPECT_NEAR(terrain.height(1, 0), 1.0f, 1e-4f);
    EXPECT_EQ(terrain.height_samples()[3].height, 1);
    // Reading outside the map gives 0, while writing outside it reports false.
    EXPECT_EQ(terrain.height(2, 0), 0.0f);
    EXPECT_FALSE(terrain.set_height(0, 2, 1.0f));
    ASSERT_TRUE(terrain.set_height(1, 1, 0.5f));
    // Heights are stored in steps of 2 / 32767, about 0.00006, so 0.5 comes back only to within a
    // step.
    EXPECT_NEAR(terrain.height(1, 1), 0.5f, 1e-4f);
    // Clamped to the terrain's height; below 0 (or not a number) is 0.
    for (auto [value, expected] : {std::pair{9.0f, 2.0f}, {-1.0f, 0.0f}, {NAN, 0.0f}}) {
        ASSERT_TRUE(terrain.set_height(0, 0, value));
        EXPECT_FLOAT_EQ(terrain.height(0, 0), expected) << value;
    }
}

TEST_F(Terrains, QueryMaterialTakesTheFirstLayersValueForASubLayer) {
    Terrain& terrain = spawn_terrain("units/field");
    // Layer 1 and layer 2 both have friction; the 9s of layer 2 must never show. Wet exists only
    // in layer 2, so the search goes on past a layer without the property. A sub-layer beyond 3 or
    // an unknown property gives 0, and the largest u32 checks that the index cannot wrap.
    struct Case {
        const char* property;
        u32 sub_layer;
        u32 value;
    } cases[] = {{"friction", 0, 1}, {"friction", 3, 4}, {"wet", 2, 7},
                 {"friction", 4, 0}, {"absent", 0, 0},   {"friction", 0xFFFFFFFFu, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(terrain.query_material(id32(c.property), c.sub_layer), c.value)
            << c.property << " " << c.sub_layer;
}

TEST_F(Terrains, PassFlagsAndVisibilityPostOnlyToATwinAndOnlyOnChange) {
    Terrain& terrain = spawn_terrain("units/field");
    Terrain& hidden = spawn_terrain("units/hidden");
    kit.apply();
    set_terrain("t", terrain);
    set_terrain("h", hidden);
    StateReflectionStream& stream = *kit.render.writer.stream();
    // The size of the update buffer tells whether a call posted anything: it grows with a post and
    // stays equal without one.
    u32 before = stream.update_buffer(0).size();
    ASSERT_EQ(run("Terrain.set_shader_pass_flag(h, 'glow', true)"), "");
    // Without a twin the flag is not even kept on the terrain.
    EXPECT_EQ(hidden.shader_pass_flags, 0u);
    EXPECT_EQ(stream.update_buffer(0).size(), before);
    hidden.set_visibility(false);
    EXPECT_EQ(stream.update_buffer(0).size(), before);

    ASSERT_EQ(run("Terrain.set_shader_pass_flag(t, 'glow', true)"), "");
    u32 once = stream.update_buffer(0).size();
    EXPECT_GT(once, before);
    // The same flag with the same value, through the other table name, is no change and must post
    // nothing.
    ASSERT_EQ(run("Landscape.set_shader_pass_flag(t, 'glow', true)"), "");
    EXPECT_EQ(stream.update_buffer(0).size(), once);
    u64 mask = set_shader_pass_flag_bit(0, id32("glow"), true);
    EXPECT_EQ(terrain.shader_pass_flags, mask);
    kit.apply();
    auto* twin =
        static_cast<RenderTerrain*>(kit.render.world.object_for_handle(terrain.link.handle));
    EXPECT_EQ(twin->shader_pass_flags(), mask);

    // A hidden unit's terrain leaves both culling sets' active entries.
    u32 slot = kit.render.world.slot_for_handle(terrain.link.handle);
    // Looks the entry up anew at each call, since the flags change with every apply. One slot
    // number serves both culling sets.
    auto active = [&](CullableObjects& set) {
        return (set.entry(slot).flags & cull_entry_active) != 0;
    };
    ASSERT_TRUE(active(kit.render.world.scene_set()));
    units[0]->set_unit_visibility(false);
    kit.apply();
    EXPECT_FALSE(active(kit.render.world.scene_set()));
    EXPECT_FALSE(active(kit.render.world.shadow_caster_set()));
    units[0]->set_unit_visibility(true);
    kit.apply();
    EXPECT_TRUE(active(kit.render.world.scene_set()));
}

TEST_F(Terrains, TheTableReachesMaterialsByIndexAndNameAndRefusesWhatItLacks) {
    Terrain& terrain = spawn_terrain("units/field");
    set_terrain("t", terrain);
    EXPECT_EQ(run("assert(Terrain.num_materials(t) == 4)\n"
                  "assert(Landscape.num_materials(t) == 4)\n"
                  "assert(Terrain.material(t, 'rock') ~= nil)\n"
                  "assert(Terrain.material(t, 'absent') == nil)\n"
                  "assert(Terrain.material(t, 3) ~= nil)\n"),
              "");
    // What the table hands out is a material the Material table takes, by index (0 is the
    // smallest id, whichever material that is) or by name, through either table name.
    auto material_id = [](const Material* material) {
        // Material.id hands Lua the name's hash modulo 0x7FFFFFFF, so the expected text is reduced
        // the same way.
        return std::to_string(material->name % 0x7FFFFFFFu);
    };
    ASSERT_EQ(run("first = Terrain.material(t, 0)\n"
                  "rock = Landscape.material(t, 'rock')\n"
                  "assert(Terrain.material(t, 'rock') == rock)"),
              "");
    EXPECT_EQ(eval_lua(lua, "Material.id(first)", "tostring"),
              material_id(terrain.materials()[0].material));
    EXPECT_EQ(eval_lua(lua, "Material.id(rock)", "tostring"),
              material_id(terrain.find_material(id32("rock"))));
    ASSERT_EQ(run("Material.set_scalar(rock, 'shine', 0.5)"), "");

    struct Case {
        const char* call;
        const char* error;
    } cases[] = {
        {"Terrain.material(t, 4)", "Terrain.material: argument 2 must be a material index"},
        {"Terrain.material(t, -1)", "Terrain.material: argument 2 must be a material index"},
        {"Terrain.num_materials(nil)", "Terrain.num_materials: argument 1 must be a live terrain"},
        {"Terrain.material(t, true)", "Terrain.material: argument 2 must be a string"},
    };
    for (const Case& c : cases)
        EXPECT_NE(run(c.call).find(c.error), std::string::npos) << c.call << ": " << run(c.call);

    // A terrain that went with its unit is refused, never read.
    kit.world->destroy_unit(units[0]);
    units.clear();
    // Both globals outlived the unit: the terrain and the material clone it owned must each be
    // recognised as gone.
    EXPECT_NE(run("Terrain.num_materials(t)").find("a live terrain"), std::string::npos);
    EXPECT_NE(run("Material.id(rock)").find("Material.id: argument 1 must be a live material"),
              std::string::npos);
}

} // namespace
} // namespace korvalin::test

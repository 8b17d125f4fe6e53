/*
 * Fetches the function tables a plug-in asks for by id and calls them through their pointers as a
 * plug-in would. The allocator, empty and unit tables can be had at once, while the resource table
 * appears with plugins_resources_registered and the script table lasts from plugins_script_booted
 * to plugins_script_shutdown. That state belongs to the process, not to a test, so the fixture
 * must end the script side before it deletes the environment. The unit and actor tests spawn units
 * in a test world and compare the answers with the data the units were made from.
 */
#include "application/plugin_api.h"

#include "application/plugins.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/physics_sdk.h"
#include "renderer/twins/mesh_object.h"
#include "script/lua_environment.h"
#include "script/unit_reference.h"
#include "tests/support/doubles/global_physics_properties.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/memory_resources.h"
#include "tests/support/test_allocator.h"
#include "world/unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

using test::MemoryResources;
using test::TestAllocator;

TEST(PluginEngineApi, OnlyTheFiveIdsGiveTables) {
    // Ids that belong to no table, a negative and a large one among them, must give null.
    for (i32 id : {0, 2, 3, 7, 9, -1, 100})
        EXPECT_EQ(get_engine_api(id), nullptr) << id;
    // The resource and script tables are left out because they exist only after their hooks, which
    // the tests below run.
    for (i32 id : {plugin_allocator_api, plugin_empty_api, plugin_unit_api})
        EXPECT_NE(get_engine_api(id), nullptr) << id;
    // Calling each entry shows that none is null and that a plug-in may call them without any
    // set-up.
    auto* empty = static_cast<const PluginEmptyApi*>(get_engine_api(plugin_empty_api));
    for (auto entry : empty->entries)
        entry();
}

TEST(PluginEngineApi, ResourceTableWaitsForTheResourceHook) {
    // A fresh process: in this one an earlier test may have run the hook already.
    EXPECT_EXIT(std::exit(get_engine_api(plugin_resource_api) == nullptr ? 0 : 1),
                testing::ExitedWithCode(0), "");

    MemoryResources resources;
    resources.add("texture", "stone", {7});
    resources.add_missing("texture", "lost");
    plugins_resources_registered(resources.manager());
    auto* api = static_cast<const PluginResourceApi*>(get_engine_api(plugin_resource_api));
    ASSERT_NE(api, nullptr);

    // Three states are told apart: present, known to be missing, and unknown. A missing resource
    // gives a mark that is not null, so a caller that only compares get_resource with null would
    // take the mark for data; has_resource is false for both missing and unknown.
    EXPECT_TRUE(api->has_resource("texture", "stone"));
    EXPECT_EQ(*static_cast<u8*>(api->get_resource("texture", "stone")), 7);
    EXPECT_FALSE(api->has_resource("texture", "lost"));
    EXPECT_EQ(api->get_resource("texture", "lost"), reinterpret_cast<void*>(resource_missing_mark));
    EXPECT_FALSE(api->has_resource("texture", "unknown"));
    EXPECT_EQ(api->get_resource("texture", "unknown"), nullptr);

    // The version is written through the returned pointer and read back through the manager, which
    // would not see 41 if the plug-in had been handed a copy.
    ResourceType* record = api->add_resource_type("plugin_data");
    ASSERT_NE(record, nullptr);
    record->version = 41;
    EXPECT_EQ(resources.manager().type_version(IdHash64("plugin_data").id), 41u)
        << "the record is the manager's own";
}

TEST(PluginEngineApi, AllocatorsAreNamedProxiesOfTheDefaultAllocator) {
    auto* api = static_cast<const AllocatorApi*>(get_engine_api(plugin_allocator_api));
    Allocator* allocator = api->create_allocator("plugin_memory");
    ASSERT_NE(allocator, nullptr);
    EXPECT_STREQ(allocator->name(), "plugin_memory");
    // The arguments after the allocator are size and alignment: 100 bytes on a 64-byte boundary.
    // The block goes back before its allocator is destroyed.
    void* block = api->allocate(allocator, 100, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    std::memset(block, 1, 100);
    api->deallocate(allocator, block);
    api->destroy_allocator(allocator);
    // Destroying null is accepted and does nothing.
    api->destroy_allocator(nullptr);
}

// Gives each test a Lua environment that has been through the boot hook, and the script table that
// results. The environment is deleted in the destructor's body, while the allocator and resources
// it was built on are still alive as members.
class PluginScriptApiTest : public testing::Test {
protected:
    PluginScriptApiTest() {
        settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 4;
        environment = new LuaEnvironment(allocator, &resources.manager(), settings);
        L = environment->state();
        // Null here also shows that the shutdown of the test before took the table away again.
        EXPECT_EQ(get_engine_api(plugin_script_api), nullptr);
        plugins_script_booted(*environment);
        api = static_cast<const PluginScriptApi*>(get_engine_api(plugin_script_api));
    }
    ~PluginScriptApiTest() override {
        // Comes before the delete, so the hook still runs against a living environment.
        plugins_script_shutdown();
        delete environment;
    }

    TestAllocator allocator;
    MemoryResources resources;
    LuaEnvironmentSettings settings;
    LuaEnvironment* environment;
    lua_State* L;
    const PluginScriptApi* api;
};

TEST_F(PluginScriptApiTest, TemporariesGoInAndComeBack) {
    // The constructor stores the pointer unchecked, so it is checked here before the first use.
    ASSERT_NE(api, nullptr);
    // The Lua entries are the engine's own functions rather than wrappers, which comparing
    // addresses proves for one core and one auxiliary function.
    EXPECT_EQ(api->lua_gettop, &lua_gettop);
    EXPECT_EQ(api->luaL_unref, &luaL_unref);

    // The values 0.5 to 15.5 all differ, so a shifted or short copy shows, and halves are exact in
    // floating point, so comparing bytes is fair.
    f32 values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = f32(i) + 0.5f;
    // The three pushes read 3, 4 and 16 floats from the same array and leave the values at stack
    // places 1, 2 and 3.
    api->push_vector3(L, values);
    api->push_quaternion(L, values);
    api->push_matrix4x4(L, values);
    EXPECT_EQ(std::memcmp(api->to_vector3(L, 1), values, 3 * sizeof(f32)), 0);
    EXPECT_EQ(std::memcmp(api->to_quaternion(L, 2), values, 4 * sizeof(f32)), 0);
    EXPECT_EQ(std::memcmp(api->to_matrix4x4(L, 3), values, 16 * sizeof(f32)), 0);
    EXPECT_TRUE(api->is_vector3(L, 1));
    EXPECT_FALSE(api->is_vector3(L, 2));

    api->pop(L);
    EXPECT_EQ(lua_gettop(L), 2);
    // The number lands on top of the two temporaries left, at place 3, and must be refused without
    // an error: false from the check, null from the conversion.
    lua_pushnumber(L, 1);
    EXPECT_FALSE(api->is_vector3(L, -1));
    EXPECT_EQ(api->to_vector3(L, -1), nullptr);

    // The vector is still at place 1 of the stack, but its storage is no longer its own. A plug-in
    // therefore cannot keep a temporary past this point.
    environment->mark_temporaries_stale();
    EXPECT_FALSE(api->is_vector3(L, 1));
}

TEST_F(PluginScriptApiTest, TablesAndUnitsAreRecognised) {
    lua_newtable(L);
    lua_pushnil(L);
    EXPECT_TRUE(api->is_table(L, 1));
    EXPECT_FALSE(api->is_table(L, 2));

    test::WorldKit kit;
    test::MemoryUnitResource resource({Matrix4x4::identity()}, {});
    Unit* unit = resource.spawn(*kit.world);
    // A unit travels through Lua as light userdata holding its handle, shifted left by one with
    // the low bit set: handle 5 would be 11. The value is no address, so is_vector3 below has to
    // turn it down without following it.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(unit->reference_handle()) << 1 | 1));
    EXPECT_EQ(api->to_unit(L, -1), unit);
    EXPECT_FALSE(api->is_vector3(L, -1));
    kit.world->destroy_unit(unit);
    // The value on the stack has not changed; its handle no longer finds a unit, so the answer is
    // null and not a dangling pointer.
    EXPECT_EQ(api->to_unit(L, -1), nullptr);
}

TEST_F(PluginScriptApiTest, RegisteredFunctionsJoinTheScriptTables) {
    // The function returns how many results it left on the stack. One registration makes it
    // reachable both from the global table and from the one under Korvalin.
    api->register_plugin_function("PluginTable", "answer", [](lua_State* state) {
        lua_pushinteger(state, 42);
        return 1;
    });
    ASSERT_EQ(luaL_dostring(L, "return PluginTable.answer(), Korvalin.PluginTable.answer()"), 0);
    EXPECT_EQ(lua_tointeger(L, -2), 42);
    EXPECT_EQ(lua_tointeger(L, -1), 42);
}

// A unit with three meshes over one scene graph: positions after a normal with 16-bit indices,
// positions first with 32-bit indices, and no position channel at all.
TEST(PluginUnitApiTest, MeshDataComesFromTheMeshAndItsNode) {
    auto* api = static_cast<const PluginUnitApi*>(get_engine_api(plugin_unit_api));
    // 48 bytes, enough for two vertices of 24; the mesh with a stride of 20 needs only 40 of them.
    f32 vertices[12] = {};
    u16 short_indices[6] = {0, 1, 2, 2, 1, 0};
    u32 long_indices[3] = {0, 1, 2};
    auto copy = [](PodArray<u8>& out, const void* bytes, u32 n) {
        out.resize(n);
        std::memcpy(out.data(), bytes, n);
    };

    MeshData normal_first(default_allocator());
    // The position channel, whose first number is 0, comes second here, so positions start after
    // the normal's 12 bytes in each 24-byte vertex.
    normal_first.layout.channels[0] = {1, 2, 0, 0, 0};
    normal_first.layout.channels[1] = {0, 2, 0, 0, 0};
    normal_first.layout.channel_count = 2;
    normal_first.vertices.stride = 24;
    normal_first.vertices.vertex_count = 2;
    copy(normal_first.vertex_data, vertices, sizeof vertices);
    normal_first.indices.index_count = 6;
    copy(normal_first.index_data, short_indices, sizeof short_indices);

    MeshData position_first(default_allocator());
    position_first.layout.channels[0] = {0, 2, 0, 0, 0};
    position_first.layout.channels[1] = {4, 1, 0, 0, 0};
    position_first.layout.channel_count = 2;
    position_first.vertices.stride = 20;
    position_first.vertices.vertex_count = 2;
    copy(position_first.vertex_data, vertices, sizeof vertices);
    position_first.indices.index_count = 3;
    position_first.indices.index_32 = 1;
    copy(position_first.index_data, long_indices, sizeof long_indices);

    MeshData no_position(default_allocator());
    no_position.layout.channels[0] = {4, 1, 0, 0, 0};
    no_position.layout.channel_count = 1;
    copy(no_position.vertex_data, vertices, sizeof vertices);

    // Node n is moved to x = 10n. The meshes hang on nodes 2, 0 and 1, so their transforms must
    // show 20, 0 and 10; taking the mesh's index for the node's would give 0, 10 and 20.
    std::vector<Matrix4x4> world(3, Matrix4x4::identity());
    for (int node = 0; node < 3; ++node)
        world[node].m[3][0] = f32(10 * node);
    test::WorldKit kit;
    test::MemoryUnitResource resource(
        world, {{&normal_first, 2}, {&position_first, 0}, {&no_position, 1}});
    Unit& unit = *resource.spawn(*kit.world);
    ASSERT_EQ(api->unit_num_meshes(&unit), 3u);

    struct Expected {
        const void* indices;
        u32 count;
        u32 index_size;
        const void* vertices;
        u32 stride;
        f32 x;
    };
    // The pointers lead into the mesh's own arrays, with no copy made. The count is in triangles:
    // 6 indices give 2, and 3 give 1. Without positions there is no geometry to hand out, yet the
    // node's transform is still filled in.
    const Expected expected[] = {
        {normal_first.index_data.data(), 2, 2, normal_first.vertex_data.data() + 12, 24, 20},
        {position_first.index_data.data(), 1, 4, position_first.vertex_data.data(), 20, 0},
        {nullptr, 0, 2, nullptr, 0, 10},
    };
    for (u32 mesh = 0; mesh < 3; ++mesh) {
        PluginMeshData data;
        api->unit_mesh_data(&unit, mesh, &data);
        EXPECT_EQ(data.indices, expected[mesh].indices) << mesh;
        EXPECT_EQ(data.count, expected[mesh].count) << mesh;
        EXPECT_EQ(data.index_size, expected[mesh].index_size) << mesh;
        EXPECT_EQ(data.vertices, expected[mesh].vertices) << mesh;
        EXPECT_EQ(data.vertex_stride, expected[mesh].stride) << mesh;
        // The matrix is flat with its translation in the last row, so m[3][0] is element 12.
        EXPECT_EQ(data.transform[12], expected[mesh].x) << mesh;
        EXPECT_EQ(data.transform[15], 1.0f) << mesh;
    }
}

// Actors the unit makes at spawn from its resource's templates, on a world with physics: a
// static box, and a kinematic body with two spheres and collision disabled.
TEST(PluginActorApi, ActorsAnswerForTheirShapes) {
    auto* api = static_cast<const PluginUnitApi*>(get_engine_api(plugin_unit_api));
    test::GlobalPhysicsProperties global{"actor_template fixed\n"
                                         "actor_template ghost dynamic kinematic "
                                         "collision_disabled\n"};
    // Declared before the kit so that it is destroyed after the world that uses it.
    PhysicsSdk sdk{PhysxSettings{}};
    test::WorldKit kit{WorldConfig{}, &sdk};
    // A shape line belongs to the actor line above it, so the box goes to solid and both spheres
    // to ghost.
    kit.add_unit("units/shapes", "node root\n"
                                 "actor solid template=fixed node=root\n"
                                 "shape kind=1 params=1.0,1.0,1.0\n"
                                 "actor ghost template=ghost node=root\n"
                                 "shape kind=0 params=1.0\n"
                                 "shape kind=0 params=2.0\n");
    Unit* spawned = kit.spawn("units/shapes");
    ASSERT_NE(spawned, nullptr);
    Unit& unit = *spawned;
    ASSERT_EQ(unit.actor_list().size(), 2u);
    Actor* solid = unit.actor_list()[0];
    Actor* ghost = unit.actor_list()[1];
    ASSERT_TRUE(solid && ghost);
    ASSERT_EQ(api->unit_num_actors(&unit), 2u);
    EXPECT_EQ(api->unit_actor(&unit, 1), ghost);
    EXPECT_TRUE(api->actor_is_collision_enabled(solid));
    EXPECT_FALSE(api->actor_is_collision_enabled(ghost));
    EXPECT_TRUE(api->actor_is_static(solid));
    EXPECT_FALSE(api->actor_is_static(ghost));
    EXPECT_TRUE(api->actor_is_kinematic(ghost));
    EXPECT_EQ(api->actor_num_shapes(ghost), 2u);

    // A query that does not match leaves the record as the caller had it.
    PluginSpherePose sphere;
    PluginMeshData mesh;
    // A pattern other than zero, so that clearing the record would be noticed as well as filling
    // it.
    std::memset(&sphere, 0x5A, sizeof sphere);
    std::memset(&mesh, 0x5A, sizeof mesh);
    PluginSpherePose sphere_before = sphere;
    PluginMeshData mesh_before = mesh;
    EXPECT_FALSE(api->shape_sphere(solid, 0, &sphere));
    EXPECT_FALSE(api->shape_triangle_mesh(solid, 0, &mesh));
    EXPECT_EQ(std::memcmp(&sphere, &sphere_before, sizeof sphere), 0);
    EXPECT_EQ(std::memcmp(&mesh, &mesh_before, sizeof mesh), 0);
    // The box is no convex mesh, so it has no polygon to count and the answer is 0.
    EXPECT_EQ(api->convex_polygon_vertex_count(solid, 0, 0), 0);
}

} // namespace
} // namespace korvalin

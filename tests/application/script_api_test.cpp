// The master registrar against a started application: the order in which the tables appear,
// every table a global and in Korvalin, and tables the game's extensions began keep what they
// had.
#include "application/script/application_script.h"
#include "application/script/script_api_steps.h"
#include "foundation/memory/memory_globals.h"
#include "network/mac_addresses.h"
#include "platform/net/sockets.h"
#include "script/game_script_extensions.h"
#include "application/script/script_api.h"
#include "tests/application/application_harness.h"
#include "tests/support/lua_run.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

using Names = std::vector<std::string>;

// The engine's tables in the order they must appear. A group's tables appear together, in one
// registrar's step. Some tables are made before their own registrar fills them: the Application's
// step makes ResourcePackage and the World's step makes the tables of the world's members, so
// that the userdata those hand out always find their metatables.
const std::vector<Names> table_order = {
    {"Vector3", "Vector3Box", "Quaternion", "QuaternionBox", "Matrix4x4", "Matrix4x4Box", "Math",
     "LightUserData"},
    {"Application", "Window", "ResourcePackage"},
    {"World", "Storyteller", "PhysicsWorld", "OrvellaWorld", "ScatterSystem", "VideoPlayer"},
    {"LevelResource", "DynamicData"},
    {"Level"},
    {"Unit"},
    {"Camera"},
    {"Light"},
    {"LineObject"},
    {"Viewport"},
    {"ShadingEnvironment"},
    {"Material"},
    {"Mesh"},
    {"LODObject"},
    {"Swarm"},
    {"Mod", "Profiler", "FlatProfiler", "Script", "Localizer", "Utf8", "RefTracker"},
    {"Raycast", "Actor", "ActorBox", "Mover", "VectorField", "Vehicle"},
    {"Broadphase", "Flock", "AI", "NavigationMesh"},
    {"Gui", "Color"},
    {"Network", "GameSession", "RPC", "UnitSynchronizer"},
    {"LanClient", "LanLobby", "LanLobbyBrowser"},
    {"TerrainDecoration", "LandscapeDecoration", "Terrain", "Landscape"},
    {"DLC"},
    {"Orvella"},
    {"AnimationCurves"},
    {"CommandWindow"},
    {"BakedLighting"},
    {"DisplayAdapter"},
    {"SaveSystem"},
};

class ScriptApiTest : public testing::Test {
protected:
    ScriptApiTest() {
        Project project = bootable_project();
        project.settings += "win32 = { save_dir = \"" + (saves / "saves") + "\" }\n";
        harness = std::make_unique<ApplicationHarness>(project);
        app = &harness->start();
        environment = std::make_unique<LuaEnvironment>(default_allocator(), nullptr,
                                                       LuaEnvironmentSettings());
    }
    ~ScriptApiTest() override {
        unregister_script_api(*environment, app, script_allocator);
        shutdown_application_script_api();
        environment.reset();
        harness.reset();
    }

    // The names in Korvalin, sorted.
    std::set<std::string> registered() {
        std::string names = eval_lua(*environment,
                                     "(function() local t = {} "
                                     "for k in pairs(Korvalin or {}) do t[#t + 1] = k end "
                                     "table.sort(t) return table.concat(t, ' ') end)()",
                                     "tostring");
        std::istringstream words(names);
        std::set<std::string> result;
        for (std::string word; words >> word;)
            result.insert(word);
        return result;
    }

    TempDirectory saves;
    std::unique_ptr<ApplicationHarness> harness;
    Application* app = nullptr;
    TestAllocator script_allocator{"script"};
    std::unique_ptr<LuaEnvironment> environment;
};

TEST_F(ScriptApiTest, TablesAppearInTheFixedOrderFromVector3ToSaveSystem) {
    // The step in which each table first appears.
    std::map<std::string, size_t> first_step;
    const ScriptApiContext context{*environment, app, script_allocator};
    std::span<const ScriptApiStep> steps = script_api_steps();
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i](context);
        for (const std::string& name : registered())
            first_step.emplace(name, i);
    }

    size_t previous = 0;
    for (const Names& group : table_order) {
        SCOPED_TRACE(group.front());
        ASSERT_TRUE(first_step.count(group.front()));
        size_t step = first_step[group.front()];
        EXPECT_GE(step, previous);
        for (const std::string& name : group) {
            ASSERT_TRUE(first_step.count(name)) << name;
            EXPECT_EQ(first_step[name], step) << name;
        }
        previous = step;
    }

    // The math tables come first and alone; SaveSystem last and alone.
    const Names& math = table_order.front();
    for (const auto& [name, step] : first_step) {
        EXPECT_EQ(step == 0, std::find(math.begin(), math.end(), name) != math.end()) << name;
        EXPECT_EQ(step == steps.size() - 1, name == "SaveSystem") << name;
    }

    for (const Names& group : table_order) {
        for (const std::string& name : group) {
            EXPECT_EQ(eval_lua(*environment,
                               "type(" + name + ") == 'table' and Korvalin." + name + " == " +
                                   name + " and " + name + "._name",
                               "tostring"),
                      name);
        }
    }
}

TEST_F(ScriptApiTest, TablesTheGameExtensionsBeganKeepTheirFunctions) {
    // No adapters, whatever the host has.
    net::NetFaults before = net::set_net_faults(net::NetFaults{false, false, true, nullptr, 0});
    GameExtensionRegistrars registrars = {};
    registrars.network_mac_addresses = register_network_mac_addresses_script_api;
    register_game_script_extensions(*environment, script_allocator, registrars);
    register_script_api(*environment, app, script_allocator);
    EXPECT_EQ(eval_lua(*environment,
                       "type(Script.new_table) .. ' ' .. type(Script.load) .. ' ' .. "
                       "type(Network.mac_addresses) .. ' ' .. #Network.mac_addresses()",
                       "tostring"),
              "function function function 0");
    net::set_net_faults(before);
    // The Application's functions and the world's stay in one table each, whatever registered
    // into them later.
    EXPECT_EQ(eval_lua(*environment,
                       "type(Application.new_world) .. ' ' .. type(World.units) .. ' ' .. "
                       "type(Unit.alive) .. ' ' .. type(Viewport.set_rect)",
                       "tostring"),
              "function function function function");
}

} // namespace
} // namespace korvalin::test

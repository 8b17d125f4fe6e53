// A Lua environment with the math, World and AI tables over a WorldKit's world (the global w),
// with a unit resource "units/dot" of one node to spawn, and the world's navigation merge
// installed. Main thread; one fixture at a time (the kit's rule).
#pragma once

#include "ai/ai_script_api.h"
#include "ai/navigation_mesh.h"
#include "ai/world_navigation.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "tests/support/doubles/listed_worlds.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tests/support/test_allocator.h"
#include "world/world_script.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvalin::test {

struct AiScriptTest : ::testing::Test {
    AiScriptTest() {
        install_world_navigation();
        kit.add_unit("units/dot", "node root\n");
        kit.environment = &environment;
        kit.rebuild();
        host.listed.push_back(kit.world.get());
        register_math_tables(environment);
        register_world_script_api(environment, host);
        register_ai_script_api(environment, &kit.jobs.jobs, allocator);
        push_script_object(L, script_object_kind::world, kit.world.get());
        lua_setglobal(L, "w");
    }
    ~AiScriptTest() override {
        // Broadphases and flocks go back to the allocator, which then holds nothing.
        lua_gc(L, LUA_GCCOLLECT, 0);
        kit.world.reset();
    }

    std::string run(const std::string& source) { return run_lua(environment, source); }
    std::string eval(const std::string& expression) {
        return eval_lua(environment, expression, "tostring");
    }
    // Each call fails with an error holding its text.
    void expect_refused(const std::vector<std::pair<std::string, std::string>>& calls) {
        for (const auto& [call, error] : calls) {
            SCOPED_TRACE(call);
            std::string result = run(call);
            EXPECT_NE(result.find(error), std::string::npos) << result;
        }
    }
    // The mesh as the global name.
    void set_mesh(const char* name, NavigationMesh& mesh) {
        push_script_record(L, &mesh);
        lua_setglobal(L, name);
    }

    TestAllocator allocator{"ai"};
    WorldKit kit;
    LuaEnvironment environment{default_allocator(), &kit.resources.manager(),
                               LuaEnvironmentSettings()};
    lua_State* L = environment.state();
    ListedWorlds host;
};

} // namespace korvalin::test

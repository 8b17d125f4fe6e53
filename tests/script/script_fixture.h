// ScriptFixture: a LuaEnvironment over a counting allocator, with "lua" resources loaded from
// memory by a real resource manager, and the texts that reach its error callback.
#pragma once

#include "script/lua_environment.h"
#include "tests/support/lua_run.h"
#include "tests/support/memory_resources.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

class ScriptFixture : public testing::Test {
protected:
    ScriptFixture() { build(small_settings()); }
    ~ScriptFixture() override { environment.reset(); }

    static LuaEnvironmentSettings small_settings() {
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = 8;
        settings.max_temp_quaternion = 8;
        settings.max_temp_matrix4x4 = 8;
        return settings;
    }

    void build(const LuaEnvironmentSettings& settings) {
        environment.reset();
        environment = std::make_unique<LuaEnvironment>(allocator, &resources.manager(), settings);
        L = environment->state();
        environment->set_error_callback(
            [](LuaStack* window, u64 user) {
                const char* text = lua_tostring(window->L, -1);
                reinterpret_cast<ScriptFixture*>(user)->errors.push_back(text ? text : "");
            },
            reinterpret_cast<u64>(this));
    }

    // Compiles and runs source as the engine's own text; "" on success, else the error text.
    // The stack is left as it was.
    std::string run(const std::string& source) { return run_lua(*environment, source); }

    static std::string first_line(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }

    // The value of a Lua expression as text (tostring), the stack left as it was.
    std::string eval(const std::string& expression) {
        return eval_lua(*environment, expression, "tostring");
    }

    TestAllocator allocator;
    MemoryResources resources;
    std::unique_ptr<LuaEnvironment> environment;
    lua_State* L = nullptr;
    std::vector<std::string> errors;
};

} // namespace korvalin::test

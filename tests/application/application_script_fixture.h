// ApplicationScriptTest: a started Application (no rendering, the recording game) with every
// engine table registered into a Lua environment of the test's own, as the boot registers them,
// and helpers that run script text against them.
#pragma once

#include "application/script/application_script.h"
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "application/script/script_api.h"
#include "tests/application/application_harness.h"
#include "tests/support/lua_run.h"
#include "tests/support/test_allocator.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace korvalin::test {

// Sets (or, with null, removes) an environment variable for the object's life.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(saved_ ? saved_->c_str() : nullptr); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> saved_;
};

class ApplicationScriptTest : public testing::Test {
protected:
    ~ApplicationScriptTest() override { stop(); }

    Application& start(const Project& project = bootable_project(),
                       DataForm form = DataForm::unpacked,
                       std::vector<std::string> options = {"-no-rendering"}) {
        stop();
        harness = std::make_unique<ApplicationHarness>(project, form, options);
        app = &harness->start();
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 8;
        environment = std::make_unique<LuaEnvironment>(default_allocator(), nullptr, settings);
        L = environment->state();
        register_script_api(*environment, app, packages);
        EXPECT_EQ(run(describe_source), "");
        return *app;
    }

    // The scripts' packages go first, then the environment, then the application.
    void stop() {
        if (environment) {
            unregister_script_api(*environment, app, packages);
            shutdown_application_script_api();
            environment.reset();
        }
        harness.reset();
        app = nullptr;
    }

    // "" on success, else the error text.
    std::string run(const std::string& source) { return run_lua(*environment, source); }

    // describe() of the expression's value, or "error: " and the error text.
    std::string eval(const std::string& expression) {
        return eval_lua(*environment, expression, "describe");
    }

    void set_global(const char* name, void* light_userdata) {
        lua_pushlightuserdata(L, light_userdata);
        lua_setglobal(L, name);
    }

    // A value as text: tables with their keys sorted, so that results compare as strings.
    static constexpr const char* describe_source = R"(
        function describe(v)
            if type(v) ~= "table" then return tostring(v) end
            local keys = {}
            for k in pairs(v) do keys[#keys + 1] = k end
            table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
            local parts = {}
            for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. describe(v[k]) end
            return "{" .. table.concat(parts, " ") .. "}"
        end
    )";

    // What Application.resource_package makes comes from here; it must outlive the packages.
    TestAllocator packages{"script packages"};
    std::unique_ptr<ApplicationHarness> harness;
    Application* app = nullptr;
    std::unique_ptr<LuaEnvironment> environment;
    lua_State* L = nullptr;
};

} // namespace korvalin::test

// The master registrar's fixed order (application/script/script_api.h) as a list of steps, one per place in
// the order; register_script_api runs them all, one after another. A step calls the registrar of
// its tables and hands it what it needs: the environment, the application, the script
// allocator. The list is visible so that a test can run the steps one at a time and see what
// each adds.
//
// Main thread, during the boot. A step whose tables read the application does nothing without
// one.
#pragma once

#include <span>

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

struct ScriptApiContext {
    LuaEnvironment& environment;
    Application* application;
    Allocator& script_allocator;
};

using ScriptApiStep = void (*)(const ScriptApiContext& context);

std::span<const ScriptApiStep> script_api_steps();

} // namespace korvalin

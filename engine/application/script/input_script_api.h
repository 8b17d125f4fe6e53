// The input devices' script tables, registered from the application's input manager
// (input/device_script_tables.h).
//
// Called once during the script boot on the main thread, after the application built its input
// manager; the tables' closures hold its devices, so the manager outlives the environment. An
// application without an input manager registers nothing.
#pragma once

struct lua_State;

namespace korvalin {

class Application;

void register_input_script_api(lua_State* L, Application& application);

} // namespace korvalin

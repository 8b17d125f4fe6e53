// The master script registrar: every engine script table, registered into a new environment in
// one fixed order by the registrars of the subsystems that own them. A table that two registrars
// fill is made by the first and extended by the later one, so what the game's extension tables
// put in before (Script.new_table, Network.mac_addresses) stays beside what the engine adds.
//
// It lives in the application library, where every registrar is visible
// (application/script/script_api_steps.h holds the order); the registrars below it take only the
// inputs they need, never the application.
//
// Called by the script game on the main thread: register_script_api once during the boot, after
// the game's own extension tables; unregister_script_api at shutdown, before the environment is
// closed. Nothing fails. Without an application (a script game under test) the tables that read
// it are left out: Application, Window, World, LevelResource, DynamicData, Level and the input
// devices.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// From the math tables first to SaveSystem last. The script allocator holds what the scripts
// make through the tables: resource packages, data copies, navigation meshes, flocks.
void register_script_api(LuaEnvironment& environment, Application* application,
                         Allocator& script_allocator);
// Releases the scripts' raycast objects, and nothing else.
void unregister_script_api(LuaEnvironment& environment, Application* application,
                           Allocator& script_allocator);

} // namespace korvalin

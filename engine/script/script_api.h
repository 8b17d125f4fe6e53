// The master script registrar: every engine script table, registered into a new environment in
// one fixed order by the registrars of the subsystems that own them.
//
// Called by the script game on the main thread: register_script_api once during the boot, after
// the game's own extension tables; unregister_script_api at shutdown, before the environment is
// closed. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// Registers the tables built so far: the math tables first of all, then ResourcePackage, Mod,
// Profiler, Script, Localizer, Utf8 and RefTracker, then DLC, and SaveSystem last; the other subsystems' tables join as they
// are built.
void register_script_api(LuaEnvironment& environment, Application* application,
                         Allocator& script_allocator);
void unregister_script_api(LuaEnvironment& environment, Application* application,
                           Allocator& script_allocator);

} // namespace korvalin

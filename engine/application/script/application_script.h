// The Application script table: the scripts' handle on the running program.
//
// Registered by the script game during its boot, on the main thread; its functions run on the
// main thread inside Lua calls. The application is kept in a process-wide pointer that the
// functions read, so one application's tables are registered at a time. Nothing fails.
#pragma once

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;

// Stands in until the Application script table is built: only Application.quit, which sets the
// application's quit flag (the frame loop ends after the current frame).
void register_application_script_api(LuaEnvironment& environment, Application* application,
                                     Allocator& script_allocator);

} // namespace korvalin

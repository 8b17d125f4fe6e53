// The Orvella and OrvellaWorld script tables: the sound-event system's banks and parameters, and
// a world's sound events (triggering, stopping, parameters, sources).
//
// Registered once per environment by the master registrar on the main thread; it keeps the
// application, whose sound system the functions reach. Nothing fails.
#pragma once

namespace korvalin {

class Application;
class LuaEnvironment;

// Stands in until the tables are built: Orvella and OrvellaWorld exist and hold no functions.
void register_orvella_script_api(LuaEnvironment& environment, Application* application);

} // namespace korvalin

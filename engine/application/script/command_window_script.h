// The CommandWindow script table: a text console beside the game window. Scripts print lines to
// it, give it a title, take the lines the user types (update each frame, then read_line until it
// returns nothing) and let it go again. A thin layer over the process's one Console.
//
// Main thread only, inside Lua calls. Without a console (none was made for the process) open,
// close and update do nothing and read_line returns nothing; print always writes to standard
// output. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_command_window_script_api(LuaEnvironment& environment);

} // namespace korvalin

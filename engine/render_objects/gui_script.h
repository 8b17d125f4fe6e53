// The Gui script table's drawing functions: scripts draw into a gui they got from
// World.create_screen_gui or World.create_world_gui. Each creating function hands out the gui's
// next primitive id and returns it.
//
// Registered by register_gui_and_video_script_api once per environment; main thread only, where
// every call runs. Failure: the first argument must be a live gui (checked by its handle and
// tag), a text argument a string; anything else there raises a Lua error naming the function.
// Other arguments are read as the Lua API yields them; optional ones are recognised by their
// Lua type and, for math temporaries, their kind.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_gui_script_api(LuaEnvironment& environment);

} // namespace korvalin

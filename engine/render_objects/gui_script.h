// The Gui script table: scripts draw into a gui they got from World.create_screen_gui or
// World.create_world_gui, and measure text. Each creating function hands out the gui's next
// primitive id and returns it; its update_ twin redraws that id and its destroy_ twin removes it.
// Beside the table, the globals Vector2 and Rotation2D build the vectors and matrices it takes.
//
// Registered by register_gui_and_video_script_api once per environment; main thread only, where
// every call runs. Failure: the first argument must be a live gui (checked by its handle and
// tag), a text argument a string, an id an integer in u32 range, a video player a live one;
// anything else there raises a Lua error naming the function, and so does Gui.resolution for a
// viewport or window its host does not know. Other arguments are read as the Lua API yields them;
// optional ones are recognised by their Lua type and, for math temporaries, their kind.
// Rotation2D refuses a position or pivot that is no math temporary.
#pragma once

namespace korvalin {

class GuiScriptHost;
class LuaEnvironment;

// host (may be null: Gui.resolution then gives 0 x 0) must outlive the environment.
void register_gui_script_api(LuaEnvironment& environment, const GuiScriptHost* host);
void register_gui_globals(LuaEnvironment& environment);

} // namespace korvalin

// The Storyteller script table: scripts control the stories playing in a world (time, speed,
// loop mode and range, stop) through the full userdata World.storyteller returns.
//
// Registered by the master registrar during the boot, on the main thread. A
// storyteller argument must be the live userdata of a world's storyteller (a released world's
// reads as none) and ids and times numbers; anything else raises a Lua error naming the
// function. An id no story has is ignored: is_playing gives false, time and length 0.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_storyteller_script_api(LuaEnvironment& environment);

} // namespace korvalin

// The VideoPlayer script table: scripts control a world's video players (World.create_video_player
// hands them out as userdata of this kind) and start a sound event that plays a movie's audio.
//
//   VideoPlayer.trigger_orvella_event (player, sound world, event name, [source...]) -> playing
//     id, source id: the source is read as OrvellaWorld.trigger_event reads it (the world's
//     global source when none is given); -1 for none
//   has_audio, set_playback_speed (number), set_loop (boolean), number_of_frames,
//   current_frame, times_looped
//
// Registered with the gui tables once per environment on the main thread, where every call runs.
// A player whose userdata was cleared (the player destroyed or its world gone), a sound world
// that is none or gone, an event name that is no string or a speed that is no number raises a
// Lua error naming the function.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_video_player_script_api(LuaEnvironment& environment);

} // namespace korvalin

// The voice chat script tables: SteamVoip (rooms and clients, and the per-frame update that
// delivers the voice events to a table of callbacks), SteamVoipRoom (a hosted room's member list,
// by room id) and SteamVoipClient (a joined room, by its client object). Peer and room ids cross
// as "%llx" text.
//
// SteamVoip.update(callbacks) runs one voice step when the Network has a Steam backend and calls
// callbacks.room_member_added / room_member_removed / orvella_event_triggered (table, room id,
// member id [, playing id]) through the environment's pcall. room_member_added returns the sound
// world (an OrvellaWorld), the event name and the source (nothing: the world's global source; a
// unit [, node]; a Matrix4x4; a Vector3 [, Quaternion]; a source id); without a world or event
// the member is added without playback (logged), and a unit that is gone gives no source.
//
// Registered by register_steam_script_api on the main thread, over the services' SteamVoip and the
// program's NetworkScriptHost (both outlive the Lua state's use of the tables; without a SteamVoip
// the tables hold no functions). Every function runs on the main thread.
//
// Failure: voice needs a Steam transport, so create_room and join_room without a Steam backend
// raise a Lua error; update does nothing without a backend. A room id of no room hosted here, a
// client that is not joined (a SteamVoipClient is a script object trusted only while joined) and
// ids that are not hexadecimal text raise a Lua error naming the function. destroy_room of an
// unknown id and leave_room of a client already left change nothing. A client left inside an
// event reads as gone at once and is freed when the update returns.
#pragma once

namespace korvalin {

class LuaEnvironment;
class NetworkScriptHost;
class SteamVoip;

void register_voice_script_api(LuaEnvironment& environment, SteamVoip* voip,
                               NetworkScriptHost* host);

} // namespace korvalin

// What the network script tables share: the host of the bound function, the checked readers of
// their arguments and the session events delivered to a script's receiver. Every reader that
// refuses raises a Lua error naming "<Table>.<function>" and does not return.
//
// Used on the stack of one call of a bound function whose upvalue 1 is the NetworkScriptHost;
// main thread only.
#pragma once

#include "network/game_session.h"
#include "network/network_script_api.h"

#include <lua.hpp>

namespace korvalin {

NetworkScriptHost& network_script_host(lua_State* L);
// The host's Network; null when there is none.
Network* script_network(lua_State* L);
// The Network with an attached backend (and so a Connection), or null.
Network* script_network_with_backend(lua_State* L);

// A peer id at index: "%llx" text (a number is read as its text).
PeerId peer_argument(lua_State* L, i32 index, const char* function);
// A number at index, as a float.
f32 float_argument(lua_State* L, i32 index, const char* function);
// A string at index.
const char* text_argument(lua_State* L, i32 index, const char* function);
// A number at index, as an integer cut to 32 bits.
u32 integer_argument(lua_State* L, i32 index, const char* function);
// Pushes the text and returns 1; returns 0 (no result) for null.
int push_text_or_nothing(lua_State* L, const char* text);
// Pushes a new array (1-based) of the ids as texts.
void push_peer_id_array(lua_State* L, const PeerId* ids, u32 count);
// The object of the userdata of that kind at index while its kind's check finds it live
// (script/script_objects.h).
void* live_object_argument(lua_State* L, i32 index, const char* kind, const char* function);
template <class T> T& object_argument(lua_State* L, i32 index, const char* kind,
                                      const char* function) {
    return *static_cast<T*>(live_object_argument(L, index, kind, function));
}

// The live session of the GameSession value at index.
GameSession& session_argument(lua_State* L, i32 index, const char* function);
// A new GameSession value for the Network's current session.
void push_game_session(lua_State* L, Network& network);

// An event receiver over the script value at index, kept in the registry until the
// ScriptEventReceiver goes; one over a missing value raises the error.
class ScriptEventReceiver {
public:
    ScriptEventReceiver(lua_State* L, i32 index, const char* function);
    ~ScriptEventReceiver();
    ScriptEventReceiver(const ScriptEventReceiver&) = delete;
    ScriptEventReceiver& operator=(const ScriptEventReceiver&) = delete;

    const EventReceiver& events() const { return events_; }
    i32 reference() const { return reference_; }

private:
    lua_State* L_;
    i32 reference_;
    EventReceiver events_;
};

// The EventReceiver function: calls the receiver's function of the event's name, if it has one.
void dispatch_script_event(void* context, u32 object, GameSessionEvent event, PeerId peer);

// The synchronizer forgets a world the program released, so that nothing spawns into it.
void forget_released_world(lua_State* L, Network& network);

void register_game_session_table(LuaEnvironment& environment, NetworkScriptHost* host);
void register_unit_synchronizer_table(LuaEnvironment& environment, NetworkScriptHost* host);

} // namespace korvalin

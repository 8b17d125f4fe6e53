// The Network, RPC, GameSession and UnitSynchronizer script tables, and the LAN tables (the LAN
// functions of Network, LanClient, LanLobby, LanLobbyBrowser). Scripts start and stop a backend,
// run the game session and the frame step with a receiver for remote calls and session events,
// query and tune connections, read the network configuration, play in LAN lobbies and find them,
// and keep units synchronised.
//
// The program hands in what the tables reach of it through a NetworkScriptHost, which must outlive
// the Lua state's use of the tables (or the next registration); the Steam tables use the same
// host. Without a host the tables exist and hold no functions.
//
// Script callbacks run inside Network.update and update_receive (remote calls, session events) and
// inside the GameSession operations that take a receiver. A session, LAN client or lobby a callback
// ends, and the synchronizer's world a callback releases, read as gone at once and are destroyed
// when the outermost such call returns (network.h, world_script.h).
//
// Handles are checked before use, so a stale one raises a Lua error instead of touching freed
// memory: LanClient, LanLobby and LanLobbyBrowser values are script objects trusted only while
// the Network still holds the LAN client the script started and that lobby; a GameSession value
// carries its session's serial and is trusted only while the Network's session is that one; a
// UnitSynchronizer value only while it is the current session's. Wrong arguments (a name the
// configuration lacks, a value of the wrong kind) raise a Lua error naming the function. Functions
// that need a backend return nothing without one; Network.init_lan_client while a backend is
// attached, and Network.update or update_receive without a receiver, raise. A session operation
// the peer's place in the session does not allow (admitting or removing members on a peer that
// does not host, making a host of a member, taking over as host on a peer in no session) changes
// nothing and logs a line naming the function, as a script may ask it while a list is on its way.
//
// Registered once per environment by the master registrar on the main thread; every function
// runs on the main thread inside Lua calls.
#pragma once

#include "foundation/config/binary_config.h"
#include "network/peer_id.h"

#include <lua.hpp>

namespace korvalin {

class JobDispatcher;
class LuaEnvironment;
class Network;
class ResourceManager;
class World;

// What the network tables reach of the program. Main thread only.
class NetworkScriptHost {
public:
    // The program's Network; null when it has none.
    virtual Network* network() = 0;
    // Where "network_config" resources are found; null when there is none.
    virtual ResourceManager* resource_manager() = 0;
    // The settings root a backend is configured from.
    virtual BinaryConfigValue settings() = 0;
    // The dispatcher the network jobs run on; null when there is none.
    virtual JobDispatcher* job_dispatcher() = 0;
    // Whether the world is one the program still runs; decided without reading through it.
    virtual bool world_live(const World* world) = 0;
    // Releases a world whose release a script asked for inside a network step that was using it
    // (the session's unit synchronizer spawns into it), now that the step has ended.
    virtual void release_world(World& world) = 0;

protected:
    ~NetworkScriptHost() = default;
};

// Network (with RPC.__index over the host's Network), GameSession and UnitSynchronizer, in this
// order.
void register_network_script_api(LuaEnvironment& environment, NetworkScriptHost* host);
void register_lan_lobby_script_api(LuaEnvironment& environment, NetworkScriptHost* host);
// Before the Lua state closes: a LAN client a script started and left attached is shut down (its
// lobbies leave) and freed.
void unregister_network_script_api(NetworkScriptHost* host);

// A PeerId crosses into scripts as lower-case hexadecimal text without leading zeros.
void push_peer_id(lua_State* L, PeerId peer);
// The id of "%llx" text; false for anything that does not start with a hexadecimal digit.
bool parse_peer_id(const char* text, PeerId& peer);

} // namespace korvalin

// Remote calls by name: RPC.<name>(peer, ...) encodes the arguments of the configuration's message
// of that name and sends them to one peer; on the receiving peer receive_rpc calls the receiver
// object's function of that name with the sender and the decoded arguments.
//
// Payload (after the type byte 0): the message's index in the configuration's messages as 8 bits,
// the sender's 16-bit session id (low byte first) for a session-only message, the arguments in
// their wire form, zero fill to the byte. At most 1199 bytes, so that with the type byte it fills
// one 1200-byte message. Inside a game session the payload goes through the session (reliable, or
// queued by priority); without one it goes as a plain reliable message of the Connection.
//
// Ownership: nothing is owned. The RPC.__index closure holds the Network; each send closure holds
// the Network, its message record and the message name, and checks on every call that the record
// still belongs to the Network's configuration. A receiver holds a registry reference that its
// maker keeps and releases.
//
// Threads: the main thread (script calls, the Network's receive step).
//
// Failure: a send that cannot go raises a Lua error naming the message and sends nothing: a name
// the configuration lacks, no backend, a session-only message without a game session, an
// argument that does not convert (a missing vector or quaternion among them) and arguments that
// take more than 1199 bytes, or more than 1141 when the call goes reliably (the most a reliable
// message of the Connection carries with its type byte). Receiving never raises: an empty payload, an unknown index or a
// payload that runs past its block ends the block; a session-only message from another session
// or a non-member is logged and skipped; an error of the called function (or a receiver without
// it) goes to the environment's error handling and the next message is read.
#pragma once

#include "network/receive_callback.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;
class Network;

inline constexpr u32 max_rpc_payload = 1199;

// RPC.__index (table, name): a new send closure on every read.
int rpc_index(lua_State* L);
// Sets the RPC table's metatable __index to rpc_index over network.
void register_rpc_index(LuaEnvironment& environment, Network& network);
// The send closure's function, called as RPC.<name>(peer, ...): peer is "%llx" text.
int send_rpc(lua_State* L);

// The RpcReceiver function; context: rpc_receiver's.
const u8* receive_rpc(void* context, PeerId sender, const u8* data, u32 size);
// A receiver calling into the object at the registry reference on L's environment.
RpcReceiver rpc_receiver(lua_State* L, Network& network, i32 reference);

} // namespace korvalin

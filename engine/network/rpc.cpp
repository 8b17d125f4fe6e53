/*
 * Turns a script call on RPC into a bit-packed payload, and a received payload back into a call on
 * a script object. Reading a name from RPC runs rpc_index, which binds the message record, the
 * network and the name into a closure over send_rpc. On the other side rpc_receiver packs the
 * context that receive_rpc unpacks for each message. Both directions take the message layout from
 * the network's current configuration, so the peers' configurations must agree on the order of
 * messages and their argument types.
 */
#include "network/rpc.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/endpoint.h"
#include "network/field_encoding.h"
#include "network/field_value_lua.h"
#include "network/game_session.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/session_wire.h"
#include "script/lua_environment.h"

#include <cstdio>
#include <cstring>

namespace korvalin {
namespace {

// The extra byte in front leaves room for the type byte, so the call without a session can send
// the buffer without copying the payload.
constexpr u32 message_buffer_size = max_rpc_payload + 1;

struct ReceiverContext {
    lua_State* L;
    Network* network;
    i32 reference;
};
static_assert(sizeof(ReceiverContext) <= sizeof(RpcReceiver::context));

// The record still belongs to the Network's current configuration (a closure may outlive the
// backend it was made under, and a later configuration may sit at another address).
const RpcMessageType* live_message(Network& network, const RpcMessageType* message,
                                   const char* name) {
    const NetworkConfig* config = network.config();
    if (!config || !network.backend() || !network.connection())
        return nullptr;
    const RpcMessageType* first = config->messages.data();
    // The address is tested against the current array before message is dereferenced, since the
    // record may belong to a configuration that is gone. The name comparison then catches a
    // different message at the same address.
    if (message < first || message >= first + config->messages.size())
        return nullptr;
    return std::strcmp(message->name, name) == 0 ? message : nullptr;
}

// Looks the receiver's function up and calls it, inside the protected call: a receiver that is no
// table, or whose lookup raises, must not unwind through the receive step. Arguments: the message
// name, the receiver, the sender text, the decoded arguments.
int call_receiver(lua_State* L) {
    lua_getfield(L, 2, lua_tostring(L, 1));
    // The function takes the name's slot, which puts it below its arguments as lua_call needs.
    // With two decoded arguments the stack holds function, receiver, sender and the two values:
    // five entries, four of them arguments.
    lua_replace(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

} // namespace

int rpc_index(lua_State* L) {
    Network* network = static_cast<Network*>(lua_touserdata(L, lua_upvalueindex(1)));
    const char* name = luaL_checkstring(L, 2);
    const NetworkConfig* config = network->config();
    if (!config || !network->backend())
        return luaL_error(L, "RPC.%s: no network backend", name);
    // The lookup goes by hash alone, so the name is compared as well to refuse another message
    // whose hash is equal.
    const RpcMessageType* message = config->find_message(IdHash32(name).id);
    if (!message || std::strcmp(message->name, name) != 0)
        return luaL_error(L, "RPC.%s: the network configuration has no such message", name);
    // The push order fixes the upvalue numbers that send_rpc reads: 1 the record, 2 the network, 3
    // the name. The closure also keeps the name string alive.
    lua_pushlightuserdata(L, const_cast<RpcMessageType*>(message));
    lua_pushlightuserdata(L, network);
    lua_pushstring(L, name);
    lua_pushcclosure(L, send_rpc, 3);
    return 1;
}

void register_rpc_index(LuaEnvironment& environment, Network& network) {
    lua_State* L = environment.state();
    environment.get_or_create_table("RPC");
    // lua_getmetatable pushes nothing when there is no metatable, so one is made and a copy left
    // on the stack. Either way the metatable ends up on top of the RPC table, and an existing one
    // keeps its other fields.
    if (!lua_getmetatable(L, -1)) {
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setmetatable(L, -3);
    }
    lua_pushlightuserdata(L, &network);
    lua_pushcclosure(L, rpc_index, 1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 2);
}

int send_rpc(lua_State* L) {
    const char* name = lua_tostring(L, lua_upvalueindex(3));
    Network& network = *static_cast<Network*>(lua_touserdata(L, lua_upvalueindex(2)));
    const RpcMessageType* message = live_message(
        network, static_cast<const RpcMessageType*>(lua_touserdata(L, lua_upvalueindex(1))), name);
    if (!message)
        return luaL_error(L, "RPC.%s: no network backend with this message", name);
    const NetworkConfig& config = *network.config();
    GameSession* session = network.game_session();
    if (message->session_only && !session)
        return luaL_error(L, "RPC.%s: a session-only message needs a game session", name);

    unsigned long long target = 0;
    // The peer text is read as hexadecimal, so "ff" gives 255; text that does not start with a hex
    // number leaves target at 0.
    std::sscanf(luaL_checkstring(L, 1), "%llx", &target);

    u8 message_bytes[message_buffer_size];
    u8* payload = message_bytes + 1;
    BitStream stream;
    stream.init(payload, max_rpc_payload);
    // The record's offset in the message array is its index on the wire, and receive_rpc uses that
    // number on its own array.
    stream.write_bits(u32(message - config.messages.data()), 8);
    if (message->session_only)
        stream.write_bits(session->session_id() & 0xFFFF, 16);
    char what[rpc_message_name_size + 32];
    for (u32 k = 0; k < message->arguments.size(); ++k) {
        // Script argument 1 is the peer, so message argument k sits at stack index k + 2, and the
        // label for errors uses the same number.
        std::snprintf(what, sizeof what, "RPC.%s argument %u", name, k + 2);
        encode_lua_value(L, i32(k + 2), config, config.types[message->arguments[k]], stream,
                         what);
    }
    // The last partial byte has to be written out before the overflow test and the byte count, or
    // neither would cover it.
    stream.flush();
    if (stream.overflowed())
        return luaL_error(L, "RPC.%s: the arguments take more than %d bytes", name,
                          i32(max_rpc_payload));
    u32 size = stream.bytes_used();
    // The Connection drops a reliable message longer than its reliable section without a word:
    // such a call is refused here instead of being lost.
    bool reliable = !session || message->reliable;
    // The added 1 is the type byte, which counts towards the section limit but is not part of
    // size.
    if (reliable && size + 1 > max_reliable_section)
        return luaL_error(L, "RPC.%s: the arguments take more than %d bytes", name,
                          i32(max_reliable_section - 1));
    if (session) {
        // The session gets the payload without a type byte; only the path below fills
        // message_bytes[0].
        session->send_rpc_payload(target, payload, size, message->reliable, message->priority);
    } else {
        // Without a session every call is reliable, whatever the message says.
        message_bytes[0] = session_remote_call;
        network.connection()->send_reliable(target, message_bytes, size + 1);
    }
    return 0;
}

RpcReceiver rpc_receiver(lua_State* L, Network& network, i32 reference) {
    RpcReceiver receiver;
    receiver.function = &receive_rpc;
    ReceiverContext context{L, &network, reference};
    // The context is copied as bytes and holds bare pointers, so the Lua state and the network
    // must outlive every copy of the receiver.
    std::memcpy(receiver.context, &context, sizeof context);
    return receiver;
}

const u8* receive_rpc(void* context_bytes, PeerId sender, const u8* data, u32 size) {
    ReceiverContext context;
    std::memcpy(&context, context_bytes, sizeof context);
    const NetworkConfig* config = context.network->config();
    if (size == 0 || !config)
        return nullptr;
    BitStream stream;
    stream.init(const_cast<u8*>(data), size);
    u32 index = stream.read_bits(8);
    if (index >= config->messages.size())
        return nullptr;
    const RpcMessageType& message = config->messages[index];

    if (message.session_only) {
        // These 16 bits must be read even for a message that will be ignored, because the
        // arguments start after them.
        u32 id = stream.read_bits(16);
        GameSession* session = context.network->game_session();
        if (!session || id != (session->session_id() & 0xFFFF) || !session->in_session(sender)) {
            log_info("Network",
                     "Ignoring message %s from wrong session %x or from non-session peer %llx",
                     message.name, id, (unsigned long long)sender);
            // The arguments are still stepped over, as the return value has to point at whatever
            // follows this message in the block.
            skip_rpc_arguments(*config, message, stream);
            return stream.overflowed() ? nullptr : data + stream.bytes_used();
        }
    }

    lua_State* L = context.L;
    i32 top = lua_gettop(L);
    // Raw pushes do not grow the Lua stack, so room is reserved first for the arguments, the four
    // fixed entries and some spare.
    if (!lua_checkstack(L, i32(message.arguments.size()) + 8))
        return nullptr;
    // The name, receiver and sender must follow the function in this order, since call_receiver
    // finds them at indexes 1, 2 and 3.
    lua_pushcfunction(L, call_receiver);
    lua_pushstring(L, message.name);
    lua_rawgeti(L, LUA_REGISTRYINDEX, context.reference);
    char text[24];
    std::snprintf(text, sizeof text, "%llx", (unsigned long long)sender);
    lua_pushstring(L, text);
    for (u32 type : message.arguments)
        decode_rpc_argument(L, *config, config->types[type], stream);
    // Dropping the fill bits comes before the byte count, so that the returned position is the
    // first whole byte after the message.
    stream.align();
    // A payload cut short is not delivered with made-up values: it ends the block.
    if (stream.overflowed()) {
        lua_settop(L, top);
        return nullptr;
    }
    // The argument count is all that was pushed except call_receiver itself: from an empty stack,
    // two message arguments make six entries and a count of 5.
    LuaEnvironment::from_state(L)->pcall(L, false, lua_gettop(L) - top - 1, 0);
    // The stack goes back to its earlier height whatever the call left on it, and the position is
    // returned even if the called function failed.
    lua_settop(L, top);
    return data + stream.bytes_used();
}

} // namespace korvalin

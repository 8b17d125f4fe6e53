// The LAN functions of the Network table and the LanClient, LanLobby and LanLobbyBrowser tables
// (network_script_api.h says what is accepted).
#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "network/connection.h"
#include "network/lan/lan_client.h"
#include "network/lan/lan_lobby.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/network_script_arguments.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"

#include <cstring>
#include <iterator>

namespace korvalin {
namespace {

constexpr const char* client_kind = "LanClient";
constexpr const char* lobby_kind = "LanLobby";
constexpr const char* browser_kind = "LanLobbyBrowser";

// The LAN client a script started and the Network it is attached to; the process has one Lua
// state with these tables at a time (script_objects.h).
LanClient* script_client = nullptr;
Network* client_network = nullptr;

// The client a script started, while it is still the Network's backend.
LanClient* live_client() {
    // script_client is tested first because client_network is null until a client is attached; the
    // two are set and reset together. The client pointer is only compared here, not followed.
    return script_client && client_network->backend() == script_client ? script_client : nullptr;
}

// The null test is needed: live_client returns null when no client is attached, and a null object
// would then compare equal and pass as live.
bool client_live(const void* object, const void*) {
    return object && object == live_client();
}

// The browser is part of what the client gives out, so without a live client the answer is false
// before lobby_browser is called.
bool browser_live(const void* object, const void*) {
    LanClient* client = live_client();
    return client && object == &client->lobby_browser();
}

// A lobby is a LAN one while the script's LAN client is the backend: lobbies need its transport.
bool lobby_live(const void* object, const void*) {
    // The object is compared by address with the lobbies the Network holds now and is not
    // dereferenced, so a pointer to a destroyed lobby can be asked about. It was pushed as a
    // LanLobby* and is matched against a NetworkLobby*, so both must be the same address:
    // NetworkLobby has to stay at the start of LanLobby.
    if (!object || !live_client())
        return false;
    for (NetworkLobby* lobby : client_network->lobbies()) {
        if (lobby == object)
            return true;
    }
    return false;
}

// The lobby is argument 1, so functions that use this count their own arguments from 2.
LanLobby& lobby_argument(lua_State* L, const char* function) {
    return object_argument<LanLobby>(L, 1, lobby_kind, function);
}

LanLobbyBrowser& browser_argument(lua_State* L, const char* function) {
    return object_argument<LanLobbyBrowser>(L, 1, browser_kind, function);
}

// Lobbies, browsers and the client read as gone from now on, wherever a script keeps them.
void clear_lan_objects(lua_State* L, Network& network, LanClient& client) {
    // Has to run while the Network still lists its lobbies and the client still exists, as both
    // are read to find the objects to clear.
    for (NetworkLobby* lobby : network.lobbies())
        clear_script_object(L, lobby_kind, lobby);
    clear_script_object(L, browser_kind, &client.lobby_browser());
    clear_script_object(L, client_kind, &client);
}

// Inside a callback of the Network's step the client is freed when the step ends; it reads as
// gone at once.
void shutdown_client(lua_State* L, Network& network, LanClient& client) {
    // L is null when the script API is being unregistered. No object is cleared then, but the
    // liveness checks above still answer false once script_client is reset.
    if (L)
        clear_lan_objects(L, network, client);
    // Reset ahead of shutdown_backend, so that code running during the shutdown already finds no
    // live client.
    script_client = nullptr;
    client_network = nullptr;
    BackendRelease release;
    // May run after this function has returned, so it captures nothing and finds the Network
    // through the context. The client must go back to the Network's allocator, the one
    // network_init_lan_client made it from.
    release.function = [](NetworkBackend* backend, void* context) {
        delete_object(static_cast<Network*>(context)->allocator(),
                      static_cast<LanClient*>(backend));
    };
    release.context = &network;
    network.shutdown_backend(release);
}

// Network, LAN part.

int network_init_lan_client(lua_State* L) {
    // luaL_error does not return to its caller, so the checks that can fail come before the client
    // is made, and the one failure after that frees it first.
    const char* function = "Network.init_lan_client";
    const char* name = text_argument(L, 1, function);
    u32 port = lua_isnoneornil(L, 2) ? 0 : integer_argument(L, 2, function);
    // A given id is read as a 32-bit integer and sign-extended, so -1 is the invalid id.
    PeerId peer = lua_isnoneornil(L, 3) ? random_seed_64()
                                        : PeerId(i64(i32(integer_argument(L, 3, function))));
    NetworkScriptHost& host = network_script_host(L);
    Network* network = host.network();
    ResourceManager* resources = host.resource_manager();
    JobDispatcher* dispatcher = host.job_dispatcher();
    if (!network || !resources || !dispatcher)
        return luaL_error(L, "%s: the program has no network.", function);
    // script_client has room for one client, and a backend of any other kind blocks the call too.
    if (network->backend())
        return luaL_error(L, "%s: a network backend is attached already.", function);
    const NetworkConfig* config = resources->get<NetworkConfig>(IdHash64(name).id);
    if (!resource_present(config))
        return luaL_error(L, "%s: no network_config '%s' is loaded.", function, name);
    auto* client = make_object<LanClient>(network->allocator(), port, peer, network->allocator());
    // On success the client is the Network's, to be freed through the release function in
    // shutdown_client; on failure it is still this function's to free.
    if (!network->init_backend(client, *dispatcher, config, host.settings(), false)) {
        delete_object(network->allocator(), client);
        return luaL_error(L, "%s: the LAN client could not be attached.", function);
    }
    // Both are set before the object reaches the script, since client_live takes the client for
    // gone until then.
    script_client = client;
    client_network = network;
    push_script_object(L, client_kind, client);
    return 1;
}

int network_shutdown_lan_client(lua_State* L) {
    LanClient& client =
        object_argument<LanClient>(L, 1, client_kind, "Network.shutdown_lan_client");
    shutdown_client(L, *script_network(L), client);
    return 0;
}

// The client whose transport a new lobby uses, when it is this host's Network's.
LanClient* client_for_lobby(lua_State* L) {
    // Null covers three cases: no client was started, it is no longer the backend, or it is
    // attached to the Network of another host. The create and join functions then return no value
    // instead of raising an error.
    LanClient* client = live_client();
    return client && client_network == script_network(L) ? client : nullptr;
}

// The lobby is added first because lobby_live looks for it in the Network's list; an object for a
// lobby not yet listed would read as gone.
int push_new_lobby(lua_State* L, LanLobby* lobby) {
    script_network(L)->add_lobby(lobby);
    push_script_object(L, lobby_kind, lobby);
    return 1;
}

int network_create_lan_lobby(lua_State* L) {
    const char* function = "Network.create_lan_lobby";
    u32 port = integer_argument(L, 1, function);
    u32 max_members = integer_argument(L, 2, function);
    // Arguments are read and the client is found before make_object, so a call that stops at
    // either leaves no lobby behind.
    LanClient* client = client_for_lobby(L);
    if (!client)
        return 0;
    Network& network = *script_network(L);
    auto* lobby = make_object<LanLobby>(network.allocator(), network.allocator(),
                                        *network.connection(), client->lan_transport(),
                                        network.peer_id());
    lobby->create(port, max_members);
    return push_new_lobby(L, lobby);
}

int network_join_lan_lobby(lua_State* L) {
    const char* function = "Network.join_lan_lobby";
    const char* text = text_argument(L, 1, function);
    // The result of parse is used below without a test for failure, so malformed text has to be
    // turned away here.
    if (!SocketAddress::is_valid_text(text))
        return luaL_error(L, "%s: '%s' is not an address a.b.c.d:port.", function, text);
    u32 local_port = lua_isnoneornil(L, 2) ? 0 : integer_argument(L, 2, function);
    LanClient* client = client_for_lobby(L);
    if (!client)
        return 0;
    Network& network = *script_network(L);
    auto* lobby = make_object<LanLobby>(network.allocator(), network.allocator(),
                                        *network.connection(), client->lan_transport(),
                                        network.peer_id());
    lobby->join(local_port, SocketAddress::parse(text));
    return push_new_lobby(L, lobby);
}

int network_leave_lan_lobby(lua_State* L) {
    LanLobby& lobby = lobby_argument(L, "Network.leave_lan_lobby");
    Network& network = *script_network(L);
    // Cleared before the lobby is destroyed, because the clearing goes by the lobby's address and
    // the reference is dead afterwards.
    clear_script_object(L, lobby_kind, &lobby);
    network.destroy_lobby(&lobby);
    return 0;
}

// LanClient.

int client_lobby_browser(lua_State* L) {
    LanClient& client = object_argument<LanClient>(L, 1, client_kind, "LanClient.lobby_browser");
    push_script_object(L, browser_kind, &client.lobby_browser());
    return 1;
}

// LanLobby.

int lobby_state(lua_State* L) {
    lua_pushinteger(L, lobby_argument(L, "LanLobby.state").state());
    return 1;
}

int lobby_set_data(lua_State* L) {
    const char* function = "LanLobby.set_data";
    LanLobby& lobby = lobby_argument(L, function);
    lobby.set_data(text_argument(L, 2, function), text_argument(L, 3, function));
    return 0;
}

int lobby_data(lua_State* L) {
    LanLobby& lobby = lobby_argument(L, "LanLobby.data");
    return push_text_or_nothing(L, lobby.data(text_argument(L, 2, "LanLobby.data")));
}

int lobby_set_game_session_host(lua_State* L) {
    const char* function = "LanLobby.set_game_session_host";
    LanLobby& lobby = lobby_argument(L, function);
    // Nil or no argument stores 0, the value lobby_game_session_host treats as no host and answers
    // with no value.
    lobby.set_game_session_host(lua_isnoneornil(L, 2) ? 0 : peer_argument(L, 2, function));
    return 0;
}

int lobby_game_session_host(lua_State* L) {
    PeerId host = lobby_argument(L, "LanLobby.game_session_host").game_session_host();
    if (host == 0)
        return 0;
    push_peer_id(L, host);
    return 1;
}

int lobby_lobby_host(lua_State* L) {
    push_peer_id(L, lobby_argument(L, "LanLobby.lobby_host").lobby_host());
    return 1;
}

int lobby_members(lua_State* L) {
    LanLobby& lobby = lobby_argument(L, "LanLobby.members");
    lua_createtable(L, i32(lobby.num_members()), 0);
    for (u32 i = 0; i < lobby.num_members(); ++i) {
        push_peer_id(L, lobby.member(i).peer);
        // Lua arrays start at 1, so member 0 lands at key 1. lobby_kick counts from 0 instead: the
        // entry at key 3 is kicked with index 2.
        lua_rawseti(L, -2, i32(i) + 1);
    }
    return 1;
}

int lobby_kick(lua_State* L) {
    const char* function = "LanLobby.kick";
    LanLobby& lobby = lobby_argument(L, function);
    // lua_type is used rather than lua_isnumber, which also accepts strings that look like
    // numbers: a peer id given as digits must reach peer_argument and not be taken for an index.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_Number index = lua_tonumber(L, 2);
        // The range is checked before the cast, since converting a negative or too large double to
        // u32 is undefined. With 3 members, 1.7 is cut to 1 and kicks the second, while 3, -1 and
        // NaN do nothing.
        if (index >= 0 && index < lobby.num_members())
            lobby.kick(lobby.member(u32(index)).peer);
        return 0;
    }
    lobby.kick(peer_argument(L, 2, function));
    return 0;
}

int lobby_set_member_data(lua_State* L) {
    const char* function = "LanLobby.set_member_data";
    LanLobby& lobby = lobby_argument(L, function);
    lobby.set_member_data(text_argument(L, 2, function), text_argument(L, 3, function));
    return 0;
}

int lobby_own_data(lua_State* L) {
    LanLobby& lobby = lobby_argument(L, "LanLobby.own_data");
    return push_text_or_nothing(L, lobby.own_data(text_argument(L, 2, "LanLobby.own_data")));
}

int lobby_member_data(lua_State* L) {
    const char* function = "LanLobby.member_data";
    LanLobby& lobby = lobby_argument(L, function);
    // Read into a local so that argument 2 is checked before argument 3; inside one call C++
    // leaves the order open.
    PeerId peer = peer_argument(L, 2, function);
    return push_text_or_nothing(L, lobby.member_data(peer, text_argument(L, 3, function)));
}

// LanLobbyBrowser.

int browser_refresh(lua_State* L) {
    LanLobbyBrowser& browser = browser_argument(L, "LanLobbyBrowser.refresh");
    // While a search is running the browser ignores the call, and the script is not told;
    // is_refreshing tells beforehand.
    browser.refresh(integer_argument(L, 2, "LanLobbyBrowser.refresh"));
    return 0;
}

int browser_num_lobbies(lua_State* L) {
    lua_pushinteger(L, browser_argument(L, "LanLobbyBrowser.num_lobbies").num_lobbies());
    return 1;
}

int browser_lobby(lua_State* L) {
    LanLobbyBrowser& browser = browser_argument(L, "LanLobbyBrowser.lobby");
    if (lua_type(L, 2) != LUA_TNUMBER)
        return luaL_error(L, "LanLobbyBrowser.lobby: argument 2 must be an index.");
    lua_Number index = lua_tonumber(L, 2);
    // Indices count from 0. The negated test also catches NaN, and it keeps the cast below in
    // range. An index that was good before a refresh can be past the end now, which gives no value
    // rather than an error.
    if (!(index >= 0 && index < browser.num_lobbies()))
        return 0;
    const LanLobbyInfo& info = browser.lobby(u32(index));
    // The table is a snapshot: lua_pushlstring copies the bytes, so a later refresh does not
    // change what the script holds.
    lua_newtable(L);
    // Pair by pair in block order; a received block may end without its NULs, so every text is
    // read only as far as the block goes.
    const char* at = reinterpret_cast<const char*>(info.data.data());
    const char* end = at + info.data.size();
    // Returns the text at the cursor and moves past its NUL, or to the end if there is none. For
    // the 7 bytes "map", NUL, "ice", the first call gives length 3 and moves to offset 4; the
    // second finds no NUL, gives length 7 - 4 = 3 and stops at the end. A call at the end gives
    // length 0, so a key without a value gets an empty one.
    auto next_text = [&](size_t& length) -> const char* {
        const char* text = at;
        const char* nul = static_cast<const char*>(std::memchr(at, 0, size_t(end - at)));
        length = size_t((nul ? nul : end) - at);
        at = nul ? nul + 1 : end;
        return text;
    };
    // Each pass moves the cursor by at least one byte, so the loop ends for any content. An empty
    // block is not entered, and of a repeated key the last value stays.
    while (at < end) {
        size_t key_length, value_length;
        const char* key = next_text(key_length);
        const char* value = next_text(value_length);
        lua_pushlstring(L, key, key_length);
        lua_pushlstring(L, value, value_length);
        lua_rawset(L, -3);
    }
    char address[socket_address_text_size];
    info.address.format(address, sizeof address);
    lua_pushstring(L, address);
    // Set after the pairs, so that the address the answer came from replaces an "address" key in
    // the host's data.
    lua_setfield(L, -2, "address");
    return 1;
}

int browser_is_refreshing(lua_State* L) {
    lua_pushboolean(L, browser_argument(L, "LanLobbyBrowser.is_refreshing").is_refreshing());
    return 1;
}

struct Binding {
    const char* table;
    const char* name;
    lua_CFunction function;
};

constexpr Binding lan_functions[] = {
    {"Network", "init_lan_client", network_init_lan_client},
    {"Network", "shutdown_lan_client", network_shutdown_lan_client},
    {"Network", "create_lan_lobby", network_create_lan_lobby},
    {"Network", "join_lan_lobby", network_join_lan_lobby},
    {"Network", "leave_lan_lobby", network_leave_lan_lobby},
    {client_kind, "lobby_browser", client_lobby_browser},
    {lobby_kind, "state", lobby_state},
    {lobby_kind, "set_data", lobby_set_data},
    {lobby_kind, "data", lobby_data},
    {lobby_kind, "set_game_session_host", lobby_set_game_session_host},
    {lobby_kind, "game_session_host", lobby_game_session_host},
    {lobby_kind, "lobby_host", lobby_lobby_host},
    {lobby_kind, "members", lobby_members},
    {lobby_kind, "kick", lobby_kick},
    {lobby_kind, "set_member_data", lobby_set_member_data},
    {lobby_kind, "own_data", lobby_own_data},
    {lobby_kind, "member_data", lobby_member_data},
    {browser_kind, "refresh", browser_refresh},
    {browser_kind, "num_lobbies", browser_num_lobbies},
    {browser_kind, "lobby", browser_lobby},
    {browser_kind, "is_refreshing", browser_is_refreshing},
};
// Stops the build when a row is added or removed without this count being changed along with it.
static_assert(std::size(lan_functions) == 21);

} // namespace

void register_lan_lobby_script_api(LuaEnvironment& environment, NetworkScriptHost* host) {
    for (const char* table : {client_kind, lobby_kind, browser_kind})
        environment.register_table(table);
    // Without a host the three tables exist but get no functions, constants or object kinds.
    if (!host)
        return;
    register_script_object_kind(environment, client_kind, client_live, nullptr);
    register_script_object_kind(environment, lobby_kind, lobby_live, nullptr);
    register_script_object_kind(environment, browser_kind, browser_live, nullptr);
    for (const Binding& binding : lan_functions)
        environment.register_function(binding.table, binding.name, binding.function, host);
    // The position is the value: CREATING is 0 and FAILED is 3. lobby_state pushes the lobby's
    // state as a bare number, so this order has to follow the values state() returns.
    const char* states[] = {"CREATING", "JOINING", "JOINED", "FAILED"};
    for (u32 i = 0; i < 4; ++i)
        environment.register_number_constant(lobby_kind, states[i], i);
}

void unregister_network_script_api(NetworkScriptHost* host) {
    // The Network is compared as well, so that unregistering one host does not shut down a client
    // attached to another host's Network.
    LanClient* client = live_client();
    if (host && client && client_network == host->network())
        shutdown_client(nullptr, *client_network, *client);
}

} // namespace korvalin

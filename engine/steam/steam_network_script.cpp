/*
 * Connects Lua to the Steam client and game server backends, the two browsers inside the client,
 * game server joins and ping threads. A script starts one backend, which is attached to the host's
 * Network and remembered in a process-wide state; liveness tests compare script values with that
 * state by address. Binding functions resolve argument 1 to a live object, check the rest and
 * forward the call. Whatever is destroyed has its script value cleared first while Lua is still in
 * use. Registration fills the state and installs the tables, and the release function ends the
 * ping threads, shuts the backend down and empties the state.
 */
#include "steam/steam_network_script.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_registry.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/network_script_arguments.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "network/connection.h"
#include "network/lan/socket_address.h"
#include "steam/steam_backends.h"
#include "steam/steam_client.h"
#include "steam/steam_game_server.h"
#include "steam/steam_game_server_lobby.h"
#include "steam/steam_game_server_lobby_script.h"
#include "steam/steam_game_server_script.h"
#include "steam/steam_lobby_script.h"
#include "steam/steam_ping_thread.h"
#include "foundation/text/string_helpers.h"

#include <iterator>
#include <span>

namespace korvalin {
namespace {

// The kind strings are also the Lua table names, so registering a table, pushing a value and
// clearing it must all use the same constant.
constexpr const char* client_kind = "SteamClient";
constexpr const char* lobby_browser_kind = "SteamLobbyBrowser";
constexpr const char* server_browser_kind = "SteamServerBrowser";
constexpr const char* ping_thread_kind = "SteamPingThread";
// Made and checked by their own tables (steam_game_server_script.h,
// steam_game_server_lobby_script.h).
constexpr const char* server_kind = "SteamGameServer";
constexpr const char* join_kind = "SteamGameServerLobby";

// A ping thread a script made, on the list of the live ones.
struct ScriptPingThread {
    ScriptPingThread(ThreadRegistry& registry, steamworks::SteamNetworkingApi* networking)
        : thread(registry, networking) {}
    // Script values point at the surrounding node, which is what the list search compares;
    // ping_thread_argument steps from the node to this member.
    SteamPingThread thread;
    // Links to the thread made before this one, as new nodes go in at the head.
    ScriptPingThread* next = nullptr;
};

// What the functions reach, process-wide: one program's tables are registered at a time
// (script_objects.h).
struct ScriptState {
    NetworkScriptHost* host = nullptr;
    // Ping threads are made and freed with this allocator, so it must stay the same while any of
    // them is on the list.
    Allocator* script_allocator = nullptr;
    // The Steam backend (client or game server) a script started and the Network it is attached
    // to.
    NetworkBackend* backend = nullptr;
    // Set and cleared together with backend; live_backend follows it without a test of its own
    // once backend is set.
    Network* backend_network = nullptr;
    // Head of the list of live ping threads, null when there is none.
    ScriptPingThread* ping_threads = nullptr;
};
ScriptState state;

// The remembered backend counts only while its Network still has it attached. If the Network has
// dropped it or taken another one, the result is null and the values that depend on it read as
// dead.
NetworkBackend* live_backend() {
    return state.backend && state.backend_network->backend() == state.backend ? state.backend
                                                                              : nullptr;
}

SteamClient* live_client() {
    // Gives null both without a backend and when the live one is a game server.
    return dynamic_cast<SteamClient*>(live_backend());
}

bool client_live(const void* object, const void*) {
    return object && object == live_client();
}

bool lobby_browser_live(const void* object, const void*) {
    SteamClient* client = live_client();
    // The browser is a part of the client, so its address is valid for as long as the client is
    // live.
    return client && object == &client->lobby_browser();
}

bool ping_thread_live(const void* object, const void*) {
    // Searches by address and does not touch the object, so a value whose thread is already freed
    // can be tested.
    for (ScriptPingThread* live = state.ping_threads; live; live = live->next) {
        if (live == object)
            return true;
    }
    return false;
}

// The backend's lobbies, join objects, browsers and the backend read as gone from now on,
// wherever a script keeps them; then it is shut down and freed.
void shutdown_backend(lua_State* L, Network& network, NetworkBackend& backend) {
    // The final release passes no Lua state, and then no script values are cleared.
    if (L) {
        // The lobbies have to be forgotten before the shutdown below, because it destroys them and
        // their addresses could be reused by later objects.
        forget_steam_lobby_objects(L, network);
        if (auto* client = dynamic_cast<SteamClient*>(&backend)) {
            clear_script_object(L, lobby_browser_kind, &client->lobby_browser());
            clear_script_object(L, server_browser_kind, &client->server_browser());
            clear_script_object(L, client_kind, client);
        } else {
            clear_script_object(L, server_kind, &backend);
        }
    }
    // Inside a callback of a network step the backend is freed when the step ends.
    BackendRelease release;
    // The lambda captures nothing, so the Network travels in context. Its allocator made the
    // backend and must be the one that frees it, and the Network has to be there when the release
    // runs.
    release.function = [](NetworkBackend* gone, void* context) {
        delete_object(static_cast<Network*>(context)->allocator(), gone);
    };
    release.context = &network;
    network.shutdown_backend(release);
    // Forgotten at once even when the freeing is put off, so live_backend gives null from here on.
    state.backend = nullptr;
    state.backend_network = nullptr;
}

void destroy_ping_thread(ScriptPingThread* thread) {
    // Walking by the address of each link lets the head and the later nodes be unlinked in the
    // same way. Removing B from A, B, C writes C into A's next; removing A writes B into the list
    // head.
    for (ScriptPingThread** at = &state.ping_threads; *at; at = &(*at)->next) {
        if (*at == thread) {
            *at = thread->next;
            break;
        }
    }
    // Freed only after it is off the list. This function does not touch script values, so a caller
    // with a Lua state clears the value first.
    delete_object(*state.script_allocator, thread);
}

// Network, Steam part.

// The host's Network, ready for a new backend, and the configuration named at index 1.
struct BackendStart {
    // All three are filled from checked lookups: start_backend raises a Lua error before returning
    // if one is missing.
    Network* network;
    JobDispatcher* dispatcher;
    const NetworkConfig* config;
};

// Collects and checks what a new backend needs. It runs before the backend is allocated, because
// luaL_error does not return and an object made earlier would not be freed.
BackendStart start_backend(lua_State* L, const char* function) {
    const char* name = text_argument(L, 1, function);
    NetworkScriptHost& host = network_script_host(L);
    Network* network = host.network();
    ResourceManager* resources = host.resource_manager();
    JobDispatcher* dispatcher = host.job_dispatcher();
    if (!network || !resources || !dispatcher)
        luaL_error(L, "%s: the program has no network.", function);
    // A Network holds one backend at a time, so the running one must be shut down before another
    // is started.
    if (network->backend())
        luaL_error(L, "%s: a network backend is attached already.", function);
    // Configurations are looked up by the hash of their name; the text itself is kept for the
    // error message.
    const NetworkConfig* config = resources->get<NetworkConfig>(IdHash64(name).id);
    if (!resource_present(config))
        luaL_error(L, "%s: no network_config '%s' is loaded.", function, name);
    return {network, dispatcher, config};
}

// Attaches the backend, or frees it and raises the error.
void attach_backend(lua_State* L, const BackendStart& start, NetworkBackend* backend,
                    bool server, const char* function) {
    // Handles a failed allocation here so that both init functions can pass on the result of
    // make_object unchecked.
    if (!backend)
        luaL_error(L, "%s: out of memory.", function);
    if (!start.network->init_backend(backend, *start.dispatcher, start.config,
                                     network_script_host(L).settings(), server)) {
        // The freeing must come before luaL_error, which leaves the function for good.
        delete_object(start.network->allocator(), backend);
        luaL_error(L, "%s: the backend could not be attached.", function);
    }
    // Recorded only after a successful attach. From here the liveness tests accept the backend, so
    // the init functions push its value afterwards.
    state.backend = backend;
    state.backend_network = start.network;
}

int network_init_steam_client(lua_State* L) {
    const char* function = "Network.init_steam_client";
    BackendStart start = start_backend(L, function);
    // Uses the Network's allocator, because the failure path in attach_backend and the later
    // release free through it.
    auto* client = make_object<SteamClient>(start.network->allocator());
    attach_backend(L, start, client, false, function);
    push_script_object(L, client_kind, client);
    return 1;
}

// Texts are cut to their arrays; a value of nil keeps the default.
SteamGameServerSettings server_settings(lua_State* L, i32 index, const char* function) {
    // The fields are fetched by index, so anything but a table is refused before the first
    // lua_getfield.
    if (lua_type(L, index) != LUA_TTABLE)
        luaL_error(L, "%s: argument %d must be a settings table.", function, index);
    SteamGameServerSettings settings;
    // Reads one optional number. A text such as "27015" is converted, while a value that cannot be
    // converted becomes 0. The pop restores the stack, so calls can follow one another.
    auto integer = [&](const char* key, i32& out) {
        lua_getfield(L, index, key);
        if (!lua_isnil(L, -1))
            out = i32(lua_tointeger(L, -1));
        lua_pop(L, 1);
    };
    // Copies before the pop, because the pointer from lua_tostring is only sure to be valid while
    // the value is on the stack. A value with no text form, such as a table, gives null and keeps
    // the default as well.
    auto text = [&](const char* key, char* out, u32 size) {
        lua_getfield(L, index, key);
        if (const char* value = lua_isnil(L, -1) ? nullptr : lua_tostring(L, -1))
            string_copy_bounded(out, value, size);
        lua_pop(L, 1);
    };
    integer("max_players", settings.max_players);
    text("server_name", settings.server_name, sizeof settings.server_name);
    lua_getfield(L, index, "ip_address");
    if (const char* address = lua_isnil(L, -1) ? nullptr : lua_tostring(L, -1))
        settings.ip_address = parse_ipv4(address);
    lua_pop(L, 1);
    integer("spectator_port", settings.spectator_port);
    integer("authentication_port", settings.authentication_port);
    integer("server_port", settings.server_port);
    integer("query_port", settings.query_port);
    text("gamedir", settings.gamedir, sizeof settings.gamedir);
    text("game_description", settings.game_description, sizeof settings.game_description);
    text("password", settings.password, sizeof settings.password);
    text("map", settings.map, sizeof settings.map);
    text("server_version", settings.server_version, sizeof settings.server_version);
    lua_getfield(L, index, "dedicated");
    // Read by Lua truth: a missing key counts as false, while 0 and "" count as true.
    settings.dedicated = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return settings;
}

int network_init_steam_server(lua_State* L) {
    const char* function = "Network.init_steam_server";
    // The settings are the second argument, the configuration name the first. They are read first,
    // so a bad settings table is reported before a missing Network.
    SteamGameServerSettings settings = server_settings(L, 2, function);
    BackendStart start = start_backend(L, function);
    Allocator& allocator = start.network->allocator();
    // The first allocator is for make_object itself, the second is passed on to the server's
    // constructor together with the settings.
    auto* server = make_object<SteamGameServer>(allocator, allocator, settings);
    attach_backend(L, start, server, true, function);
    // A server that cannot start stays disconnected; the attach still stands.
    server->start(*start.network->connection());
    push_script_object(L, server_kind, server);
    return 1;
}

// Shuts down the client or the game server a script started, whichever it is given.
int shutdown_steam_backend(lua_State* L, const char* function) {
    // The value is tried as a client and then as a server, so both shutdown functions accept
    // either kind.
    void* backend = script_object(L, 1, client_kind);
    if (!backend)
        backend = script_object(L, 1, server_kind);
    // Also demands that the value is the backend recorded in the state, as that one is what gets
    // shut down below.
    if (!backend || backend != live_backend())
        return luaL_error(L, "%s: argument 1 must be a live %s or %s.", function, client_kind,
                          server_kind);
    shutdown_backend(L, *state.backend_network, *state.backend);
    return 0;
}

int network_shutdown_steam_client(lua_State* L) {
    return shutdown_steam_backend(L, "Network.shutdown_steam_client");
}

int network_shutdown_steam_server(lua_State* L) {
    return shutdown_steam_backend(L, "Network.shutdown_steam_server");
}

int network_join_steam_server(lua_State* L) {
    const char* function = "Network.join_steam_server";
    const char* address = text_argument(L, 1, function);
    u32 ip = 0;
    u32 port = 0;
    i32 password_index = 0;
    if (SocketAddress::is_valid_text(address)) {
        SocketAddress parsed = SocketAddress::parse(address);
        ip = parsed.address;
        port = parsed.port;
        password_index = 2;
    } else if (is_valid_ipv4(address)) {
        ip = parse_ipv4(address);
        port = integer_argument(L, 2, function);
        password_index = 3;
    } else {
        // An address in neither form gives nil, not an error, so a script can test text typed by a
        // user.
        lua_pushnil(L);
        return 1;
    }
    // A password left out is passed on as null, which keeps it apart from an empty text.
    const char* password =
        lua_isnoneornil(L, password_index) ? nullptr : text_argument(L, password_index, function);
    Network* network = script_network(L);
    // Joining needs the transport of the Steam backend that a script started and that is still
    // attached to this Network.
    SteamP2PTransport* transport =
        network && live_backend() == network->backend() ? steam_backend_transport(live_backend())
                                                        : nullptr;
    SteamGameServerLobby* join =
        transport && network->connection()
            ? SteamGameServerLobby::create(network->allocator(), *network->connection(),
                                           *transport, ip, u16(port), password)
            : nullptr;
    // No transport, no connection and a failed creation all end in the same nil.
    if (!join) {
        lua_pushnil(L);
        return 1;
    }
    // Once listed, the join is also found by forget_steam_lobby_objects, which clears its value
    // when the backend shuts down.
    network->add_lobby(join);
    push_script_object(L, join_kind, join);
    return 1;
}

int network_leave_steam_server(lua_State* L) {
    const char* function = "Network.leave_steam_server";
    // Checks the kind only, so a value whose join is already gone passes here and yields null from
    // script_object below. A wrong kind is an error, a dead join is not.
    if (!is_script_object(L, 1, join_kind))
        return luaL_error(L, "%s: argument 1 must be a %s.", function, join_kind);
    // One its backend's shutdown destroyed already is left alone.
    auto* join = static_cast<SteamGameServerLobby*>(script_object(L, 1, join_kind));
    Network* network = script_network(L);
    if (!join || !network)
        return 0;
    // Clear, unlist, free: the reverse of how the join was published, so that neither Lua nor the
    // list keeps a pointer to freed memory.
    clear_script_object(L, join_kind, join);
    network->remove_lobby(join);
    delete_object(network->allocator(), join);
    return 0;
}

// SteamClient.

int client_lobby_browser(lua_State* L) {
    SteamClient& client =
        object_argument<SteamClient>(L, 1, client_kind, "SteamClient.lobby_browser");
    // The value refers to the browser inside the client and owns nothing; it goes dead together
    // with the client.
    push_script_object(L, lobby_browser_kind, &client.lobby_browser());
    return 1;
}

// SteamLobbyBrowser.

SteamLobbyBrowser& lobby_browser_argument(lua_State* L, const char* function) {
    return object_argument<SteamLobbyBrowser>(L, 1, lobby_browser_kind, function);
}

u32 lobby_index_argument(lua_State* L, SteamLobbyBrowser& browser, const char* function) {
    // Anything but a real number, even the text "1", becomes -1 and fails the range test.
    lua_Number index = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : -1;
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too. Indexes count from 0: with 3 lobbies 0 to 2 pass and 3 raises the error.
    if (!(index >= 0 && index < browser.num_lobbies()))
        luaL_error(L, "%s: index %s is outside the %u lobbies listed.", function,
                   lua_tostring(L, 2) ? lua_tostring(L, 2) : luaL_typename(L, 2),
                   browser.num_lobbies());
    // The fraction is dropped, so 1.7 picks entry 1.
    return u32(index);
}

int lobby_browser_refresh(lua_State* L) {
    lobby_browser_argument(L, "SteamLobbyBrowser.refresh").refresh();
    return 0;
}

int lobby_browser_num_lobbies(lua_State* L) {
    lua_pushinteger(L, lobby_browser_argument(L, "SteamLobbyBrowser.num_lobbies").num_lobbies());
    return 1;
}

int lobby_browser_lobby(lua_State* L) {
    const char* function = "SteamLobbyBrowser.lobby";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
    // The index is checked before the table is made, because the browser's own accessor does not
    // check it.
    const LobbyListEntry& entry = browser.lobby(lobby_index_argument(L, browser, function));
    lua_createtable(L, 0, 2);
    lua_pushstring(L, entry.name);
    lua_setfield(L, -2, "name");
    push_peer_id(L, entry.id);
    lua_setfield(L, -2, "id");
    return 1;
}

int lobby_browser_is_refreshing(lua_State* L) {
    lua_pushboolean(L,
                    lobby_browser_argument(L, "SteamLobbyBrowser.is_refreshing").is_refreshing());
    return 1;
}

int lobby_browser_clear_filters(lua_State* L) {
    lobby_browser_argument(L, "SteamLobbyBrowser.clear_filters").clear_filters();
    return 0;
}

int lobby_browser_add_filter(lua_State* L) {
    const char* function = "SteamLobbyBrowser.add_filter";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
    const char* key = text_argument(L, 2, function);
    // A comparison left out reads as 0, which is EQUAL.
    i32 comparison = i32(lua_tointeger(L, 4));
    // The Lua type picks the filter: the text "5" makes a text filter, the number 5 a number
    // filter.
    if (lua_type(L, 3) == LUA_TSTRING)
        browser.add_filter(key, lua_tostring(L, 3), comparison);
    else
        browser.add_number_filter(key, i32(integer_argument(L, 3, function)), comparison);
    return 0;
}

int lobby_browser_add_near_filter(lua_State* L) {
    const char* function = "SteamLobbyBrowser.add_near_filter";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
    // Takes no comparison, since a near filter states a preferred value and not a condition.
    browser.add_near_filter(text_argument(L, 2, function), i32(integer_argument(L, 3, function)));
    return 0;
}

int lobby_browser_add_slots_filter(lua_State* L) {
    const char* function = "SteamLobbyBrowser.add_slots_filter";
    lobby_browser_argument(L, function).add_slots_filter(i32(integer_argument(L, 2, function)));
    return 0;
}

int lobby_browser_add_distance_filter(lua_State* L) {
    const char* function = "SteamLobbyBrowser.add_distance_filter";
    // The values are CLOSE, DEFAULT, FAR and WORLD, numbered 0 to 3.
    lobby_browser_argument(L, function).add_distance_filter(i32(integer_argument(L, 2, function)));
    return 0;
}

int lobby_browser_data(lua_State* L) {
    const char* function = "SteamLobbyBrowser.data";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
    // Checked against the list as it is now; a refresh can shorten it, so an index kept by a
    // script may become invalid.
    u32 index = lobby_index_argument(L, browser, function);
    lua_pushstring(L, browser.data(index, text_argument(L, 3, function)));
    return 1;
}

// SteamServerBrowser.

bool server_browser_live(const void* object, const void*) {
    SteamClient* client = live_client();
    return client && object == &client->server_browser();
}

int client_server_browser(lua_State* L) {
    SteamClient& client =
        object_argument<SteamClient>(L, 1, client_kind, "SteamClient.server_browser");
    push_script_object(L, server_browser_kind, &client.server_browser());
    return 1;
}

SteamServerBrowser& server_browser_argument(lua_State* L, const char* function) {
    return object_argument<SteamServerBrowser>(L, 1, server_browser_kind, function);
}

u32 server_index_argument(lua_State* L, SteamServerBrowser& browser, const char* function) {
    lua_Number index = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : -1;
    // Follows lobby_index_argument: counted from 0, NaN and non-numbers refused, fractions
    // dropped.
    if (!(index >= 0 && index < browser.num_servers()))
        luaL_error(L, "%s: index %s is outside the %u servers listed.", function,
                   lua_tostring(L, 2) ? lua_tostring(L, 2) : luaL_typename(L, 2),
                   browser.num_servers());
    return u32(index);
}

// "a.b.c.d" text at index, in host order.
u32 ipv4_argument(lua_State* L, i32 index, const char* function) {
    const char* text = text_argument(L, index, function);
    // Bad text raises an error here, whereas join_steam_server answers it with nil.
    if (!is_valid_ipv4(text))
        luaL_error(L, "%s: '%s' is not an address a.b.c.d.", function, text);
    return parse_ipv4(text);
}

int server_browser_refresh(lua_State* L) {
    const char* function = "SteamServerBrowser.refresh";
    // Argument 2 selects the server list by the constants of this table, from INTERNET at 0 to
    // HISTORY at 4.
    server_browser_argument(L, function).refresh(i32(integer_argument(L, 2, function)));
    return 0;
}

int server_browser_refresh_server(lua_State* L) {
    const char* function = "SteamServerBrowser.refresh_server";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    browser.refresh_server(server_index_argument(L, browser, function));
    return 0;
}

int server_browser_num_servers(lua_State* L) {
    lua_pushinteger(L, server_browser_argument(L, "SteamServerBrowser.num_servers").num_servers());
    return 1;
}

// Like the two helpers after it, expects the target table on top of the stack. Pushing the value
// moves the table to -2, and lua_setfield pops the value again, so calls can be chained.
void set_text(lua_State* L, const char* key, const char* value) {
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

void set_number(lua_State* L, const char* key, lua_Number value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void set_boolean(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

int server_browser_server(lua_State* L) {
    const char* function = "SteamServerBrowser.server";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    const ServerRecord& record = browser.server(server_index_argument(L, browser, function));
    // Room for the 17 named fields set below; the size only spares Lua from growing the table.
    lua_createtable(L, 0, 17);
    char address[16];
    // The highest byte is the first part, so 0xC0A80001 prints as 192.168.0.1. The top shift needs
    // no mask because only eight bits remain.
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", record.address >> 24,
                  (record.address >> 16) & 0xFF, (record.address >> 8) & 0xFF,
                  record.address & 0xFF);
    set_text(L, "ip_address", address);
    set_number(L, "connection_port", record.connection_port);
    set_number(L, "query_port", record.query_port);
    set_number(L, "ping", record.ping);
    set_text(L, "map", record.map);
    set_text(L, "game_description", record.game_description);
    set_number(L, "num_players", record.players);
    set_number(L, "max_players", record.max_players);
    set_number(L, "num_bots", record.bots);
    set_boolean(L, "password", record.password);
    set_boolean(L, "secure", record.secure);
    set_boolean(L, "favorite", record.favorite);
    set_number(L, "server_version", record.server_version);
    set_text(L, "server_name", record.server_name);
    set_text(L, "server_string", record.server_string);
    set_text(L, "tags", record.tags);
    // Passed as text because a Lua number held as a double cannot represent every 64-bit id
    // exactly.
    push_peer_id(L, record.steam_id);
    lua_setfield(L, -2, "steam_id");
    return 1;
}

int server_browser_is_refreshing(lua_State* L) {
    lua_pushboolean(L,
                    server_browser_argument(L, "SteamServerBrowser.is_refreshing").is_refreshing());
    return 1;
}

int server_browser_abort_refresh(lua_State* L) {
    server_browser_argument(L, "SteamServerBrowser.abort_refresh").abort_refresh();
    return 0;
}

int server_browser_clear_filters(lua_State* L) {
    server_browser_argument(L, "SteamServerBrowser.clear_filters").clear_filters();
    return 0;
}

int server_browser_add_filter(lua_State* L) {
    const char* function = "SteamServerBrowser.add_filter";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    // Two call forms: a key and a value as separate texts, or one table with several pairs.
    if (lua_type(L, 2) != LUA_TTABLE) {
        browser.add_filter(text_argument(L, 2, function), text_argument(L, 3, function));
        return 0;
    }
    // One filter per pair, in the table's order; the browser keeps the first sixteen.
    lua_pushnil(L);
    while (lua_next(L, 2)) {
        // The key is copied because lua_tostring turns a number into a string in place, and a
        // changed key would confuse the next lua_next.
        lua_pushvalue(L, -2);
        const char* key = lua_tostring(L, -1);
        const char* value = lua_tostring(L, -2);
        // Numbers are accepted since they convert to text; a boolean or a table gives null and
        // stops the call. Pairs added before that stay in the browser.
        if (!key || !value)
            return luaL_error(L, "%s: the table must map texts to texts.", function);
        browser.add_filter(key, value);
        // Removes the key copy and the value, leaving the original key on top for lua_next to
        // continue from.
        lua_pop(L, 2);
    }
    return 0;
}

int server_browser_request_data(lua_State* L) {
    const char* function = "SteamServerBrowser.request_data";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    browser.request_data(server_index_argument(L, browser, function));
    return 0;
}

// Returns two booleans for a rules or players request: whether it is still running, and whether it
// lacks success. Both are false when nothing was requested. The second follows succeeded alone, so
// it tells a failure only once the first is false.
template <class Request> int push_fetching(lua_State* L, const Request* request) {
    lua_pushboolean(L, request && request->fetching);
    lua_pushboolean(L, request && !request->succeeded);
    return 2;
}

int server_browser_is_fetching_data(lua_State* L) {
    const char* function = "SteamServerBrowser.is_fetching_data";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    return push_fetching(L, browser.rules(server_index_argument(L, browser, function)));
}

int server_browser_data(lua_State* L) {
    const char* function = "SteamServerBrowser.data";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    const ServerRulesRequest* rules = browser.rules(server_index_argument(L, browser, function));
    const char* key = text_argument(L, 3, function);
    // Without a request for this server there are no rules, and the script gets nothing, as it
    // does for a key without a value.
    return push_text_or_nothing(L, rules ? rules->value(key) : nullptr);
}

int server_browser_request_players(lua_State* L) {
    const char* function = "SteamServerBrowser.request_players";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    browser.request_players(server_index_argument(L, browser, function));
    return 0;
}

int server_browser_is_fetching_players(lua_State* L) {
    const char* function = "SteamServerBrowser.is_fetching_players";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    return push_fetching(L, browser.players(server_index_argument(L, browser, function)));
}

int server_browser_players(lua_State* L) {
    const char* function = "SteamServerBrowser.players";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    const ServerPlayersRequest* request =
        browser.players(server_index_argument(L, browser, function));
    // Nothing is returned while the answer is on its way, so a script can tell waiting from an
    // empty table, which stands for no players or no request.
    if (request && request->fetching)
        return 0;
    u32 count = request ? request->players.size() : 0;
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        const ServerPlayer& player = request->players[i];
        lua_createtable(L, 0, 3);
        set_text(L, "name", player.name.c_str());
        set_number(L, "score", player.score);
        set_number(L, "play_time", player.time_played);
        // Lua arrays start at 1, so player 0 goes to slot 1. The call pops the player's table and
        // leaves the outer one on top.
        lua_rawseti(L, -2, i32(i) + 1);
    }
    return 1;
}

int server_browser_add_favorite(lua_State* L) {
    const char* function = "SteamServerBrowser.add_favorite";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    // Argument 2 is the address as text, arguments 3 and 4 are two ports handed over in that
    // order.
    browser.add_favorite(ipv4_argument(L, 2, function), u16(integer_argument(L, 3, function)),
                         u16(integer_argument(L, 4, function)));
    return 0;
}

int server_browser_remove_favorite(lua_State* L) {
    const char* function = "SteamServerBrowser.remove_favorite";
    SteamServerBrowser& browser = server_browser_argument(L, function);
    // Argument 3 is not read: removal goes by the address and the port in argument 4, so the
    // arguments stand where add_favorite has them.
    browser.remove_favorite(ipv4_argument(L, 2, function), u16(integer_argument(L, 4, function)));
    return 0;
}

// SteamPingThread.

int ping_thread_create(lua_State* L) {
    const char* function = "SteamPingThread";
    // Argument 1 is the table itself. A client measures through the services' networking, a game
    // server through what its last update gave its transport.
    steamworks::SteamNetworkingApi* networking = nullptr;
    // The error below speaks of argument 1 because a script writes SteamPingThread(client) and
    // does not see the table that Lua passes ahead of it.
    if (script_object(L, 2, client_kind))
        networking = steamworks::steam_networking();
    else if (auto* server = static_cast<SteamGameServer*>(script_object(L, 2, server_kind)))
        networking = server->steam_transport().networking();
    else
        return luaL_error(L, "%s: argument 1 must be a live %s or %s.", function, client_kind,
                          server_kind);
    ThreadRegistry* registry = thread_registry();
    // Both are needed to make a thread: the registry goes to its constructor and the allocator
    // holds the node.
    if (!registry || !state.script_allocator)
        return luaL_error(L, "%s: the program has no thread registry.", function);
    auto* thread = make_object<ScriptPingThread>(*state.script_allocator, *registry, networking);
    if (!thread)
        return luaL_error(L, "%s: out of memory.", function);
    // Put on the list before the value is pushed, as ping_thread_live accepts only listed threads.
    thread->next = state.ping_threads;
    state.ping_threads = thread;
    push_script_object(L, ping_thread_kind, thread);
    return 1;
}

SteamPingThread& ping_thread_argument(lua_State* L, const char* function) {
    // Script values hold the list node; callers get the ping thread inside it.
    return object_argument<ScriptPingThread>(L, 1, ping_thread_kind, function).thread;
}

int ping_thread_add_peer(lua_State* L) {
    const char* function = "SteamPingThread.add_peer";
    ping_thread_argument(L, function).add_peer(peer_argument(L, 2, function));
    return 0;
}

int ping_thread_remove_peer(lua_State* L) {
    const char* function = "SteamPingThread.remove_peer";
    ping_thread_argument(L, function).remove_peer(peer_argument(L, 2, function));
    return 0;
}

int ping_thread_ping(lua_State* L) {
    const char* function = "SteamPingThread.ping";
    lua_pushnumber(L, ping_thread_argument(L, function).ping(peer_argument(L, 2, function)));
    return 1;
}

int ping_thread_destroy(lua_State* L) {
    auto& thread =
        object_argument<ScriptPingThread>(L, 1, ping_thread_kind, "SteamPingThread.destroy");
    // The value is cleared while the node still exists, so other copies a script keeps read as
    // dead before the memory is released.
    clear_script_object(L, ping_thread_kind, &thread);
    destroy_ping_thread(&thread);
    return 0;
}

struct Binding {
    const char* table;
    const char* name;
    lua_CFunction function;
};

// The functions of this file, in the order the tables are installed with the lobby and game
// server tables between them (see register_steam_network_script_api).
constexpr Binding client_functions[] = {
    {"Network", "join_steam_server", network_join_steam_server},
    {"Network", "leave_steam_server", network_leave_steam_server},
    {"Network", "init_steam_client", network_init_steam_client},
    {"Network", "shutdown_steam_client", network_shutdown_steam_client},
};
// Installed after the lobby and game server join tables.
constexpr Binding browser_functions[] = {
    {client_kind, "server_browser", client_server_browser},
    {client_kind, "lobby_browser", client_lobby_browser},
    {server_browser_kind, "refresh", server_browser_refresh},
    {server_browser_kind, "refresh_server", server_browser_refresh_server},
    {server_browser_kind, "num_servers", server_browser_num_servers},
    {server_browser_kind, "server", server_browser_server},
    {server_browser_kind, "is_refreshing", server_browser_is_refreshing},
    {server_browser_kind, "abort_refresh", server_browser_abort_refresh},
    {server_browser_kind, "clear_filters", server_browser_clear_filters},
    {server_browser_kind, "add_filter", server_browser_add_filter},
    {server_browser_kind, "request_data", server_browser_request_data},
    {server_browser_kind, "is_fetching_data", server_browser_is_fetching_data},
    {server_browser_kind, "request_players", server_browser_request_players},
    {server_browser_kind, "is_fetching_players", server_browser_is_fetching_players},
    {server_browser_kind, "players", server_browser_players},
    {server_browser_kind, "add_favorite", server_browser_add_favorite},
    {server_browser_kind, "remove_favorite", server_browser_remove_favorite},
    {server_browser_kind, "data", server_browser_data},
    {lobby_browser_kind, "refresh", lobby_browser_refresh},
    {lobby_browser_kind, "num_lobbies", lobby_browser_num_lobbies},
    {lobby_browser_kind, "lobby", lobby_browser_lobby},
    {lobby_browser_kind, "is_refreshing", lobby_browser_is_refreshing},
    {lobby_browser_kind, "clear_filters", lobby_browser_clear_filters},
    {lobby_browser_kind, "add_filter", lobby_browser_add_filter},
    {lobby_browser_kind, "add_near_filter", lobby_browser_add_near_filter},
    {lobby_browser_kind, "add_slots_filter", lobby_browser_add_slots_filter},
    {lobby_browser_kind, "add_distance_filter", lobby_browser_add_distance_filter},
    {lobby_browser_kind, "data", lobby_browser_data},
    {ping_thread_kind, "add_peer", ping_thread_add_peer},
    {ping_thread_kind, "remove_peer", ping_thread_remove_peer},
    {ping_thread_kind, "ping", ping_thread_ping},
    {ping_thread_kind, "destroy", ping_thread_destroy},
};
// Kept apart from the other lists because these are bound last, just before the game server table.
constexpr Binding server_functions[] = {
    {"Network", "init_steam_server", network_init_steam_server},
    {"Network", "shutdown_steam_server", network_shutdown_steam_server},
};
// Guards against a lost or doubled row: 4 client, 32 browser and ping thread, and 2 server
// functions.
static_assert(std::size(client_functions) + std::size(browser_functions) +
                  std::size(server_functions) ==
              38);

// A named number for a script table.
struct Constant {
    const char* name;
    i32 value;
};

// Two separate sets share one table, so values repeat: EQUAL and CLOSE are both 0. The comparisons
// go to add_filter and the distances to add_distance_filter.
constexpr Constant lobby_browser_constants[] = {
    {"LESS_OR_EQUAL", -2}, {"LESS", -1}, {"EQUAL", 0},   {"GREATER", 1}, {"GREATER_OR_EQUAL", 2},
    {"NOT_EQUAL", 3},      {"CLOSE", 0}, {"DEFAULT", 1}, {"FAR", 2},     {"WORLD", 3},
};

} // namespace

void register_steam_network_script_api(LuaEnvironment& environment, NetworkScriptHost* host,
                                       Allocator& script_allocator) {
    // The tables are made before the kinds, functions and constants that refer to them by name.
    for (const char* table : {client_kind, server_browser_kind, lobby_browser_kind, ping_thread_kind})
        environment.register_table(table);
    if (host) {
        // The state has to be filled before any function can run, since making a ping thread needs
        // the allocator from it.
        state.host = host;
        state.script_allocator = &script_allocator;
        // The liveness tests get no context because they read the process-wide state; the lobby
        // kind instead receives the host.
        register_script_object_kind(environment, client_kind, client_live, nullptr);
        register_script_object_kind(environment, lobby_browser_kind, lobby_browser_live, nullptr);
        register_script_object_kind(environment, server_browser_kind, server_browser_live,
                                    nullptr);
        register_script_object_kind(environment, ping_thread_kind, ping_thread_live, nullptr);
    }
    // Without a host the tables are made empty.
    auto bind = [&](std::span<const Binding> bindings) {
        for (const Binding& binding : bindings) {
            if (host)
                environment.register_function(binding.table, binding.name, binding.function,
                                              host);
        }
    };
    bind(client_functions);
    register_steam_lobby_script_api(environment, host);
    register_steam_game_server_lobby_script_api(environment, host);
    bind(browser_functions);
    if (host) {
        // The position is the value that refresh receives, so LAN is 1 and FAVORITES is 3;
        // reordering the names would select other lists.
        const char* lists[] = {"INTERNET", "LAN", "FRIENDS", "FAVORITES", "HISTORY"};
        for (i32 i = 0; i < 5; ++i)
            environment.register_number_constant(server_browser_kind, lists[i], i);
        for (const Constant& constant : lobby_browser_constants)
            environment.register_number_constant(lobby_browser_kind, constant.name,
                                                 constant.value);
        // Makes the table itself callable, so SteamPingThread(client) creates a thread.
        environment.register_metatable_function(ping_thread_kind, "__call", ping_thread_create);
    }
    bind(server_functions);
    register_steam_game_server_script_api(environment, host);
}

void release_steam_network_script_objects() {
    // Threads go before the backend, because one made for a game server was given the networking
    // of that server's transport. Each call unlinks the head, which ends the loop.
    while (state.ping_threads)
        destroy_ping_thread(state.ping_threads);
    if (NetworkBackend* backend = live_backend())
        shutdown_backend(nullptr, *state.backend_network, *backend);
    // Comes last, since freeing the ping threads and shutting the backend down both read the
    // state. A new registration has to fill it again.
    state = ScriptState{};
}

} // namespace korvalin

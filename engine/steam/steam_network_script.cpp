#include "steam/steam_network_script.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/thread_registry.h"
#include "network/network.h"
#include "network/network_config.h"
#include "network/network_script_arguments.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"
#include "steam/steam_client.h"
#include "steam/steam_ping_thread.h"

#include <iterator>

namespace korvalin {
namespace {

constexpr const char* client_kind = "SteamClient";
constexpr const char* lobby_browser_kind = "SteamLobbyBrowser";
constexpr const char* ping_thread_kind = "SteamPingThread";

// A ping thread a script made, on the list of the live ones.
struct ScriptPingThread {
    ScriptPingThread(ThreadRegistry& registry, steamworks::SteamNetworkingApi* networking)
        : thread(registry, networking) {}
    SteamPingThread thread;
    ScriptPingThread* next = nullptr;
};

// What the functions reach, process-wide: one program's tables are registered at a time
// (script_objects.h).
struct ScriptState {
    NetworkScriptHost* host = nullptr;
    Allocator* script_allocator = nullptr;
    // The Steam client a script started and the Network it is attached to.
    SteamClient* client = nullptr;
    Network* client_network = nullptr;
    ScriptPingThread* ping_threads = nullptr;
};
ScriptState state;

SteamClient* live_client() {
    return state.client && state.client_network->backend() == state.client ? state.client : nullptr;
}

bool client_live(const void* object, const void*) {
    return object && object == live_client();
}

bool lobby_browser_live(const void* object, const void*) {
    SteamClient* client = live_client();
    return client && object == &client->lobby_browser();
}

bool ping_thread_live(const void* object, const void*) {
    for (ScriptPingThread* live = state.ping_threads; live; live = live->next) {
        if (live == object)
            return true;
    }
    return false;
}

void shutdown_client(lua_State* L, Network& network, SteamClient& client) {
    if (L) {
        clear_script_object(L, lobby_browser_kind, &client.lobby_browser());
        clear_script_object(L, client_kind, &client);
    }
    network.shutdown_backend();
    delete_object(network.allocator(), &client);
    state.client = nullptr;
    state.client_network = nullptr;
}

void destroy_ping_thread(ScriptPingThread* thread) {
    for (ScriptPingThread** at = &state.ping_threads; *at; at = &(*at)->next) {
        if (*at == thread) {
            *at = thread->next;
            break;
        }
    }
    delete_object(*state.script_allocator, thread);
}

// Network, Steam part.

int network_init_steam_client(lua_State* L) {
    const char* function = "Network.init_steam_client";
    const char* name = text_argument(L, 1, function);
    NetworkScriptHost& host = network_script_host(L);
    Network* network = host.network();
    ResourceManager* resources = host.resource_manager();
    JobDispatcher* dispatcher = host.job_dispatcher();
    if (!network || !resources || !dispatcher)
        return luaL_error(L, "%s: the program has no network.", function);
    if (network->backend())
        return luaL_error(L, "%s: a network backend is attached already.", function);
    const void* config = resources->get(IdHash64("network_config").id, IdHash64(name).id);
    if (!resource_present(config))
        return luaL_error(L, "%s: no network_config '%s' is loaded.", function, name);
    auto* client = make_object<SteamClient>(network->allocator());
    if (!client)
        return luaL_error(L, "%s: out of memory.", function);
    if (!network->init_backend(client, *dispatcher, static_cast<const NetworkConfig*>(config),
                               host.settings(), false)) {
        delete_object(network->allocator(), client);
        return luaL_error(L, "%s: the Steam client could not be attached.", function);
    }
    state.client = client;
    state.client_network = network;
    push_script_object(L, client_kind, client);
    return 1;
}

int network_shutdown_steam_client(lua_State* L) {
    SteamClient& client =
        object_argument<SteamClient>(L, 1, client_kind, "Network.shutdown_steam_client");
    shutdown_client(L, *state.client_network, client);
    return 0;
}

// SteamClient.

int client_lobby_browser(lua_State* L) {
    SteamClient& client =
        object_argument<SteamClient>(L, 1, client_kind, "SteamClient.lobby_browser");
    push_script_object(L, lobby_browser_kind, &client.lobby_browser());
    return 1;
}

// SteamLobbyBrowser.

SteamLobbyBrowser& lobby_browser_argument(lua_State* L, const char* function) {
    return object_argument<SteamLobbyBrowser>(L, 1, lobby_browser_kind, function);
}

u32 lobby_index_argument(lua_State* L, SteamLobbyBrowser& browser, const char* function) {
    lua_Number index = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : -1;
    if (!(index >= 0 && index < browser.num_lobbies()))
        luaL_error(L, "%s: index %s is outside the %u lobbies listed.", function,
                   lua_tostring(L, 2) ? lua_tostring(L, 2) : luaL_typename(L, 2),
                   browser.num_lobbies());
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
    i32 comparison = i32(lua_tointeger(L, 4));
    if (lua_type(L, 3) == LUA_TSTRING)
        browser.add_filter(key, lua_tostring(L, 3), comparison);
    else
        browser.add_number_filter(key, i32(integer_argument(L, 3, function)), comparison);
    return 0;
}

int lobby_browser_add_near_filter(lua_State* L) {
    const char* function = "SteamLobbyBrowser.add_near_filter";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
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
    lobby_browser_argument(L, function).add_distance_filter(i32(integer_argument(L, 2, function)));
    return 0;
}

int lobby_browser_data(lua_State* L) {
    const char* function = "SteamLobbyBrowser.data";
    SteamLobbyBrowser& browser = lobby_browser_argument(L, function);
    u32 index = lobby_index_argument(L, browser, function);
    lua_pushstring(L, browser.data(index, text_argument(L, 3, function)));
    return 1;
}

// SteamPingThread.

int ping_thread_create(lua_State* L) {
    const char* function = "SteamPingThread";
    // Argument 1 is the table itself.
    if (!script_object(L, 2, client_kind))
        return luaL_error(L, "%s: argument 1 must be a live %s.", function, client_kind);
    ThreadRegistry* registry = thread_registry();
    if (!registry || !state.script_allocator)
        return luaL_error(L, "%s: the program has no thread registry.", function);
    auto* thread = make_object<ScriptPingThread>(*state.script_allocator, *registry,
                                                 steamworks::steam_networking());
    if (!thread)
        return luaL_error(L, "%s: out of memory.", function);
    thread->next = state.ping_threads;
    state.ping_threads = thread;
    push_script_object(L, ping_thread_kind, thread);
    return 1;
}

SteamPingThread& ping_thread_argument(lua_State* L, const char* function) {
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
    clear_script_object(L, ping_thread_kind, &thread);
    destroy_ping_thread(&thread);
    return 0;
}

struct Binding {
    const char* table;
    const char* name;
    lua_CFunction function;
};

// In the order the tables are installed: the Network's client functions, the client's, the lobby
// browser's, the ping thread's.
constexpr Binding steam_network_functions[] = {
    {"Network", "init_steam_client", network_init_steam_client},
    {"Network", "shutdown_steam_client", network_shutdown_steam_client},
    {client_kind, "lobby_browser", client_lobby_browser},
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
static_assert(std::size(steam_network_functions) == 17);

struct Constant {
    const char* name;
    i32 value;
};

constexpr Constant lobby_browser_constants[] = {
    {"LESS_OR_EQUAL", -2}, {"LESS", -1}, {"EQUAL", 0},   {"GREATER", 1}, {"GREATER_OR_EQUAL", 2},
    {"NOT_EQUAL", 3},      {"CLOSE", 0}, {"DEFAULT", 1}, {"FAR", 2},     {"WORLD", 3},
};

} // namespace

void register_steam_network_script_api(LuaEnvironment& environment, NetworkScriptHost* host,
                                       Allocator& script_allocator) {
    seam_trace("register_steam_network_script_api");
    for (const char* table : {client_kind, lobby_browser_kind, ping_thread_kind})
        environment.register_table(table);
    if (!host)
        return;
    state.host = host;
    state.script_allocator = &script_allocator;
    register_script_object_kind(environment, client_kind, client_live, nullptr);
    register_script_object_kind(environment, lobby_browser_kind, lobby_browser_live, nullptr);
    register_script_object_kind(environment, ping_thread_kind, ping_thread_live, nullptr);
    for (const Binding& binding : steam_network_functions)
        environment.register_function(binding.table, binding.name, binding.function, host);
    for (const Constant& constant : lobby_browser_constants)
        environment.register_number_constant(lobby_browser_kind, constant.name, constant.value);
    environment.register_metatable_function(ping_thread_kind, "__call", ping_thread_create);
}

void release_steam_network_script_objects() {
    while (state.ping_threads)
        destroy_ping_thread(state.ping_threads);
    if (SteamClient* client = live_client())
        shutdown_client(nullptr, *state.client_network, *client);
    state = ScriptState{};
}

} // namespace korvalin

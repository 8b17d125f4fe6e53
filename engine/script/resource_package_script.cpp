/*
 * Binds two Lua tables, one for packages and one for mods, to C functions that check their
 * arguments and pass the call to the installed host, its mod manager or the package itself. A
 * package made through Mod enters the host's list and then reaches Lua as a userdata; its release
 * undoes both before the manager gets the package back. The host is found through one file-wide
 * pointer, so it has to be installed before scripts call in, though the tables can be registered
 * earlier. Only set_security_options works without a host, as it hands its switches to the flow
 * runtime.
 */
#include "script/resource_package_script.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/mod_manager.h"
#include "resource/resource_package.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/script_objects.h"

namespace korvalin {

namespace {

PackageScriptHost* installed_host = nullptr;

// The tables flow script nodes may reach; the flow runtime reads it where it stands.
constexpr u32 max_allowed_tables = 16;
u64 allowed_tables[max_allowed_tables];

constexpr f64 flow_script_nodes_enabled = 0;
constexpr f64 flow_custom_script_tables = 1;

// luaL_error does not return: it unwinds to the enclosing protected call. The dereference after it
// is therefore reached only with a host installed, and mod_manager and package_argument lean on
// the same rule.
PackageScriptHost& host(lua_State* L, const char* table, const char* function) {
    if (!installed_host)
        luaL_error(L, "%s.%s: there is no application", table, function);
    return *installed_host;
}

ModManager& mod_manager(lua_State* L, const char* function) {
    ModManager* manager = host(L, "Mod", function).mod_manager();
    if (!manager)
        luaL_error(L, "Mod.%s: the game has no mod manager", function);
    return *manager;
}

ResourcePackage& package_argument(lua_State* L, i32 index, const char* table,
                                  const char* function) {
    // The kind string ties this to push_script_object: mod_resource_package pushes a
    // ResourcePackage pointer under the same kind, which is what lets the void pointer be cast
    // back.
    void* package = script_object(L, index, script_object_kind::resource_package);
    if (!package)
        luaL_error(L, "%s.%s: argument %d must be a resource package, got %s", table, function,
                   index, luaL_typename(L, index));
    return *static_cast<ResourcePackage*>(package);
}

// A mod index of the last finished scan.
u32 mod_index_argument(lua_State* L, ModManager& manager, const char* function) {
    // A value that is not a number, a numeric string included, becomes -1 and fails the range
    // test. The range is tested before the value is used as an index, and comparing with the
    // truncated value rejects fractions. With 3 mods, 0, 1 and 2 pass; 3, 1.5 (which truncates to
    // 1) and NaN raise the error.
    lua_Number value = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) : -1;
    u32 count = manager.mod_count();
    if (!(value >= 0 && value < count && value == lua_Number(u32(value))))
        luaL_error(L,
                   "Mod.%s: argument 1 must be the index of a mod of the last finished scan "
                   "(%d mods)",
                   function, i32(count));
    return u32(value);
}

int package_load(lua_State* L) {
    ResourcePackage& package = package_argument(L, 1, "ResourcePackage", "load");
    // Load and unload go through the host rather than straight to the package, because an unload
    // may have to wait for live units and a later load has to call it off.
    host(L, "ResourcePackage", "load").load(package);
    return 0;
}

int package_flush(lua_State* L) {
    package_argument(L, 1, "ResourcePackage", "flush").flush();
    return 0;
}

int package_unload(lua_State* L) {
    ResourcePackage& package = package_argument(L, 1, "ResourcePackage", "unload");
    host(L, "ResourcePackage", "unload").unload(package);
    return 0;
}

int package_has_loaded(lua_State* L) {
    lua_pushboolean(L, package_argument(L, 1, "ResourcePackage", "has_loaded").has_loaded());
    return 1;
}

int package_size_in_bytes(lua_State* L) {
    lua_pushnumber(
        L, lua_Number(package_argument(L, 1, "ResourcePackage", "size_in_bytes").size_in_bytes()));
    return 1;
}

int package_loaded_bytes(lua_State* L) {
    lua_pushnumber(
        L, lua_Number(package_argument(L, 1, "ResourcePackage", "loaded_bytes").loaded_bytes()));
    return 1;
}

int mod_start_scan(lua_State* L) {
    mod_manager(L, "start_scan").start_scan();
    return 0;
}

int mod_is_scanning(lua_State* L) {
    // The answer comes from update(), so a script that polls is_scanning also makes the manager's
    // update call each time.
    lua_pushboolean(L, mod_manager(L, "is_scanning").update());
    return 1;
}

int mod_mods(lua_State* L) {
    u32 count = mod_manager(L, "mods").mod_count();
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        // Keys follow Lua's count from 1 while the values are the manager's indices from 0: with 3
        // mods the table is {0, 1, 2}. The values, not the keys, are what info and
        // resource_package take.
        lua_pushnumber(L, i);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int mod_info(lua_State* L) {
    ModManager& manager = mod_manager(L, "info");
    ModInfo info = manager.mod_info(mod_index_argument(L, manager, "info"));
    // The explicit size lets the description hold zero bytes and need no terminator.
    lua_pushlstring(L, info.data ? info.data : "", info.size);
    return 1;
}

int mod_resource_package(lua_State* L) {
    PackageScriptHost& application = host(L, "Mod", "resource_package");
    ModManager& manager = mod_manager(L, "resource_package");
    u32 index = mod_index_argument(L, manager, "resource_package");
    // The type is tested exactly because lua_tolstring would also accept a number and turn it into
    // a string in place on the stack.
    if (lua_type(L, 2) != LUA_TSTRING)
        luaL_error(L, "Mod.resource_package: argument 2 must be a package name, got %s",
                   luaL_typename(L, 2));
    size_t length = 0;
    const char* name = lua_tolstring(L, 2, &length);
    ResourcePackage* package =
        manager.resource_package(application.resource_manager(), &application.property_order(),
                                 index, IdHash64::from_data(i32(length), name).id);
    // A package the mod does not offer is no package: nothing is listed for it.
    if (!package) {
        lua_pushnil(L);
        return 1;
    }
    Array<ResourcePackage*>& listed = application.packages();
    // push_back is judged by the size, as an unlisted package must not reach Lua:
    // release_script_mod_packages walks the list and would never find it. When the entry could not
    // be stored, the package goes straight back to the manager and the script gets nil.
    u32 before = listed.size();
    listed.push_back(package);
    if (listed.size() == before) {
        manager.release_resource_package(package);
        lua_pushnil(L);
        return 1;
    }
    push_script_object(L, script_object_kind::resource_package, package);
    return 1;
}

// Drops the package from the host's list (the later ones move up) and from every userdata.
void forget_package(lua_State* L, PackageScriptHost& application, ResourcePackage* package) {
    Array<ResourcePackage*>& listed = application.packages();
    for (ResourcePackage*& entry : listed) {
        if (entry == package) {
            // The loop has to end here, since erasing shifts the entries it is walking over. One
            // call removes at most one entry.
            listed.erase(&entry);
            break;
        }
    }
    clear_script_object(L, script_object_kind::resource_package, package);
}

int mod_release_resource_package(lua_State* L) {
    PackageScriptHost& application = host(L, "Mod", "release_resource_package");
    ModManager& manager = mod_manager(L, "release_resource_package");
    // script_object is used instead of package_argument so that a null result ends the call
    // quietly rather than with a Lua error.
    auto* package =
        static_cast<ResourcePackage*>(script_object(L, 1, script_object_kind::resource_package));
    // Packages of the Application table, and packages already released, are not the mods'.
    if (!package || !manager.made(package))
        return 0;
    // The list and the userdata drop the pointer first, so neither still holds it once the manager
    // has released the package.
    forget_package(L, application, package);
    manager.release_resource_package(package);
    return 0;
}

int mod_set_security_options(lua_State* L) {
    i32 top = lua_gettop(L);
    for (i32 i = 1; i <= top;) {
        // Each option number is followed by its own values. For (0, false, 1, "a", "b") the first
        // pass reads option 0 and the boolean at 2, the second reads option 1 at 3 and the names
        // at 4 and 5, giving a count of 2. An argument that is neither option is stepped over.
        lua_Number option = lua_type(L, i) == LUA_TNUMBER ? lua_tonumber(L, i) : -1;
        ++i;
        if (option == flow_script_nodes_enabled) {
            set_flow_script_nodes_enabled(lua_toboolean(L, i));
            ++i;
        } else if (option == flow_custom_script_tables) {
            // Each list fills the array from slot 0 again, so when one call holds several lists
            // the last one replaces the others.
            u32 count = 0;
            for (; i <= top && lua_type(L, i) == LUA_TSTRING; ++i) {
                size_t length = 0;
                const char* name = lua_tolstring(L, i, &length);
                // More names than slots would widen what the game allowed: the first ones hold.
                if (count == max_allowed_tables) {
                    log_info("Mod",
                             "set_security_options: only %u script tables can be allowed; "
                             "'%s' is not",
                             max_allowed_tables, name);
                    // Surplus names are still consumed here, so each is logged and none is taken
                    // for an option by the outer loop.
                    continue;
                }
                allowed_tables[count++] = IdHash64::from_data(i32(length), name).id;
            }
            // The runtime keeps reading this array after the call, which is why it has static
            // storage rather than living on the stack.
            set_flow_allowed_tables(allowed_tables, count);
        }
    }
    return 0;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding package_bindings[] = {
    {"load", package_load},
    {"flush", package_flush},
    {"unload", package_unload},
    {"has_loaded", package_has_loaded},
    {"size_in_bytes", package_size_in_bytes},
    {"loaded_bytes", package_loaded_bytes},
};

constexpr Binding mod_bindings[] = {
    {"start_scan", mod_start_scan},
    {"is_scanning", mod_is_scanning},
    {"mods", mod_mods},
    {"info", mod_info},
    {"resource_package", mod_resource_package},
    {"release_resource_package", mod_release_resource_package},
    {"set_security_options", mod_set_security_options},
};

template <u32 N>
void register_bindings(LuaEnvironment& environment, const char* table,
                       const Binding (&bindings)[N]) {
    // N is deduced from the array, so a new entry in a binding table is registered without a count
    // to update.
    for (const Binding& binding : bindings)
        environment.register_function_plain(table, binding.name, binding.function);
}

} // namespace

void set_package_script_host(PackageScriptHost* host) {
    installed_host = host;
}

void register_resource_package_table(LuaEnvironment& environment) {
    register_bindings(environment, "ResourcePackage", package_bindings);
}

void register_mod_table(LuaEnvironment& environment) {
    constexpr const char* table = "Mod";
    register_bindings(environment, table, mod_bindings);
    // Scripts pass these constants back to set_security_options, which compares with the same
    // values; 0 and 1 are exact as floating point, so the equality tests there hold.
    environment.register_number_constant(table, "FLOW_SCRIPT_NODES_ENABLED",
                                         flow_script_nodes_enabled);
    environment.register_number_constant(table, "FLOW_CUSTOM_SCRIPT_TABLES",
                                         flow_custom_script_tables);
}

void release_script_mod_packages(lua_State* L) {
    if (!installed_host || !installed_host->mod_manager())
        return;
    ModManager& manager = *installed_host->mod_manager();
    Array<ResourcePackage*>& listed = installed_host->packages();
    // The walk runs backwards because forget_package erases from this list and moves later entries
    // up; those have been visited already. With 3 entries i takes 2, 1, 0, and testing before the
    // decrement ends the unsigned loop at 0. Packages the manager did not make stay listed.
    for (u32 i = listed.size(); i-- > 0;) {
        ResourcePackage* package = listed[i];
        if (!manager.made(package))
            continue;
        forget_package(L, *installed_host, package);
        manager.release_resource_package(package);
    }
}

} // namespace korvalin

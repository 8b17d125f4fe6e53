#include "script/lua_environment.h"

#include "foundation/fatal_error.h"
#include "resource/resource_manager.h"
#include "script/debug_library.h"
#include "script/script_handle.h"
#include "script/script_loading.h"

#include <atomic>
#include <initializer_list>

namespace korvalin {

namespace {

// Keeps the slot arrays addressable with 32-bit counters and i32 sizes.
constexpr i32 max_temp_count = 1 << 24;

void ignore_error(LuaStack*, u64) {}

// Every live environment, found by the identity of its state: the user value of the state's
// allocator, which all coroutines of one state share and which no script can reach. Registry
// slot 1 holds the environment as well, as the state's users expect, but scripts can write the
// registry (debug.getregistry), so the engine never reads its own pointer back from there.
// Environments are main-thread objects; the atomics only keep tests that build environments on
// several threads free of data races.
struct EnvironmentSlot {
    std::atomic<void*> state_key{nullptr};
    std::atomic<LuaEnvironment*> environment{nullptr};
};
constexpr u32 max_environments = 64;
EnvironmentSlot environments[max_environments];

void* state_key(lua_State* L) {
    void* key = nullptr;
    lua_getallocf(L, &key);
    return key;
}

void add_environment(lua_State* L, LuaEnvironment* environment) {
    void* key = state_key(L);
    for (EnvironmentSlot& slot : environments) {
        void* empty = nullptr;
        if (slot.state_key.compare_exchange_strong(empty, key, std::memory_order_acq_rel)) {
            slot.environment.store(environment, std::memory_order_release);
            return;
        }
    }
    show_fatal_error("More than %u Lua environments at once.", max_environments);
}

void remove_environment(LuaEnvironment* environment) {
    for (EnvironmentSlot& slot : environments) {
        if (slot.environment.load(std::memory_order_acquire) == environment) {
            slot.environment.store(nullptr, std::memory_order_relaxed);
            slot.state_key.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

// Script logging channels have no sink in this engine: the call is accepted and does nothing.
int zt_log(lua_State*) {
    return 0;
}

// Sets table[name] = nil for each name, in the global table global.
void remove_fields(lua_State* L, const char* global, std::initializer_list<const char*> names) {
    lua_pushstring(L, global);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1)) {
        for (const char* name : names) {
            lua_pushstring(L, name);
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
    }
    lua_pop(L, 1);
}

void set_global(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

// The win32 block's value when it has the key, else the top level's.
BinaryConfigValue platform_setting(const BinaryConfigValue& root, const char* key) {
    BinaryConfigValue value = root.get("win32").get(key);
    return value.data ? value : root.get(key);
}

} // namespace

LuaEnvironmentSettings lua_environment_settings(const BinaryConfigValue& settings_root) {
    LuaEnvironmentSettings settings;
    const i32 fallback = LuaEnvironmentSettings::default_temp_count;
    settings.max_temp_vector3 =
        platform_setting(settings_root, "max_temp_vector3").to_int(fallback);
    settings.max_temp_quaternion =
        platform_setting(settings_root, "max_temp_quaternion").to_int(fallback);
    settings.max_temp_matrix4x4 =
        platform_setting(settings_root, "max_temp_matrix4x4").to_int(fallback);
    settings.enable_ffi = platform_setting(settings_root, "enable_ffi").to_bool(false);
    return settings;
}

LuaEnvironment::LuaEnvironment(Allocator& backing, ResourceManager* resources,
                               const LuaEnvironmentSettings& settings)
    : allocator_("lua", backing), resources_(resources), error_callback_(ignore_error) {
    // Values scripts keep of a resource stop resolving when it goes.
    if (resources)
        resources->set_destroy_observer(retire_script_resource);
    allocate_pool(vector_pool_, settings.max_temp_vector3, sizeof(TempVector3));
    allocate_pool(quaternion_pool_, settings.max_temp_quaternion, sizeof(TempQuaternion));
    allocate_pool(matrix_pool_, settings.max_temp_matrix4x4, sizeof(TempMatrix4x4));

    L_ = luaL_newstate();
    if (!L_)
        show_fatal_error("Out of memory: the Lua state could not be created.");
    set_load_flags(true, true);
    gc_.L = L_;
    lua_gc(L_, LUA_GCSETSTEPMUL, 20);
    lua_gc(L_, LUA_GCSETPAUSE, 200);
    lua_atpanic(L_, lua_default_panic);

    add_environment(L_, this);
    // The first reference of the fresh registry: the environment at index 1.
    lua_pushlightuserdata(L_, this);
    luaL_ref(L_, LUA_REGISTRYINDEX);
    lua_pushcfunction(L_, lua_traceback_handler);
    traceback_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);

    open_libraries(settings.enable_ffi);
}

LuaEnvironment::~LuaEnvironment() {
    // The state goes first: finalizers that run while it closes may still push temporaries.
    lua_close(L_);
    remove_environment(this);
    allocator_.deallocate(vector_pool_.slots);
    allocator_.deallocate(quaternion_pool_.slots);
    allocator_.deallocate(matrix_pool_.slots);
}

bool LuaEnvironment::is_open(const lua_State* main_state) {
    for (EnvironmentSlot& slot : environments) {
        LuaEnvironment* environment = slot.environment.load(std::memory_order_acquire);
        if (environment && environment->state() == main_state)
            return true;
    }
    return false;
}

LuaEnvironment* LuaEnvironment::from_state(lua_State* L) {
    void* key = state_key(L);
    for (EnvironmentSlot& slot : environments) {
        if (slot.state_key.load(std::memory_order_acquire) == key)
            return slot.environment.load(std::memory_order_acquire);
    }
    return nullptr;
}

void LuaEnvironment::set_error_callback(LuaErrorCallback callback, u64 user) {
    error_callback_ = callback ? callback : ignore_error;
    error_user_ = user;
}

void LuaEnvironment::allocate_pool(TempValuePool& pool, i32 size, u32 record_size) {
    if (size < 1)
        size = 1;
    if (size > max_temp_count)
        size = max_temp_count;
    pool.size = size;
    pool.capacity = size * 2;
    pool.read = 0;
    pool.write = 0;
    pool.slots = allocator_.allocate(u64(pool.capacity) * record_size, 4).pointer;
    if (!pool.slots)
        show_fatal_error("Out of memory: no room for the script temporaries.");
}

void LuaEnvironment::open_libraries(bool enable_ffi) {
    luaL_openlibs(L_);

    // Nothing in the state may run a command or reach the file system.
    remove_fields(L_, "os", {"execute", "remove", "rename", "tmpname"});
    remove_fields(L_, "io", {"open", "popen", "lines", "input", "output", "tmpfile"});
    remove_fields(L_, "package", {"loadlib", "searchpath"});
    remove_fields(L_, "debug", {"debug"});
    // The upvalues of C functions and the stack slots of C frames hold what the engine and the
    // library rely on: scripts may change those of Lua functions only.
    lua_getglobal(L_, "debug");
    if (lua_istable(L_, -1)) {
        lua_pushcfunction(L_, lua_debug_setupvalue);
        lua_setfield(L_, -2, "setupvalue");
        lua_pushcfunction(L_, lua_debug_setlocal);
        lua_setfield(L_, -2, "setlocal");
    }
    lua_pop(L_, 1);
    lua_getglobal(L_, "package");
    if (lua_istable(L_, -1)) {
        // Only the preload searcher stays; the file and C library searchers open files.
        lua_getfield(L_, -1, "loaders");
        if (lua_istable(L_, -1))
            for (i32 i = i32(lua_objlen(L_, -1)); i > 1; --i) {
                lua_pushnil(L_);
                lua_rawseti(L_, -2, i);
            }
        lua_pop(L_, 1);
        if (!enable_ffi) {
            lua_getfield(L_, -1, "preload");
            if (lua_istable(L_, -1)) {
                lua_pushnil(L_);
                lua_setfield(L_, -2, "ffi");
            }
            lua_pop(L_, 1);
        }
    }
    lua_settop(L_, 0);
    if (enable_ffi) {
        lua_pushcfunction(L_, luaopen_ffi);
        lua_call(L_, 0, 1);
        set_global(L_, "ffi");
    }

    lua_pushlightuserdata(L_, this);
    lua_pushcclosure(L_, lua_require, 1);
    set_global(L_, "require");
    lua_pushlightuserdata(L_, this);
    lua_pushcclosure(L_, lua_dofile, 1);
    set_global(L_, "dofile");
    const struct {
        const char* name;
        i32 level;
    } printers[] = {{"print", 0}, {"print_command", 1}, {"print_warning", 3}, {"print_error", 2}};
    for (const auto& printer : printers) {
        lua_pushinteger(L_, printer.level);
        lua_pushcclosure(L_, lua_print, 1);
        set_global(L_, printer.name);
    }
    lua_pushnil(L_);
    set_global(L_, "loadfile");
    lua_pushnil(L_);
    set_global(L_, "load");
    lua_pushcfunction(L_, lua_loadstring);
    set_global(L_, "loadstring");
    lua_pushcfunction(L_, zt_log);
    set_global(L_, "zt_log");
}

int lua_default_panic(lua_State* L) {
    const char* text = lua_tostring(L, -1);
    show_fatal_error("Lua error outside a protected call: %s", text ? text : luaL_typename(L, -1));
}

} // namespace korvalin

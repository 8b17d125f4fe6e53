// LuaEnvironment: the game's one Lua state and what the engine keeps beside it: the "lua"
// allocator, the rings of script temporaries, the registry slots through which engine code finds
// the environment from a bare lua_State*, the error handler of every protected call, the
// collector's per-frame budget, the load guard and the owner's error callback.
//
// Owned by the script game object, which builds it first and destroys it last; the state and
// every temporary die with it. Main thread only (the "lua" allocator alone is thread safe).
// Construction cannot fail short of running out of memory, which ends the program. Failed loads
// and calls come back as error windows (LuaStack::error, the text on top) and, unless quiet, go
// to the error callback; the default callback ignores them.
//
// Scripts may write much of what the state holds (the registry, upvalues, metatables, locals,
// through the debug library), so the engine keeps what it relies on where they cannot: its own
// pointer outside the state, the error handler checked before each use, and the debug library's
// writes limited to Lua functions and frames (debug_library.h).
//
// Scripts get no way to run commands or touch files: os.execute, os.remove, os.rename,
// os.tmpname, io.open, io.popen, io.lines, io.input, io.output, io.tmpfile, package.loadlib,
// package.searchpath, debug.debug and the file and C module loaders are removed, and ffi is
// present only when the settings ask for it. Game code arrives only as compiled "lua" resources
// through require and dofile.
//
// The load guard: two flags, forbid source text and forbid bytecode, decide what any load may
// compile. Both are set except during a require (bytecode allowed: the module and the whole run
// of its main chunk) and during load_string (both allowed); a phase sets both flags again when it
// ends rather than restoring what it found, so after a nested require the rest of the outer
// module's main chunk compiles nothing until the next require. Debian's LuaJIT has no such guard
// in its parser, so it is kept here: engine loads go through load_chunk (luaL_loadbufferx with
// the mode the flags allow), and the state's loadstring is a replacement that does the same;
// load and loadfile are removed. A refused chunk fails with LUA_ERRSYNTAX and a fixed message.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/memory/proxy_allocator.h"
#include "script/garbage_collection_tuning.h"
#include "script/lua_stack.h"
#include "script/script_temporaries.h"

namespace korvalin {

class ResourceManager;
class StringBuilder;

// The window of the failed operation (error set, the text on top) and the owner's value.
using LuaErrorCallback = void (*)(LuaStack* error_window, u64 user);

struct LuaEnvironmentSettings {
    static constexpr i32 default_temp_count = 50000;
    // Ring sizes; each ring has twice as many slots. Sizes below 1 count as 1.
    i32 max_temp_vector3 = default_temp_count;
    i32 max_temp_quaternion = default_temp_count;
    i32 max_temp_matrix4x4 = default_temp_count;
    // The ffi library reaches any C function and library; off unless asked for.
    bool enable_ffi = false;
};

// Reads max_temp_vector3, max_temp_quaternion, max_temp_matrix4x4 (integers only; anything else
// keeps the default) and enable_ffi from the top level of the settings, where the win32 block's
// value wins over the top level's when the key is present there.
LuaEnvironmentSettings lua_environment_settings(const BinaryConfigValue& settings_root);

class LuaEnvironment {
public:
    // The "lua" allocator is a proxy over backing; resources may be null (nothing to require).
    LuaEnvironment(Allocator& backing, ResourceManager* resources,
                   const LuaEnvironmentSettings& settings);
    LuaEnvironment(Allocator& backing, ResourceManager* resources,
                   const BinaryConfigValue& settings_root)
        : LuaEnvironment(backing, resources, lua_environment_settings(settings_root)) {}
    ~LuaEnvironment();
    LuaEnvironment(const LuaEnvironment&) = delete;
    LuaEnvironment& operator=(const LuaEnvironment&) = delete;

    // The environment of a state or of any of its coroutines; null for a state no environment
    // owns. Kept by the engine where no script reaches, so writes to the registry cannot change
    // it (registry index 1 holds the environment too, for the state's other users).
    static LuaEnvironment* from_state(lua_State* L);
    // Whether main_state is the state of an environment that still exists. Never reads through
    // the pointer, so engine objects that outlive their scripts can ask before touching a
    // registry reference they hold.
    static bool is_open(const lua_State* main_state);

    lua_State* state() const { return L_; }
    // The manager scripts load and localize from; may be null.
    ResourceManager* resources() const { return resources_; }
    Allocator& allocator() { return allocator_; }
    GarbageCollectionTuning& gc() { return gc_; }

    void set_error_callback(LuaErrorCallback callback, u64 user);
    // Gives a failed window to the error callback.
    void report_error(LuaStack& error_window) { error_callback_(&error_window, error_user_); }
    void full_collect() { gc_.full_collect(); }

    // Script tables. Each is one Lua table that is its own __index, carries _name, and is
    // reachable as _G[name], registry[name] and Korvalin[name]. A name registered twice reuses
    // the first table.
    void get_or_create_table(const char* name);
    // The table exists afterwards, whether or not anything is put into it; leaves the stack as it
    // was.
    void register_table(const char* name);
    void register_function(const char* table, const char* name, lua_CFunction function,
                           void* upvalue);
    void register_function_plain(const char* table, const char* name, lua_CFunction function);
    // function must have no upvalues of its own: it runs with the stub's.
    void register_deprecated_function(const char* table, const char* name, lua_CFunction function,
                                      const char* message);
    void register_removed_function(const char* table, const char* name, const char* message);
    // Into the script table's own metatable (__call constructors, __gc).
    void register_metatable_function(const char* table, const char* name, lua_CFunction function);
    void register_number_constant(const char* table, const char* name, f64 value);
    void register_string_constant(const char* table, const char* name, const char* value);
    void register_global_function(const char* name, lua_CFunction function);
    // The global table name becomes the metatable of every light userdata.
    void set_light_userdata_metatable(const char* name);
    LuaStack push_registered_table(const char* name);
    void release_reference(i32 reference);

    // The load guard (see above).
    void set_load_flags(bool forbid_source, bool forbid_bytecode);
    bool forbids_source() const { return forbid_source_; }
    bool forbids_bytecode() const { return forbid_bytecode_; }
    // Compiles a chunk if the guard allows its kind; pushes the function or the error text and
    // returns the load status.
    i32 load_chunk(lua_State* L, const char* data, u64 size, const char* chunk_name);

    // Finds and compiles the "lua" resource name under the chunk name "@<name>.lua", as far as
    // the load guard allows: the window holds the function, or the error text. Reports nothing.
    LuaStack load_resource(lua_State* L, const char* name);
    // Finds, compiles and runs the "lua" resource name; its results are in the window.
    // Reports nothing itself.
    LuaStack run_resource(const char* name) { return run_resource(L_, name); }
    LuaStack run_resource(lua_State* L, const char* name);
    // Runs a module once: the window holds its value (package.loaded[name]).
    LuaStack require(const char* name, bool quiet) { return require(L_, name, quiet); }
    LuaStack require(lua_State* L, const char* name, bool quiet);
    // Compiles the engine's own text; on success the function is at base + 1.
    LuaStack load_string(const char* source, bool quiet);

    // The function and its nargs arguments are on top; nresults may be LUA_MULTRET. The window's
    // base is just below the first result (or the error text).
    LuaStack pcall(lua_State* L, bool quiet, i32 nargs, i32 nresults);
    // Marks every temporary stale, then calls _G[name] with the values of arguments (a window
    // without a state: none), keeping all results.
    LuaStack call_global(const char* name, bool quiet, LuaStack& arguments);

    TempValuePool& vector_pool() { return vector_pool_; }
    TempValuePool& matrix_pool() { return matrix_pool_; }
    TempValuePool& quaternion_pool() { return quaternion_pool_; }
    // Every ring's temporaries become stale; the rings start again empty.
    void mark_temporaries_stale();

private:
    void open_libraries(bool enable_ffi);
    // Pushes the error handler kept in the registry, putting it back first when a script
    // replaced it there.
    void push_traceback_handler(lua_State* L);
    void allocate_pool(TempValuePool& pool, i32 size, u32 record_size);
    // Stores the key and value on top into the table below them and pops the table.
    void store_registration();

    lua_State* L_ = nullptr;
    ProxyAllocator allocator_;
    ResourceManager* resources_;
    i32 traceback_ref_ = LUA_NOREF;
    TempValuePool vector_pool_;
    TempValuePool matrix_pool_;
    TempValuePool quaternion_pool_;
    GarbageCollectionTuning gc_;
    LuaErrorCallback error_callback_;
    u64 error_user_ = 0;
    bool forbid_source_ = true;
    bool forbid_bytecode_ = true;
};

// The error handler of every protected call: the error text, a stack traceback and the local
// variables of every Lua frame, as one string.
int lua_traceback_handler(lua_State* L);
// The handler's text without the message: "stack traceback:\n", the frames and the local
// variables, from stack level first_level (0 is the running function) outwards.
void append_call_stack(lua_State* L, i32 first_level, StringBuilder& out);
// The state's panic function: a Lua error outside any protected call ends the program.
int lua_default_panic(lua_State* L);

// The optional unit argument of a callback method, by its UnitReference: only this tag passes
// the unit, and an invalid reference passes none.
struct CallbackArgument {
    static constexpr u32 unit_tag = 0x94B65FC5;
    u32 tag = 0;
    u32 unit = 0xFFFF;
};

// Calls table.function (or the global function) with typed arguments, discarding results;
// errors go to the error callback.
void call_lua_function_typed(lua_State* L, const char* table, const char* function, u32 count,
                             const i32 types[], const void* const slots[]);
// Calls object:method(unit) on the object kept at registry[object_ref]; -2 means none.
void call_lua_callback_method(lua_State* L, i32 object_ref, const char* method,
                              const CallbackArgument& argument);

} // namespace korvalin

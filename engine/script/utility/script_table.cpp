// Script: temporaries, type names, call stacks, the collector's tuning, loading, serialization
// and preallocated tables.
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string.h"
#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/script_support.h"
#include "script/utility/utility_tables.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr char table[] = "Script";

// Dereferences without a check, so the state must belong to a LuaEnvironment.
LuaEnvironment& environment_of(lua_State* L) {
    return *LuaEnvironment::from_state(L);
}

// A count or size argument: a number cut to an integer from 0 up; anything else is 0. Sizes are
// bounded by what lua_createtable takes.
i32 count_argument(lua_State* L, i32 index) {
    // lua_tonumber gives 0 for a value it cannot convert, and the negated test also sends NaN to
    // 0.
    lua_Number n = lua_tonumber(L, index);
    if (!(n > 0))
        return 0;
    // The bound is tested before the cast, as converting an out-of-range number to i32 is
    // undefined; 2.9 becomes 2.
    return n >= 0x7FFFFFF ? 0x7FFFFFF : i32(n);
}

int temp_count(lua_State* L) {
    LuaEnvironment& environment = environment_of(L);
    lua_pushinteger(L, environment.vector_pool().live_count());
    lua_pushinteger(L, environment.quaternion_pool().live_count());
    lua_pushinteger(L, environment.matrix_pool().live_count());
    return 3;
}

// Takes the counts in the order temp_count returns them: vectors, quaternions, matrices. Each
// pool's write position is set relative to its read position, so read 10 and count 4 give write
// 14; a missing argument counts as 0 and leaves write equal to read.
int set_temp_count(lua_State* L) {
    LuaEnvironment& environment = environment_of(L);
    TempValuePool* pools[] = {&environment.vector_pool(), &environment.quaternion_pool(),
                              &environment.matrix_pool()};
    // Counts past a ring's capacity make every slot live once; marking stale never walks more.
    for (i32 i = 0; i < 3; ++i)
        pools[i]->write = pools[i]->read + u32(count_argument(L, i + 1));
    return 0;
}

int type_name(lua_State* L) {
    LuaStack stack(L, 0);
    lua_pushstring(L, script_type_name(stack, 1));
    return 1;
}

// The text is built in temporary memory; lua_pushlstring copies it into Lua before the scope ends.
int callstack(lua_State* L) {
    ScopedTempAllocator temp(thread_temp_pool());
    StringBuilder text(temp);
    append_call_stack(L, 0, text);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int configure_garbage_collection(lua_State* L) {
    GarbageCollectionTuning& gc = environment_of(L).gc();
    i32 count = lua_gettop(L);
    // Arguments come in key and value pairs, the keys being the constants register_script_table
    // adds. An unpaired last argument is ignored: with 3 arguments only i = 1 passes the test.
    for (i32 i = 1; i + 1 <= count; i += 2)
        gc.configure(i32(lua_tonumber(L, i)), f32(lua_tonumber(L, i + 1)));
    return 0;
}

int load(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING)
        return luaL_error(L, "Script.load: argument 1 must be a resource name, got %s",
                          luaL_typename(L, 1));
    LuaStack loaded = environment_of(L).load_resource(L, lua_tostring(L, 1));
    if (!loaded.error)
        return 1;
    // On failure the script gets nil first and then the value load_resource left on top of the
    // stack; the insert moves nil below it.
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// A member that cannot be written (a cycle, nesting too deep) is an error naming its key path,
// raised once the temporary memory is released.
int serialize(lua_State* L) {
    // Drops extra arguments and turns a missing one into nil, so the value to serialize is both
    // index 1 and the top of the stack.
    lua_settop(L, 1);
    // fault and written are declared outside the scope below, so they can still be read once the
    // temporary memory is gone.
    char fault[512] = {};
    bool written;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        u32 size = 0;
        void* record = serialize_lua_value_record(L, temp, size, fault, sizeof fault);
        written = record != nullptr;
        if (written)
            lua_pushlstring(L, static_cast<const char*>(record), size);
    }
    if (!written && fault[0])
        return luaL_error(L, "Script.serialize: cannot serialize %s", fault);
    if (!written)
        return luaL_error(L, "Script.serialize: out of memory");
    return 1;
}

int deserialize(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    size_t length = 0;
    const char* bytes = lua_tolstring(L, 1, &length);
    // The explicit length matches the lua_pushlstring in serialize, so a NUL byte inside a record
    // does not end it.
    deserialize_lua_value_record(L, bytes, length);
    return 1;
}

// The arguments are sizes to reserve, array part first and then hash part; the new table itself is
// empty.
int new_table(lua_State* L) {
    lua_createtable(L, count_argument(L, 1), count_argument(L, 2));
    return 1;
}

int new_array(lua_State* L) {
    lua_createtable(L, count_argument(L, 1), 0);
    return 1;
}

int new_map(lua_State* L) {
    lua_createtable(L, 0, count_argument(L, 1));
    return 1;
}

} // namespace

void register_script_table(LuaEnvironment& environment) {
    static constexpr struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"temp_count", temp_count},
        {"set_temp_count", set_temp_count},
        {"type_name", type_name},
        {"callstack", callstack},
        {"configure_garbage_collection", configure_garbage_collection},
        {"load", load},
        {"serialize", serialize},
        {"deserialize", deserialize},
    };
    for (const auto& entry : functions)
        environment.register_function_plain(table, entry.name, entry.function);
    using Key = GarbageCollectionTuning::Key;
    environment.register_number_constant(table, "ACCEPTABLE_GARBAGE", Key::acceptable_garbage_key);
    environment.register_number_constant(table, "MAXIMUM_GARBAGE", Key::maximum_garbage_key);
    environment.register_number_constant(table, "FORCE_FULL_COLLECT_GARBAGE_LEVEL",
                                         Key::force_full_collect_level_key);
    environment.register_number_constant(table, "MINIMUM_COLLECT_TIME_MS",
                                         Key::minimum_collect_time_key);
    environment.register_number_constant(table, "MAXIMUM_COLLECT_TIME_MS",
                                         Key::maximum_collect_time_key);
    environment.register_global_function("tostring", lua_engine_tostring);
}

// Adds to the same "Script" table but is separate from register_script_table, which does not
// install these three; an environment that needs them takes both calls.
void register_script_preallocation_functions(LuaEnvironment& environment) {
    environment.register_function_plain(table, "new_table", new_table);
    environment.register_function_plain(table, "new_array", new_array);
    environment.register_function_plain(table, "new_map", new_map);
}

} // namespace korvalin

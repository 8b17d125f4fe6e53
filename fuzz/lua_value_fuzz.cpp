// Feeds arbitrary bytes to the Lua value reader, as a bare value and as a record (the form
// Script.deserialize takes), in a script environment with the math tables, so that vectors,
// matrices and boxes are made too. Whatever the bytes, reading pushes exactly one value and never
// reads outside them; a value read back is written again without harm.
// The same bytes, as light userdata a script could hold (units, handles and bare pointers, every
// one forged), go with a live and a stale handle through the readers that take a value of any
// kind (naming, printing, conversion to a config tree, writing): none reads through any of them.
#include "foundation/io/memory_output_stream.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_lua_environment.h"
#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_support.h"
#include "script/script_type_tag.h"
#include "script/utility/utility_tables.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

LuaEnvironment* environment = nullptr;

struct Record {
    u32 tag;
    u32 script_handle;
};

// Pushes a table of the values, leaves the stack as it was after the readers are done.
void read_forged_values(lua_State* L, const u8* data, size_t size) {
    static Record live{script_type_tag::actor, no_script_handle};
    Record gone{script_type_tag::camera, no_script_handle};
    i32 top = lua_gettop(L);
    lua_newtable(L);
    i32 table = lua_gettop(L);
    push_script_record(L, &live);
    lua_rawseti(L, table, 1);
    push_script_record(L, &gone);
    retire_script_handle(gone.script_handle);
    lua_rawseti(L, table, 2);
    // 40 bits a value, the width of a handle, so every value stays a light userdata.
    for (size_t at = 0; at + 5 <= size && at < 80; at += 5) {
        u64 bits = 0;
        std::memcpy(&bits, data + at, 5);
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(bits)));
        lua_rawseti(L, table, i32(3 + at / 5));
    }
    LuaStack stack(L, 0);
    for (i32 i = 1; i <= i32(lua_objlen(L, table)); ++i) {
        lua_rawgeti(L, table, i);
        script_type_name(stack, -1);
        lua_pushcfunction(L, lua_engine_tostring);
        lua_insert(L, -2);
        lua_pcall(L, 1, 1, 0);
        lua_pop(L, 1);
    }
    ConfigValue lenient(default_allocator());
    lua_to_config_value(stack, table, lenient);
    ConfigValue strict(default_allocator());
    char fault[256];
    lua_to_config_value_strict(stack, table, strict, fault, sizeof fault);
    MemoryOutputStream out(default_allocator());
    LuaValueWriter::write(L, &out);
    lua_settop(L, top);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    environment = make_fuzz_lua_environment(64);
    register_math_tables(*environment);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    lua_State* L = environment->state();
    // The reader expects 8-aligned bytes, as every buffer handed to it is.
    std::vector<u64> aligned(size / 8 + 1);
    std::memcpy(aligned.data(), data, size);
    i32 top = lua_gettop(L);

    deserialize_lua_value(aligned.data(), i32(size), L);
    deserialize_lua_value_record(L, aligned.data(), size);
    if (lua_gettop(L) != top + 2)
        std::abort();
    MemoryOutputStream out(default_allocator());
    LuaValueWriter::write(L, &out);
    lua_settop(L, top);
    read_forged_values(L, data, size);
    environment->mark_temporaries_stale();
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}

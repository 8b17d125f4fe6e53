// Feeds arbitrary bytes to the Lua value reader, as a bare value and as a record (the form
// Script.deserialize takes), in a script environment with the math tables, so that vectors,
// matrices and boxes are made too. Whatever the bytes, reading pushes exactly one value and never
// reads outside them; a value read back is written again without harm.
#include "foundation/io/memory_output_stream.h"
#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/math/math_tables.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

LuaEnvironment* environment = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    LuaEnvironmentSettings settings;
    settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 64;
    environment =
        make_object<LuaEnvironment>(default_allocator(), default_allocator(), nullptr, settings);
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
    environment->mark_temporaries_stale();
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}

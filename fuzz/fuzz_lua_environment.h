// The script environment a Lua fuzz target reads into: the engine's memory started, and an
// environment over the default allocator with rings of `temporaries` vectors, quaternions and
// matrices. Made once in LLVMFuzzerInitialize and kept for the whole run.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "script/lua_environment.h"

inline korvalin::LuaEnvironment* make_fuzz_lua_environment(korvalin::i32 temporaries) {
    using namespace korvalin;
    memory_startup();
    LuaEnvironmentSettings settings;
    settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 =
        temporaries;
    return make_object<LuaEnvironment>(default_allocator(), default_allocator(), nullptr, settings);
}

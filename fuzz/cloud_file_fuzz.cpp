// Feeds arbitrary bytes to the cloud file reader as a stored file: the outer header and the
// save-data blob behind it, then the inner header, then the Lua value reader over the payload it
// names, in a script environment with the math tables. Whatever the bytes, no step reads outside
// what it was given and reading pushes exactly one value.
#include "fuzz/fuzz_lua_environment.h"
#include "script/lua_value_serialization.h"
#include "script/math/math_tables.h"
#include "steam/cloud_file.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

LuaEnvironment* environment = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    environment = make_fuzz_lua_environment(64);
    register_math_tables(*environment);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // 8-aligned, as the cloud's read buffers are.
    std::vector<u64> aligned(size / 8 + 1);
    std::memcpy(aligned.data(), data, size);
    void* inflated = nullptr;
    u32 inflated_size = 0;
    i32 error = cloud_file_contents(default_allocator(), aligned.data(), u32(size), inflated,
                                    inflated_size);
    if (error == cloud_error_none) {
        const void* contents = inflated ? inflated : aligned.data();
        u32 contents_size = inflated ? inflated_size : u32(size);
        const void* payload = nullptr;
        u32 payload_size = 0;
        if (cloud_contents_value(contents, contents_size, payload, payload_size) ==
            cloud_error_none) {
            lua_State* L = environment->state();
            int top = lua_gettop(L);
            deserialize_lua_value(payload, i32(payload_size), L);
            if (lua_gettop(L) != top + 1)
                std::abort();
            lua_settop(L, top);
            environment->mark_temporaries_stale();
            lua_gc(L, LUA_GCSTEP, 0);
        }
    } else if (inflated || inflated_size != 0) {
        std::abort();
    }
    default_allocator().deallocate(inflated);
    return 0;
}

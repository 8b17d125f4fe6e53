// Feeds arbitrary bytes to script loading as a "lua" resource: its header (the chunk size and the
// unused word) and the chunk after it, in a block exactly as long as the input, so that a size
// that claims more than the block holds would be caught reading past it. A chunk that passes is
// compiled as source text; bytecode stays refused, as the load guard refuses it outside a
// require (the bytecode reader trusts its input: compiled data is the engine's own).
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "script/lua_environment.h"
#include "script/script_loading.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace korvalin;

namespace {

LuaEnvironment* environment = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    LuaEnvironmentSettings settings;
    settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 1;
    environment = new LuaEnvironment(default_allocator(), nullptr, settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    std::unique_ptr<u8[]> block(new u8[size]);
    std::memcpy(block.get(), data, size);
    u32 length = 0;
    const char* chunk = lua_resource_chunk(block.get(), size, length);
    if (!chunk)
        return 0;
    check(chunk == reinterpret_cast<const char*>(block.get()) + 8 && length <= size - 8);
    lua_State* L = environment->state();
    environment->set_load_flags(false, true);
    environment->load_chunk(L, chunk, length, "@fuzz.lua");
    environment->set_load_flags(true, true);
    lua_settop(L, 0);
    return 0;
}

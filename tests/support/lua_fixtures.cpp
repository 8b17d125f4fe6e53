#include "tests/support/lua_fixtures.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>

namespace korvalin::test {

std::string compile_lua(const std::string& source, const std::string& name) {
    lua_State* L = luaL_newstate();
    std::string chunk_name = "@" + name + ".lua";
    std::string bytecode;
    if (luaL_loadbuffer(L, source.data(), source.size(), chunk_name.c_str()) != 0) {
        ADD_FAILURE() << "fixture does not compile: " << lua_tostring(L, -1);
    } else {
        lua_dump(
            L,
            [](lua_State*, const void* data, size_t size, void* out) {
                static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
                return 0;
            },
            &bytecode);
    }
    lua_close(L);
    return bytecode;
}

std::vector<uint8_t> lua_resource(const std::string& chunk) {
    std::vector<uint8_t> resource(8 + chunk.size());
    uint32_t header[2] = {uint32_t(chunk.size()), 0};
    std::memcpy(resource.data(), header, sizeof header);
    std::memcpy(resource.data() + 8, chunk.data(), chunk.size());
    return resource;
}

} // namespace korvalin::test

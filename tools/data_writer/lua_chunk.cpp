/*
 * Compiles Lua source to bytecode without running it, and wraps a finished chunk in its stored
 * header; neither function calls the other, so the caller chains them.
 */
#include "tools/data_writer/lua_chunk.h"

#include <cstdint>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <stdexcept>

namespace korvalin::data_writer {

std::string compile_lua_chunk(const std::string& source, const std::string& chunk_name) {
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    if (!state)
        throw std::runtime_error("no memory for a Lua state");
    lua_State* L = state.get();
    if (luaL_loadbuffer(L, source.data(), source.size(), chunk_name.c_str()) != 0) {
        const char* message = lua_tostring(L, -1);
        // The text is copied into the exception before unwinding closes the state that owns it.
        throw std::invalid_argument(message ? message : chunk_name + ": does not compile");
    }
    std::string bytecode;
    // The loaded function is on top of the stack, where lua_dump looks for it; the writer may be
    // called several times, so it appends, and 0 means carry on.
    lua_dump(
        L,
        [](lua_State*, const void* data, size_t size, void* out) {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return 0;
        },
        &bytecode);
    return bytecode;
}

std::string lua_resource(const std::string& chunk) {
    if (chunk.size() > UINT32_MAX)
        throw std::invalid_argument("a Lua chunk of 4 GB or more");
    uint32_t header[2] = {uint32_t(chunk.size()), 0};
    std::string resource(sizeof header, '\0');
    std::memcpy(resource.data(), header, sizeof header);
    return resource + chunk;
}

} // namespace korvalin::data_writer

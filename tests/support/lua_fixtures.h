// Lua fixture writers: chunks compiled in-process and the "lua" resource form around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::test {

// Bytecode of source, compiled in a scratch state under the chunk name "@<name>.lua" (the name
// the engine gives a resource); fails the test on a syntax error.
std::string compile_lua(const std::string& source, const std::string& name);

// The stored "lua" resource: u32 chunk size, u32 0, the chunk.
std::vector<uint8_t> lua_resource(const std::string& chunk);

} // namespace korvalin::test

// Lua fixture writers: chunks compiled in-process, as the data writer compiles them.
#pragma once

#include <string>

namespace korvalin::test {

// Bytecode of source, compiled under the chunk name "@<name>.lua" (the name the engine gives a
// resource); fails the test on a syntax error.
std::string compile_lua(const std::string& source, const std::string& name);

} // namespace korvalin::test

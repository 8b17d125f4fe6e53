/*
 * Compiles fixture source through the data writer; a syntax error becomes a non-fatal test
 * failure, and the caller runs on with an empty string.
 */
#include "tests/support/lua_fixtures.h"

#include "tools/data_writer/lua_chunk.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::test {

std::string compile_lua(const std::string& source, const std::string& name) {
    try {
        return data_writer::compile_lua_chunk(source, "@" + name + ".lua");
    } catch (const std::invalid_argument& error) {
        ADD_FAILURE() << "fixture does not compile: " << error.what();
        return {};
    }
}

} // namespace korvalin::test

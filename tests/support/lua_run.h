// Running script text against a LuaEnvironment in tests. Header only: the test binaries that use
// it link the script library; the support library does not.
#pragma once

#include "script/lua_environment.h"

#include <string>

namespace korvalin::test {

// Compiles and runs source as the engine's own text; "" on success, else the error text. The
// stack is left as it was.
inline std::string run_lua(LuaEnvironment& environment, const std::string& source) {
    lua_State* L = environment.state();
    i32 top = lua_gettop(L);
    LuaStack chunk = environment.load_string(source.c_str(), true);
    std::string result;
    if (chunk.error || !chunk.call(true, 0))
        result = lua_tostring(L, -1);
    lua_settop(L, top);
    return result;
}

// The text that the global function format (e.g. "tostring") gives for the expression's value,
// or "error: " and the error text; the stack is left as it was.
inline std::string eval_lua(LuaEnvironment& environment, const std::string& expression,
                            const char* format) {
    std::string error =
        run_lua(environment, std::string("__result = ") + format + "(" + expression + ")");
    if (!error.empty())
        return "error: " + error;
    lua_State* L = environment.state();
    lua_getglobal(L, "__result");
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

} // namespace korvalin::test

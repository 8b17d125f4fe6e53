/*
 * Passes script calls on to the process's console, which is looked up anew in each call that needs
 * it, so nothing here holds on to one. Printing is the exception: it goes to standard output
 * through printf and never asks for the console.
 */
#include "application/script/command_window_script.h"

#include "foundation/console.h"
#include "script/lua_environment.h"

#include <cstdio>

namespace korvalin {

namespace {

constexpr const char* table = "CommandWindow";

// Numbers and strings as Lua text; other values by what they are, so that a line keeps its
// columns.
const char* printable(lua_State* L, i32 index) {
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
        // Turns a number into a string in its stack slot; the pointer stays good while that slot
        // keeps it.
        return lua_tostring(L, index);
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    default:
        return lua_typename(L, lua_type(L, index));
    }
}

int command_window_print(lua_State* L) {
    i32 count = lua_gettop(L);
    // Tabs separate the values: print(1, nil, "a") writes 1, nil and a in three columns. A string
    // is cut at its first zero byte, where %s stops.
    for (i32 i = 1; i <= count; ++i)
        std::printf(i == 1 ? "%s" : "\t%s", printable(L, i));
    std::printf("\n");
    return 0;
}

int command_window_open(lua_State* L) {
    const char* title = lua_tostring(L, 1);
    // A missing title opens the console with an empty one.
    if (Console* terminal = console())
        terminal->open(title ? title : "");
    return 0;
}

int command_window_close(lua_State*) {
    if (Console* terminal = console())
        terminal->detach();
    return 0;
}

int command_window_read_line(lua_State* L) {
    Console* terminal = console();
    if (!terminal)
        return 0;
    char line[Console::line_capacity];
    u32 length = terminal->read_line(line, sizeof line);
    // No value rather than an empty string, so a script's reading loop can end on nil.
    if (length == 0)
        return 0;
    lua_pushlstring(L, line, length);
    return 1;
}

int command_window_update(lua_State*) {
    if (Console* terminal = console())
        terminal->update();
    return 0;
}

} // namespace

void register_command_window_script_api(LuaEnvironment& environment) {
    environment.register_function_plain(table, "print", command_window_print);
    environment.register_function_plain(table, "open", command_window_open);
    environment.register_function_plain(table, "close", command_window_close);
    environment.register_function_plain(table, "read_line", command_window_read_line);
    environment.register_function_plain(table, "update", command_window_update);
}

} // namespace korvalin

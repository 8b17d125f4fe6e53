// Calls from engine code into Lua, and the error handler that turns a script error into one text:
// the message, a stack traceback and the local variables of every Lua frame.
#include "foundation/log.h"
#include "foundation/text/string.h"
#include "script/lua_environment.h"
#include "script/unit_reference.h"

#include <luajit.h>

#include <cstdint>

namespace korvalin {

namespace {

int get_field(lua_State* L) {
    lua_gettable(L, 1);
    return 1;
}

// Pushes value[key] for the value at index (absolute). Tables without a metatable are read raw;
// anything else goes through its metamethods inside a protected call, so a failing __index reads
// as nil instead of raising an error outside any protected call.
void push_field(lua_State* L, i32 index, const char* key) {
    if (lua_istable(L, index) && !lua_getmetatable(L, index)) {
        lua_pushstring(L, key);
        lua_rawget(L, index);
        return;
    }
    if (lua_istable(L, index))
        lua_pop(L, 1); // the metatable
    lua_pushcfunction(L, get_field);
    lua_pushvalue(L, index);
    lua_pushstring(L, key);
    if (lua_pcall(L, 2, 1, 0) != 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

// The text of the value on top: strings and numbers as themselves, anything else (which has no
// text of its own) as a note of its type.
void append_value_text(lua_State* L, StringBuilder& out) {
    if (lua_isstring(L, -1))
        out.append(lua_tostring(L, -1));
    else
        out.printf("(error object is a %s value)", luaL_typename(L, -1));
}

void append_traceback(lua_State* L, i32 first_level, StringBuilder& out) {
    out.append("stack traceback:\n");
    lua_Debug ar;
    for (i32 level = first_level; lua_getstack(L, level, &ar) && lua_getinfo(L, "Snl", &ar);
         ++level) {
        out.printf("  [%d] %s:", level, ar.short_src);
        if (ar.currentline > 0)
            out.printf("%d:", ar.currentline);
        else if (ar.linedefined > 0)
            out.printf("%d-%d:", ar.linedefined, ar.lastlinedefined);
        if (*ar.namewhat)
            out.printf(" in function %s", ar.name ? ar.name : "?");
        else if (*ar.what == 'm')
            out.append(" in main chunk ");
        else if (*ar.what == 'C' || *ar.what == 't')
            out.append(" ?");
        else
            out.printf("in function <%s:%d>", ar.short_src, ar.linedefined);
        out.append("\n");
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Leading blanks dropped, every run of blanks inside or at the end becomes one space.
void append_squeezed(const char* text, StringBuilder& out) {
    while (is_blank(*text))
        ++text;
    for (; *text; ++text) {
        if (!is_blank(*text)) {
            out.append_bytes(text, 1);
            continue;
        }
        while (is_blank(text[1]))
            ++text;
        out.append_bytes(" ", 1);
    }
}

// Each local's text may run a script's __tostring; it gets this many VM instructions, so that one
// that never returns cannot keep the error from being reported.
constexpr int tostring_instruction_budget = 1 << 22;

void stop_formatting(lua_State* L, lua_Debug*) {
    lua_pushfstring(L, "(no text: its __tostring ran past %d instructions)",
                    tostring_instruction_budget);
    lua_error(L);
}

// Pushes the text of the value on top through tostring (at index), bounded by the budget; an
// error's message becomes the text. It runs on a thread of its own: this one is inside an error
// handler, where Lua takes any error of a nested protected call with a handler (as tostring's
// own call of __tostring is) for an error in error handling. Whatever hook the state had is put
// back.
void push_bounded_text(lua_State* L, i32 tostring) {
    lua_State* thread = lua_newthread(L);
    lua_pushvalue(L, tostring);
    lua_pushvalue(L, -3);
    lua_xmove(L, thread, 2);
    lua_Hook hook = lua_gethook(L);
    int mask = lua_gethookmask(L);
    int count = lua_gethookcount(L);
    lua_sethook(L, stop_formatting, LUA_MASKCOUNT, tostring_instruction_budget);
    lua_pcall(thread, 1, 1, 0);
    lua_sethook(L, hook, mask, count);
    lua_xmove(thread, L, 1);
    lua_remove(L, -2); // the thread
}

// Whether the JIT compiler is on, as jit.status says; true when that cannot be asked.
bool jit_compiler_on(lua_State* L) {
    i32 top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    bool on = true;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "jit");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "status");
            if (lua_iscfunction(L, -1) && lua_pcall(L, 0, 1, 0) == 0)
                on = lua_toboolean(L, -1);
        }
    }
    lua_settop(L, top);
    return on;
}

// Compiled code runs no hooks, so while locals are formatted the compiler is off and its traces
// are flushed: the budget then holds also in a loop that was hot already. Afterwards the
// compiler is as it was; the traces are made again as code runs.
class InterpretedOnly {
public:
    explicit InterpretedOnly(lua_State* L) : L_(L), was_on_(jit_compiler_on(L)) {
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    }
    ~InterpretedOnly() {
        if (was_on_)
            luaJIT_setmode(L_, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON);
    }
    InterpretedOnly(const InterpretedOnly&) = delete;
    InterpretedOnly& operator=(const InterpretedOnly&) = delete;

private:
    lua_State* L_;
    bool was_on_;
};

void append_locals(lua_State* L, i32 first_level, StringBuilder& out) {
    out.append("\nlocal_variables:\n");
    InterpretedOnly interpreted(L);
    lua_Debug ar;
    for (i32 level = first_level; lua_getstack(L, level, &ar) && lua_getinfo(L, "Snl", &ar);
         ++level) {
        if (*ar.what == 'C')
            continue;
        i32 top = lua_gettop(L);
        lua_pushstring(L, "tostring");
        lua_rawget(L, LUA_GLOBALSINDEX);
        i32 tostring = top + 1;
        bool first = true;
        for (i32 i = 1;; ++i) {
            const char* name = lua_getlocal(L, &ar, i);
            if (!name)
                break;
            if (name[0] != '(') {
                push_bounded_text(L, tostring);
                out.append(first ? "  [" : ", ");
                if (first)
                    out.printf("%d] ", level);
                first = false;
                out.append(name);
                out.append(" = ");
                StringBuilder text(out.allocator());
                append_value_text(L, text);
                append_squeezed(text.c_str(), out);
            }
            lua_settop(L, tostring);
        }
        lua_settop(L, top);
        if (!first)
            out.append("\n");
    }
}

// Set while the handler formats locals: a __tostring it runs may fail inside a protected call
// that has this handler too, and that report must not format the same locals again (which would
// recurse until Lua gives up). Main thread only, like the states.
bool formatting_locals = false;

} // namespace

void append_call_stack(lua_State* L, i32 first_level, StringBuilder& out) {
    append_traceback(L, first_level, out);
    append_locals(L, first_level, out);
}

int lua_traceback_handler(lua_State* L) {
    if (formatting_locals)
        return 1; // the message as it is
    StringBuilder text(LuaEnvironment::from_state(L)->allocator());
    append_value_text(L, text);
    text.append("\n");
    formatting_locals = true;
    append_call_stack(L, 1, text);
    formatting_locals = false;
    lua_pop(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

void LuaEnvironment::push_traceback_handler(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, traceback_ref_);
    if (lua_tocfunction(L, -1) == lua_traceback_handler)
        return;
    lua_pop(L, 1);
    lua_pushcfunction(L, lua_traceback_handler);
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_REGISTRYINDEX, traceback_ref_);
}

LuaStack LuaEnvironment::pcall(lua_State* L, bool quiet, i32 nargs, i32 nresults) {
    i32 function = lua_gettop(L) - nargs;
    push_traceback_handler(L);
    lua_insert(L, function);
    i32 status = lua_pcall(L, nargs, nresults, function);
    lua_remove(L, function);
    LuaStack window(L, function - 1, status != 0);
    if (window.error && !quiet)
        report_error(window);
    return window;
}

LuaStack LuaEnvironment::call_global(const char* name, bool quiet, LuaStack& arguments) {
    mark_temporaries_stale();
    if (!arguments.L)
        arguments = LuaStack(L_);
    lua_State* L = arguments.L;
    lua_pushstring(L, name);
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_insert(L, arguments.base + 1);
    return pcall(L, quiet, lua_gettop(L) - arguments.base - 1, LUA_MULTRET);
}

bool LuaStack::call(bool quiet, i32 nresults) {
    LuaEnvironment* environment = LuaEnvironment::from_state(L);
    return !environment->pcall(L, quiet, lua_gettop(L) - base - 1, nresults).error;
}

LuaStack LuaStack::push_function_by_path(const char* table, const char* function) {
    i32 top = lua_gettop(L);
    bool in_table = table && *table;
    if (in_table) {
        lua_pushstring(L, table);
        lua_rawget(L, LUA_GLOBALSINDEX);
        if (lua_isnil(L, -1)) {
            log_info("Lua", "Global table not found: %s", table);
            lua_settop(L, top);
            return LuaStack(L);
        }
        push_field(L, top + 1, function);
        lua_remove(L, top + 1);
    } else {
        lua_pushstring(L, function);
        lua_rawget(L, LUA_GLOBALSINDEX);
    }
    if (lua_isnil(L, -1)) {
        if (in_table)
            log_info("Lua", "Function not found: %s.%s", table, function);
        else
            log_info("Lua", "Function not found: %s", function);
        lua_settop(L, top);
        return LuaStack(L);
    }
    return LuaStack(L, top);
}

// Both calls below leave the stack as they found it, also when the call failed.
void call_lua_function_typed(lua_State* L, const char* table, const char* function, u32 count,
                             const i32 types[], const void* const slots[]) {
    i32 top = lua_gettop(L);
    LuaStack window = LuaStack(L).push_function_by_path(table, function);
    if (window.count() == 0)
        return;
    for (u32 i = 0; i < count; ++i)
        window.push_typed_value(types[i], slots[i]);
    LuaEnvironment::from_state(L)->pcall(L, false, lua_gettop(L) - top - 1, 0);
    lua_settop(L, top);
}

void call_lua_callback_method(lua_State* L, i32 object_ref, const char* method,
                              const CallbackArgument& argument) {
    if (object_ref == -2)
        return;
    i32 top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, object_ref);
    push_field(L, top + 1, method);
    if (lua_isnil(L, -1)) {
        log_info("Lua", "Callback function not found: %s", method);
        lua_settop(L, top);
        return;
    }
    lua_pushvalue(L, top + 1);
    lua_remove(L, top + 1);
    if (argument.tag == CallbackArgument::unit_tag && argument.unit != UnitReference::invalid())
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(argument.unit) << 1 | 1));
    LuaEnvironment::from_state(L)->pcall(L, false, lua_gettop(L) - top - 1, 0);
    lua_settop(L, top);
}

} // namespace korvalin

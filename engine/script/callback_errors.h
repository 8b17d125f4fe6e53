// CallbackErrors: a script's call into the engine (a world's update, a spawn, a level load) runs
// script callbacks of its own: raycast and overlap results, flow, animation callbacks, spawn
// events. An error or a yield in one of them must not end the program, nor unwind the engine in
// the middle of its work: while a CallbackErrors is open, a failed protected call of the
// environment (LuaEnvironment::pcall, unless quiet) keeps its error value as it was raised instead
// of reporting it, and the engine's call goes on. When the engine's call is over and its state is
// consistent again, raise() gives the first error kept to the calling script as a Lua error, so
// its pcall sees it, or, with none, the environment's own error report does. A yield inside a
// callback fails that callback (a coroutine cannot yield across the engine's call), and so reaches
// the caller the same way.
//
// Opened and raised on the main thread around one engine call; they nest, each keeping the errors
// of the callbacks that run while it is the innermost. Nothing here fails short of Lua running out
// of memory.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;

class CallbackErrors {
public:
    // Keeps the errors of L's environment from now on; a state without an environment keeps none.
    explicit CallbackErrors(lua_State* L);
    // Stops keeping (a kept error not raised is dropped): for a call that ends by a Lua error of
    // its own.
    ~CallbackErrors();
    CallbackErrors(const CallbackErrors&) = delete;
    CallbackErrors& operator=(const CallbackErrors&) = delete;

    // Stops keeping and raises the first error kept, if any, in the calling state: call it last,
    // with nothing left to undo, as it does not return then.
    void raise();

    // The environment's failed call: the error value on top of L is kept when it is the first.
    void keep(lua_State* L);

private:
    void close();

    lua_State* L_;
    LuaEnvironment* environment_;
    CallbackErrors* outer_ = nullptr;
    i32 error_ = LUA_NOREF;
    bool open_ = false;
};

} // namespace korvalin

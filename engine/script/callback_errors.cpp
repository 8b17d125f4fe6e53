/*
 * Links open CallbackErrors objects into a stack headed by the environment's pointer, and holds
 * the first error value in the Lua registry until it is raised or dropped.
 */
#include "script/callback_errors.h"

#include "script/lua_environment.h"

namespace korvalin {

CallbackErrors::CallbackErrors(lua_State* L) : L_(L), environment_(LuaEnvironment::from_state(L)) {
    if (!environment_)
        return;
    outer_ = environment_->callback_errors_;
    environment_->callback_errors_ = this;
    open_ = true;
}

CallbackErrors::~CallbackErrors() {
    close();
    if (error_ != LUA_NOREF)
        luaL_unref(L_, LUA_REGISTRYINDEX, error_);
}

void CallbackErrors::close() {
    if (!open_)
        return;
    environment_->callback_errors_ = outer_;
    open_ = false;
}

void CallbackErrors::keep(lua_State* L) {
    if (error_ != LUA_NOREF)
        return;
    lua_pushvalue(L, -1);
    error_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

void CallbackErrors::raise() {
    close();
    if (error_ == LUA_NOREF)
        return;
    lua_rawgeti(L_, LUA_REGISTRYINDEX, error_);
    // The registry slot is freed before lua_error, which does not return and may skip the
    // destructor.
    luaL_unref(L_, LUA_REGISTRYINDEX, error_);
    error_ = LUA_NOREF;
    lua_error(L_);
}

} // namespace korvalin

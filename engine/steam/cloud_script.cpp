/*
 * Lets scripts store Lua values in the user's cloud files without waiting for the platform. A
 * request hands back a small token at once; the script polls it with progress until done, then
 * gives it to close. A save turns the value into bytes behind a fixed header and passes the buffer
 * to SteamCloud::write, and a finished read is unwrapped and turned back into a Lua value inside
 * progress. The functions share no state here but the SteamCloud pointer bound to each at
 * registration.
 */
#include "steam/cloud_script.h"

#include "foundation/io/memory_output_stream.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "script/lua_environment.h"
#include "script/lua_value_serialization.h"
#include "steam/steam_cloud.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr char token_table[] = "CloudToken";

// The pointer bound at registration may be null, so callers test it before use.
SteamCloud* cloud_of(lua_State* L) {
    return static_cast<SteamCloud*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The metatable is what lets token_argument tell a token from other userdata. Id 0 stands for no
// request.
int push_token(lua_State* L, u32 id) {
    std::memcpy(lua_newuserdata(L, sizeof id), &id, sizeof id);
    luaL_getmetatable(L, token_table);
    lua_setmetatable(L, -2);
    return 1;
}

// luaL_checkudata raises a Lua error for any other value, so the copy reads only blocks made by
// push_token.
u32 token_argument(lua_State* L) {
    u32 id;
    std::memcpy(&id, luaL_checkudata(L, 1, token_table), sizeof id);
    return id;
}

// Names go to the platform as C texts: one with a NUL inside would name another file.
const char* name_argument(lua_State* L) {
    size_t length;
    const char* name = luaL_checklstring(L, 1, &length);
    if (std::strlen(name) != length)
        luaL_error(L, "Cloud: the file name holds a NUL byte");
    return name;
}

int enabled(lua_State* L) {
    lua_pushboolean(L, cloud_of(L) != nullptr);
    return 1;
}

// Expects the result table on top of the stack and adds either "error" or "data" to it.
void push_read_result(lua_State* L, const CloudReadOperation& read) {
    const void* payload;
    u32 payload_size;
    // The contents are examined only when the read itself succeeded; payload is used only when
    // both steps report no error.
    i32 error = read.error != cloud_error_none
                    ? read.error
                    : cloud_contents_value(read.data, read.size, payload, payload_size);
    if (error != cloud_error_none) {
        lua_pushstring(L, SteamCloud::error_text(error));
        lua_setfield(L, -2, "error");
        return;
    }
    deserialize_lua_value(payload, i32(payload_size), L);
    lua_setfield(L, -2, "data");
}

int progress(lua_State* L) {
    u32 id = token_argument(L);
    SteamCloud* cloud = cloud_of(L);
    AsyncOperation* operation = cloud && id != 0 ? cloud->find(id) : nullptr;
    if (!operation) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    // The kind must be tested before the cast, as a read's state and bytes are reached through a
    // different type.
    if (operation->kind == cloud_read_operation) {
        auto* read = static_cast<CloudReadOperation*>(operation);
        lua_pushboolean(L, read->state == cloud_done);
        lua_setfield(L, -2, "done");
        if (read->state == cloud_done)
            push_read_result(L, *read);
        return 1;
    }
    auto* other = static_cast<CloudOperation*>(operation);
    lua_pushboolean(L, other->state == cloud_done);
    lua_setfield(L, -2, "done");
    if (other->state == cloud_done && other->error != cloud_error_none) {
        lua_pushstring(L, SteamCloud::error_text(other->error));
        lua_setfield(L, -2, "error");
    }
    return 1;
}

int auto_save(lua_State* L) {
    const char* name = name_argument(L);
    // Puts the value on top of the stack whatever the argument count: a missing second argument
    // becomes nil, extra ones are dropped.
    lua_settop(L, 2);
    SteamCloud* cloud = cloud_of(L);
    ScopedTempAllocator temp(thread_temp_pool());
    MemoryOutputStream stream(temp);
    serialize_lua_value(L, &stream);
    u64 length = stream.length();
    if (!cloud)
        return push_token(L, 0);
    // Tested in 64 bits before narrowing, so header plus value stays within a signed 32-bit size.
    if (stream.error || length > 0x7FFFFFFFu - cloud_inner_header_size)
        return luaL_error(L, "Cloud.auto_save: the value is too large");
    u32 size = u32(cloud_inner_header_size + length);
    // The buffer comes from the cloud's allocator because it outlives this call, while the
    // temporary stream does not.
    auto* data = static_cast<u8*>(cloud->allocator().allocate(size, 16).pointer);
    if (!data)
        return luaL_error(L, "Cloud.auto_save: out of memory");
    const u32 header[6] = {
        cloud_inner_magic[0], cloud_inner_magic[1], u32(length), 0, cloud_inner_version, 0};
    std::memcpy(data, header, sizeof header);
    stream.copy_to(data + cloud_inner_header_size);
    return push_token(L, cloud->write(name, data, size));
}

// The request is a template argument because a lua_CFunction takes no extra parameter; each
// instance is its own function.
template <u32 (SteamCloud::*request)(const char*)> int request_by_name(lua_State* L) {
    const char* name = name_argument(L);
    SteamCloud* cloud = cloud_of(L);
    return push_token(L, cloud ? (cloud->*request)(name) : 0);
}

int close(lua_State* L) {
    u32 id = token_argument(L);
    if (SteamCloud* cloud = cloud_of(L))
        cloud->close(id);
    return 0;
}

int ignore(lua_State*) {
    return 0;
}

} // namespace

// A null cloud still registers every function, so scripts can call them without testing first.
void register_cloud_script_api(LuaEnvironment& environment, SteamCloud* cloud) {
    environment.register_table("Cloud");
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"enabled", enabled},
        {"progress", progress},
        {"auto_save", auto_save},
        {"auto_load", request_by_name<&SteamCloud::read>},
        {"forget", request_by_name<&SteamCloud::forget>},
        {"delete", request_by_name<&SteamCloud::remove>},
        {"close", close},
    };
    for (const auto& entry : functions)
        environment.register_function("Cloud", entry.name, entry.function, cloud);
    // Dropping a token leaves its request to Cloud.close.
    environment.register_function_plain(token_table, "__gc", ignore);
}

} // namespace korvalin

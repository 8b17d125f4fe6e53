/*
 * Exposes MD5, HMAC-SHA1 and base64 to Lua scripts as C functions that take text from the Lua
 * stack and push one result. The hash functions work in fixed stack arrays and share push_hex,
 * while the base64 pair computes the output size first, works in temporary memory and lets Lua
 * copy the result. Arguments are checked before that memory is taken, since a Lua error jumps out
 * of the function.
 */
#include "script/utility/hash_tables.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "script/utility/base64.h"
#include "script/utility/md5.h"
#include "script/utility/sha1.h"

#include <cstring>

namespace korvalin {

namespace {

// The argument as C text: its length stops at the first NUL.
const char* text_argument(lua_State* L, i32 index, const char* function, u32& length) {
    // The type is tested first because lua_tostring would accept a number and turn it into a
    // string in place on the stack.
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "%s: argument %d must be a string, got %s", function, index,
                   luaL_typename(L, index));
    const char* text = lua_tostring(L, index);
    length = u32(std::strlen(text));
    return text;
}

// High nibble first: byte 0x3f becomes "3", "f". The array holds no NUL, so the push passes its
// size.
template <u32 N> int push_hex(lua_State* L, const u8 (&digest)[N]) {
    constexpr char digits[] = "0123456789abcdef";
    char hex[2 * N];
    for (u32 i = 0; i < N; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    lua_pushlstring(L, hex, sizeof hex);
    return 1;
}

int hash_md5(lua_State* L) {
    u32 length;
    const char* text = text_argument(L, 1, "Hash.md5", length);
    u8 digest[Md5::digest_size];
    md5(text, length, digest);
    return push_hex(L, digest);
}

int hash_hmacsha1(lua_State* L) {
    const char* key;
    u32 key_length;
    const char* message;
    u32 message_length;
    // The argument count picks the form, so an explicit nil as second argument still counts as two
    // and raises the type error instead of falling back to the settings key.
    if (lua_gettop(L) < 2) {
        key = static_cast<const char*>(lua_touserdata(L, lua_upvalueindex(1)));
        if (!key)
            return luaL_error(L, "Hash.hmacsha1: no key given and the settings have no "
                                 "\"hmac_key\"");
        key_length = u32(std::strlen(key));
        message = text_argument(L, 1, "Hash.hmacsha1", message_length);
    } else {
        key = text_argument(L, 1, "Hash.hmacsha1", key_length);
        message = text_argument(L, 2, "Hash.hmacsha1", message_length);
    }
    HmacSha1 hmac(key, key_length);
    hmac.update(message, message_length);
    u8 digest[Sha1::digest_size];
    hmac.finish(digest);
    return push_hex(L, digest);
}

// The output lives in scoped temporary memory, so a Lua error is raised only after the scope
// has closed (a longjmp would skip its release).
int base64_encode_function(lua_State* L) {
    u32 length;
    const char* text = text_argument(L, 1, "base64.encode", length);
    bool pushed = false;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        u32 size = base64_encoded_length(length);
        // The extra byte keeps the request above zero for an empty text, whose encoded length is
        // 0.
        char* out = static_cast<char*>(temp.allocate(size + 1, 1).pointer);
        if (out) {
            lua_pushlstring(L, out, base64_encode(text, length, out));
            pushed = true;
        }
    }
    return pushed ? 1 : luaL_error(L, "base64.encode: out of memory");
}

int base64_decode_function(lua_State* L) {
    u32 length;
    const char* text = text_argument(L, 1, "base64.decode", length);
    u32 size = base64_decoded_length(text, length);
    // Zero can only mean a refused text: the shortest accepted one has 4 characters and gives at
    // least 3 - 2 = 1 byte.
    if (size == 0) {
        lua_pushnil(L);
        return 1;
    }
    bool pushed = false;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        char* out = static_cast<char*>(temp.allocate(size, 1).pointer);
        if (out) {
            lua_pushlstring(L, out, base64_decode(text, length, out));
            pushed = true;
        }
    }
    return pushed ? 1 : luaL_error(L, "base64.decode: out of memory");
}

} // namespace

void register_hash_script_api(LuaEnvironment& environment, const char* hmac_key) {
    // A null key is registered like any other and raises an error only when a script calls the
    // one-argument form.
    environment.register_function("Hash", "hmacsha1", hash_hmacsha1, const_cast<char*>(hmac_key));
    environment.register_function_plain("Hash", "md5", hash_md5);
    environment.register_function_plain("base64", "encode", base64_encode_function);
    environment.register_function_plain("base64", "decode", base64_decode_function);
}

} // namespace korvalin

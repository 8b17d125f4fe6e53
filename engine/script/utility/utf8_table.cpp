// Utf8: characters of UTF-8 text by byte position, validity, case mapping and length.
#include "foundation/containers/array.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string_helpers.h"
#include "script/lua_environment.h"
#include "script/utility/utf8_case_tables.h"
#include "script/utility/utility_tables.h"

#include <algorithm>

namespace korvalin {

namespace {

bool continuation(u8 byte) {
    return (byte & 0xC0) == 0x80;
}

// Bytes of the character a first byte begins; 0 for a byte that begins none.
u32 sequence_length(u8 byte) {
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

const char* text_argument(lua_State* L, const char* function, size_t& length) {
    if (lua_type(L, 1) != LUA_TSTRING)
        luaL_error(L, "Utf8.%s: argument 1 must be a string, got %s", function,
                   luaL_typename(L, 1));
    return lua_tolstring(L, 1, &length);
}

// The position is taken into the text first, so that no byte outside it is read: below 1 reads
// as 1, past the end as the last byte. The empty text gives 1 and 1.
int location(lua_State* L) {
    size_t length = 0;
    const u8* text = reinterpret_cast<const u8*>(text_argument(L, "location", length));
    if (length == 0) {
        lua_pushinteger(L, 1);
        lua_pushinteger(L, 1);
        return 2;
    }
    lua_Number position = lua_tonumber(L, 2);
    size_t p = position >= lua_Number(length) ? length - 1
               : position > 1                 ? size_t(position) - 1
                                              : 0;
    while (p > 0 && continuation(text[p]))
        --p;
    u32 n = sequence_length(text[p]);
    lua_pushinteger(L, lua_Integer(p + 1));
    lua_pushinteger(L, lua_Integer(p + (n ? n : 1) + 1));
    return 2;
}

// Up to the first NUL, as the engine's texts end there. Overlong forms and surrogates pass.
int valid(lua_State* L) {
    size_t length = 0;
    const u8* text = reinterpret_cast<const u8*>(text_argument(L, "valid", length));
    bool ok = true;
    for (const u8* c = text; ok && *c;) {
        u32 n = sequence_length(*c);
        ok = n != 0;
        for (u32 i = 1; ok && i < n; ++i)
            ok = continuation(c[i]); // a NUL ends the text and is no continuation byte
        c += n;
    }
    lua_pushboolean(L, ok);
    return 1;
}

template <size_t N>
int map_case(lua_State* L, const char* function, const Utf8CaseMapping (&mapping)[N]) {
    size_t length = 0;
    const char* text = text_argument(L, function, length);
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    utf8_to_code_points(text, code_points);
    StringBuilder out(temp);
    for (u32 code_point : code_points) {
        const Utf8CaseMapping* found = std::lower_bound(
            mapping, mapping + N, code_point,
            [](const Utf8CaseMapping& entry, u32 key) { return entry.from < key; });
        if (found != mapping + N && found->from == code_point)
            code_point = found->to;
        char bytes[4];
        out.append_bytes(bytes, u32(utf8_encode(code_point, bytes) - bytes));
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int upper(lua_State* L) {
    return map_case(L, "upper", utf8_upper_case);
}

int lower(lua_State* L) {
    return map_case(L, "lower", utf8_lower_case);
}

int length(lua_State* L) {
    size_t bytes = 0;
    const char* text = text_argument(L, "length", bytes);
    ScopedTempAllocator temp(thread_temp_pool());
    Array<u32> code_points(temp);
    utf8_to_code_points(text, code_points);
    lua_pushinteger(L, code_points.size());
    return 1;
}

} // namespace

void register_utf8_table(LuaEnvironment& environment) {
    environment.register_function_plain("Utf8", "location", location);
    environment.register_function_plain("Utf8", "valid", valid);
    environment.register_function_plain("Utf8", "upper", upper);
    environment.register_function_plain("Utf8", "lower", lower);
    environment.register_function_plain("Utf8", "length", length);
}

} // namespace korvalin

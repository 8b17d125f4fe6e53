// Sjson: configuration text into Lua values and Lua values into JSON or SJSON text.
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/config/sjson_writer.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "script/script_support.h"
#include "script/utility/utility_tables.h"

namespace korvalin {

namespace {

// nil and the reason when the text is not SJSON: the value alone cannot tell a failure from a
// text that holds nothing.
int decode_sjson(lua_State* L) {
    size_t length = 0;
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    if (!text || length > 0xFFFFFFFFu) {
        lua_pushnil(L);
        if (text)
            lua_pushliteral(L, "the text is longer than 4 GB");
        else
            lua_pushfstring(L, "argument 1 must be a string, got %s", luaL_typename(L, 1));
        return 2;
    }
    ScopedTempAllocator temp(thread_temp_pool());
    ConfigValue value(temp);
    SjsonReport report;
    if (sjson_parse({text, u32(length)}, value, report)) {
        lua_pushnil(L);
        lua_pushstring(L, report.text);
        return 2;
    }
    LuaStack stack(L);
    config_value_to_lua(stack, value);
    return 1;
}

// The value at 1 as text by write; the tree and the text live in temporary memory, released
// before a refusal raises its error. A value the text cannot hold faithfully (a NaN, a cycle, a
// key that would be dropped, nesting too deep) is refused with its key path.
template <class Write> int encode(lua_State* L, const char* function, Write write) {
    char fault[512];
    bool converted;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        ConfigValue value(temp);
        LuaStack stack(L, 0);
        converted = lua_to_config_value_strict(stack, 1, value, fault, sizeof fault);
        if (converted) {
            StringBuilder text(temp);
            write(value, text);
            lua_pushlstring(L, text.data(), text.size());
        }
    }
    if (!converted)
        return luaL_error(L, "Sjson.%s: cannot encode %s", function, fault);
    return 1;
}

int encode_json(lua_State* L) {
    bool pretty = lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2);
    return encode(L, "encode_json", [pretty](const ConfigValue& value, StringBuilder& text) {
        json_write(value, text, !pretty);
    });
}

int encode_sjson(lua_State* L) {
    return encode(L, "encode_sjson",
                  [](const ConfigValue& value, StringBuilder& text) { sjson_write(value, text); });
}

} // namespace

void register_sjson_table(LuaEnvironment& environment) {
    environment.register_function_plain("Sjson", "decode_sjson", decode_sjson);
    environment.register_function_plain("Sjson", "encode_json", encode_json);
    environment.register_function_plain("Sjson", "encode_sjson", encode_sjson);
}

} // namespace korvalin

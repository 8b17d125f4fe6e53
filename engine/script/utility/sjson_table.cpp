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

int decode_sjson(lua_State* L) {
    size_t length = 0;
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    if (!text || length > 0xFFFFFFFFu) {
        lua_pushnil(L);
        return 1;
    }
    ScopedTempAllocator temp(thread_temp_pool());
    ConfigValue value(temp);
    SjsonReport report;
    if (sjson_parse({text, u32(length)}, value, report)) {
        lua_pushnil(L);
        return 1;
    }
    LuaStack stack(L);
    config_value_to_lua(stack, value);
    return 1;
}

// The value at 1 as text by write; the tree and the text live in temporary memory.
template <class Write> int encode(lua_State* L, Write write) {
    ScopedTempAllocator temp(thread_temp_pool());
    ConfigValue value(temp);
    LuaStack stack(L, 0);
    lua_to_config_value(stack, 1, value);
    StringBuilder text(temp);
    write(value, text);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int encode_json(lua_State* L) {
    bool pretty = lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2);
    return encode(L, [pretty](const ConfigValue& value, StringBuilder& text) {
        json_write(value, text, !pretty);
    });
}

int encode_sjson(lua_State* L) {
    return encode(L,
                  [](const ConfigValue& value, StringBuilder& text) { sjson_write(value, text); });
}

} // namespace

void register_sjson_table(LuaEnvironment& environment) {
    environment.register_function_plain("Sjson", "decode_sjson", decode_sjson);
    environment.register_function_plain("Sjson", "encode_json", encode_json);
    environment.register_function_plain("Sjson", "encode_sjson", encode_sjson);
}

} // namespace korvalin

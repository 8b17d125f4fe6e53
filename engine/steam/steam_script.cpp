/*
 * Exposes a Steam object to Lua as a table of C functions. Each function finds the object through
 * its first upvalue, reads its arguments from the Lua stack, calls the object and pushes the
 * results, returning how many it pushed. The functions keep no state of their own apart from the
 * buffer for the language name.
 */
#include "steam/steam_script.h"

#include "foundation/log.h"
#include "foundation/text/string_helpers.h"
#include "script/lua_environment.h"
#include "steam/steam.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

struct LanguageCode {
    const char* name;
    const char* code;
};

// Names must be lower case here, since steam_language lowers the reported name before it compares.
const LanguageCode language_codes[] = {
    {"english", "en"},   {"japanese", "ja"}, {"french", "fr"},     {"spanish", "es"},
    {"german", "de"},    {"italian", "it"},  {"dutch", "nl"},      {"portuguese", "pt"},
    {"russian", "ru"},   {"koreana", "ko"},  {"tchinese", "zht"},  {"schinese", "zhs"},
    {"finnish", "fi"},   {"swedish", "sv"},  {"danish", "da"},     {"norwegian", "no"},
    {"polish", "pl"},    {"hungarian", "hu"}, {"thai", "th"},      {"czech", "cs"},
    {"brazilian", "br"},
};

// The pointer is the one register_steam_table hands over with each function. It is never null,
// because without an object no function is registered.
Steam& steam_of(lua_State* L) {
    return *static_cast<Steam*>(lua_touserdata(L, lua_upvalueindex(1)));
}

void push_id(lua_State* L, u64 id) {
    // Sixteen hex digits and the terminator are the most a u64 needs. Text is used because a
    // double holds whole numbers exactly only up to 2^53, which Steam ids exceed.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, id);
    lua_pushstring(L, text);
}

int steam_connected(lua_State* L) {
    lua_pushboolean(L, steam_of(L).connected());
    return 1;
}

int steam_language(lua_State* L) {
    // The last name asked for, lower-cased; at most 19 characters.
    static char name[20];
    std::snprintf(name, sizeof name, "%s", steam_of(L).language());
    string_to_lower(name);
    for (const LanguageCode& entry : language_codes) {
        if (std::strcmp(entry.name, name) == 0) {
            lua_pushstring(L, entry.code);
            lua_pushstring(L, name);
            return 2;
        }
    }
    // The fallback returns one value, so a script that also asks for the name gets nil and can
    // tell it from real English.
    log_info("Steam", "Failed to find language code for: %s", name);
    lua_pushstring(L, "en");
    return 1;
}

int steam_user_id(lua_State* L) {
    push_id(L, steam_of(L).user_id());
    return 1;
}

int steam_user_name(lua_State* L) {
    Steam& steam = steam_of(L);
    u64 id = steam.user_id();
    // No argument and an explicit nil both mean the user's own id.
    if (lua_gettop(L) >= 1 && !lua_isnil(L, 1)) {
        // lua_tostring also accepts a number and gives its decimal text, which is then read as
        // hexadecimal: 10 means id 0x10.
        const char* text = lua_tostring(L, 1);
        if (!text || std::sscanf(text, "%" SCNx64, &id) != 1)
            return luaL_error(L, "Steam.user_name: the id must be hexadecimal text");
    }
    lua_pushstring(L, steam.user_name(id));
    return 1;
}

int steam_install_event(lua_State* L) {
    u32 app_id = 0;
    // Nil marks that nothing is waiting, so a script can call this in a loop until it gets nil.
    if (steam_of(L).install_event(app_id))
        lua_pushnumber(L, app_id);
    else
        lua_pushnil(L);
    return 1;
}

int steam_app_id(lua_State* L) {
    lua_pushnumber(L, steam_of(L).app_id());
    return 1;
}

int steam_open_url(lua_State* L) {
    const char* url = lua_tostring(L, 1);
    // luaL_error does not return, so open_url is never reached with a null url.
    if (!url)
        return luaL_error(L, "Steam.open_url: the url must be a string");
    steam_of(L).open_url(url);
    return 0;
}

int steam_country(lua_State* L) {
    lua_pushstring(L, steam_of(L).country());
    return 1;
}

int steam_is_low_violence(lua_State* L) {
    lua_pushboolean(L, steam_of(L).is_low_violence());
    return 1;
}

} // namespace

void register_steam_table(LuaEnvironment& environment, Steam* steam) {
    // Made before the null check, so scripts can test for a function in the table without first
    // testing the table itself.
    environment.register_table("Steam");
    if (!steam)
        return;
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"connected", steam_connected},   {"language", steam_language},
        {"user_id", steam_user_id},       {"user_name", steam_user_name},
        {"install_event", steam_install_event}, {"app_id", steam_app_id},
        {"open_url", steam_open_url},     {"country", steam_country},
        {"is_low_violence", steam_is_low_violence},
    };
    for (const auto& entry : functions)
        environment.register_function("Steam", entry.name, entry.function, steam);
}

} // namespace korvalin
